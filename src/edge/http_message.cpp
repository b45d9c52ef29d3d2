// The HTTP server's headers and requests as handlers see them.

#include "edge/http_server.hpp"

#include "base/ascii.hpp"

namespace tw {

namespace asio = boost::asio;

void HttpHeaders::add(std::string_view name, std::string_view value) {
    // Repeated names are kept as separate fields in order of arrival.
    fields_.emplace_back(ascii_lowercase(name), std::string(value));
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
    // Drops every field of that name. The value must not be a view into these headers, since
    // removal may invalidate it before add copies it.
    remove(name);
    add(name, value);
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.first, name); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (ascii_iequals(f.first, name)) return std::string_view(f.second);
    return std::nullopt;
}

std::string_view HttpRequest::path() const {
    std::string_view t(target);
    t = t.substr(0, t.find('?'));
    // An absolute-form target ("http://host/path", as proxies send it) names
    // the same path as its origin form.
    if (!t.starts_with('/')) {
        if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
            t.remove_prefix(scheme + 3);
            const auto slash = t.find('/');
            t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
        }
    }
    return t.empty() ? std::string_view("/") : t;
}

std::string_view HttpRequest::query() const {
    auto q = target.find('?');
    // Splits at the first question mark only: "/a?b?c" gives "b?c", while "/a?" and "/a" both give
    // an empty query.
    return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

asio::awaitable<BodyRead> HttpRequest::read_body(std::size_t limit, std::chrono::steady_clock::duration timeout) {
    auto source = std::move(body);
    if (!source) co_return BodyRead{};
    // Remembered so that give_back_body can return the buffer to the source it was read from;
    // without one, the buffer is just freed.
    body_read = source;
    co_return co_await source->read(limit, timeout);
}

void HttpRequest::give_back_body(std::string buffer) {
    if (body_read) body_read->give_back(std::move(buffer));
}

}  // namespace tw
