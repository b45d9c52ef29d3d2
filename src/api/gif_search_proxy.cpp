#include "api/gif_search_proxy.hpp"

#include <algorithm>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "community/roles.hpp"
#include "edge/download.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

constexpr std::size_t kMaxSearchChars = 100;
constexpr std::size_t kMaxMediaUrlBytes = 2'048;
constexpr std::chrono::seconds kServiceTimeout{8};

// The first `limit` scalar values of well-formed UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
        if (count++ == limit) break;
    }
    return text.substr(0, end);
}

Result<std::string> media_url(const Json& images, std::string_view size, std::string_view media_domain) {
    const std::string text(text_of(field(field(images, size), "url")));
    auto url = parse_url(text);
    if (!url) return fail(std::move(url.error()));
    // Members get the text as received, and their apps open it as written
    // out (percent-encoding can make it longer): both keep to the limit.
    const std::size_t longest = std::max(text.size(), url->serialize().size());
    if (longest > kMaxMediaUrlBytes || url->scheme != "https" || !url->username.empty() || !url->password.empty() ||
        !is_gif_media_host(url->host, media_domain))
        return fail("Invalid GIF media URL");
    return text;
}

}  // namespace

GifService gif_service(const EnvLookup& env) {
    GifService service;
    if (auto base = env("TESSELLWIND_GIF_API_URL"); base && !base->empty()) service.api_base = std::move(*base);
    if (auto domain = env("TESSELLWIND_GIF_MEDIA_DOMAIN"); domain && !domain->empty())
        service.media_domain = std::move(*domain);
    return service;
}

Result<void> charge_gif_budget(CountingWindow& budget, std::uint64_t now) {
    if (now >= budget.start + kGifSearchWindowSeconds) budget = CountingWindow{now, 0};
    ++budget.count;
    if (budget.count > kGifSearchBudget) return fail("GIF search budget exceeded");
    return {};
}

std::string gif_search_text(std::string_view query) {
    for (const auto& [name, value] : parse_form_urlencoded(query))
        if (name == "q") return std::string(first_chars(value, kMaxSearchChars));
    return {};
}

std::string gif_service_url(const GifService& service, std::string_view key, std::string_view text) {
    return service.api_base + (text.empty() ? "/v1/gifs/trending" : "/v1/gifs/search") +
           "?api_key=" + form_urlencode(key) + "&limit=24&rating=pg&q=" + form_urlencode(text);
}

bool is_gif_media_host(std::string_view host, std::string_view media_domain) {
    if (!host.starts_with("media")) return false;
    host.remove_prefix(5);
    while (!host.empty() && host.front() >= '0' && host.front() <= '9') host.remove_prefix(1);
    return host.size() == media_domain.size() + 1 && host.front() == '.' && host.substr(1) == media_domain;
}

Result<Json> gif_search_reply(std::string_view body, std::string_view media_domain) {
    auto reply = parse_json(body, JsonLimits{.max_bytes = kGifReplyLimit});
    if (!reply) return fail(std::move(reply.error()));
    const Json& data = field(*reply, "data");
    if (!data.is_array() || data.size() > kGifResultLimit) return fail("Invalid GIF response");
    Json items = Json::array();
    for (const Json& item : data) {
        const Json& images = field(item, "images");
        auto preview = media_url(images, "fixed_height", media_domain);
        if (!preview) return fail(std::move(preview.error()));
        auto original = media_url(images, "original", media_domain);
        if (!original) return fail(std::move(original.error()));
        items.push_back(Json{{"id", field(item, "id")},
                             {"title", field(item, "title")},
                             {"preview", std::move(*preview)},
                             {"url", std::move(*original)}});
    }
    return Json{{"configured", true}, {"items", std::move(items)}};
}

awaitable<Result<HttpResponse>> handle_gif_search(ServerContext& context, std::string member_id,
                                                  const ApiRequest& request) {
    auto admit = [&member_id, &limiter = *context.account_limiter](ServerState& state) -> Result<void> {
        if (!standing(state.store, member_id).member()) return fail("Membership required");
        if (auto charged = charge_request(limiter, member_id, RateClass::gif_search); !charged) return charged;
        const auto now = static_cast<std::uint64_t>(unix_seconds(system_wall_clock().now()));
        return charge_gif_budget(state.api.gif_search_budget, now);
    };
    if (auto admitted = co_await under_request_guard(context, request.locked_entry, std::move(admit)); !admitted)
        co_return fail(std::move(admitted.error()));
    // Read at every search, so a key can be added or changed without a restart.
    const auto key = process_env("GIPHY_API_KEY");
    if (!key || !is_valid_utf8(*key)) co_return json_response(Json{{"configured", false}, {"items", Json::array()}});
    const GifService service = gif_service();
    const DownloadRequest fetch{gif_service_url(service, *key, gif_search_text(request.query)), kGifReplyLimit,
                                kServiceTimeout};
    // A named job: g++ 12 destroys a capturing lambda written inside the
    // co_await expression twice.
    auto job = [fetch] { return download_with_limit(fetch); };
    auto body = co_await run_blocking(context.blocking, std::move(job));
    // The client's messages may quote the URL, which carries the key.
    if (!body) co_return fail(redact(redact(body.error().message, *key), form_urlencode(*key)));
    auto reply = gif_search_reply(*body, service.media_domain);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return json_response(*reply);
}

}  // namespace tw
