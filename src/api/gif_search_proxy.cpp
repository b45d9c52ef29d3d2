#include "api/gif_search_proxy.hpp"

#include <utility>

#include "base/blocking_pool.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "community/roles.hpp"
#include "edge/download.hpp"
#include "edge/url.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

constexpr std::size_t kMaxSearchChars = 100;
constexpr std::size_t kMaxMediaUrlBytes = 2'048;
constexpr std::chrono::seconds kServiceTimeout{8};

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                 ? 4
                                                                              : 0;
    if (length == 0 || length > text.size()) return 0;
    return is_valid_utf8(text.substr(0, length)) ? length : 0;
}

// Form decoding reads the bytes as UTF-8 and replaces what is not.
std::string first_chars_lossy(std::string_view bytes, std::size_t limit) {
    std::string out;
    for (std::size_t count = 0; !bytes.empty() && count < limit; ++count) {
        const std::size_t length = utf8_sequence(bytes);
        out += length == 0 ? std::string_view("\xEF\xBF\xBD") : bytes.substr(0, length);
        bytes.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

Result<std::string> media_url(const Json& images, std::string_view size, std::string_view media_domain) {
    const std::string text(text_of(field(field(images, size), "url")));
    auto parts = parse_absolute_url(text);
    if (!parts) return fail(std::move(parts.error()));
    if (text.size() > kMaxMediaUrlBytes || parts->scheme != "https" || !parts->user.empty() || parts->password ||
        !is_gif_media_host(parts->host, media_domain))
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
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) != "q") continue;
        return first_chars_lossy(form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)),
                                 kMaxSearchChars);
    }
    return {};
}

std::string gif_service_url(const GifService& service, std::string_view key, std::string_view text) {
    return service.api_base + (text.empty() ? "/v1/gifs/trending" : "/v1/gifs/search") +
           "?api_key=" + form_encode(key) + "&limit=24&rating=pg&q=" + form_encode(text);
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
    if (auto admitted = co_await under_state_guard(context, std::move(admit)); !admitted)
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
    if (!body) co_return fail(redact(redact(body.error().message, *key), form_encode(*key)));
    auto reply = gif_search_reply(*body, service.media_domain);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return json_response(*reply);
}

}  // namespace tw
