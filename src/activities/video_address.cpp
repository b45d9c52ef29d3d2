#include "activities/video_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "edge/url.hpp"

namespace tw {

namespace {

constexpr std::string_view kShortHost = "youtu.be";
constexpr std::array<std::string_view, 4> kSiteHosts = {
    "youtube.com", "m.youtube.com", "www.youtube.com", "www.youtube-nocookie.com"};
constexpr std::string_view kCanonicalPrefix = "https://www.youtube.com/watch?v=";
constexpr std::array<std::string_view, 4> kDirectEndings = {".mp4", ".webm", ".m4v", ".mov"};
constexpr std::array<std::string_view, 5> kLocalSuffixes = {"localhost", ".local", ".internal", ".test", ".invalid"};

constexpr const char* kUseHttps = "Use an HTTPS video link without credentials or a custom port";
constexpr const char* kUsePublicHost = "Use a public video host";
constexpr const char* kUseSiteLink = "Use a YouTube video link";
constexpr const char* kTooLong = "Video link is too long";

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A last label of digits (or a 0x number) makes the name an IPv4 address to
// a browser; one the parser did not turn into an address is refused too.
bool numeric_last_label(std::string_view host) {
    const std::size_t dot = host.rfind('.');
    std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (label.starts_with("0x")) return true;
    if (label.empty()) return false;
    for (char c : label)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_ip_address(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool is_video_id(std::string_view id) {
    if (id.size() != 11) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> first_v_parameter(std::string_view query) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        if (!pair.empty() && form_decode(name) == "v")
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

Result<VideoAddress> site_video(const UrlParts& url, std::string_view host) {
    const auto parts = segments(url.path);
    std::string id;
    if (host == kShortHost) {
        if (parts.empty()) return fail(kUseSiteLink);
        id = std::string(parts.front());
    } else if (url.path == "/watch") {
        auto v = first_v_parameter(url.query.value_or(""));
        if (!v) return fail(kUseSiteLink);
        id = std::move(*v);
    } else if (parts.size() == 2 && (parts[0] == "embed" || parts[0] == "shorts" || parts[0] == "live")) {
        id = std::string(parts[1]);
    } else {
        return fail(kUseSiteLink);
    }
    if (!is_video_id(id)) return fail(kUseSiteLink);
    return VideoAddress{std::string(kCanonicalPrefix) + id, "youtube"};
}

// Whether the text starts with a scheme and its ":", as an absolute URL does.
bool has_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
    }
    return true;
}

}  // namespace

Result<VideoAddress> normalize_video_url(const Json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    if (text.size() > kVideoUrlMaxBytes) return fail(kTooLong);
    if (!has_scheme(text)) return fail("relative URL without a base");
    auto parsed = parse_absolute_url(text);
    if (!parsed) return fail(std::move(parsed.error()));
    const UrlParts& url = *parsed;
    if (url.scheme != "https" || !url.user.empty() || url.password || url.port) return fail(kUseHttps);

    std::string host = url.host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    host = ascii_lowercase(host);
    if (host.find('.') == std::string::npos || host.starts_with('[') || is_ip_address(host) ||
        numeric_last_label(host))
        return fail(kUsePublicHost);
    for (std::string_view suffix : kLocalSuffixes)
        if (ends_with(host, suffix)) return fail(kUsePublicHost);

    if (host == kShortHost) return site_video(url, host);
    for (std::string_view site : kSiteHosts)
        if (host == site) return site_video(url, host);

    const std::string path = ascii_lowercase(url.path);
    bool direct = false;
    for (std::string_view ending : kDirectEndings) direct = direct || ends_with(path, ending);
    if (!direct) return fail("Use a YouTube video or a direct MP4/WebM video link");
    if (url.without_fragment.size() > kVideoUrlMaxBytes) return fail(kTooLong);
    return VideoAddress{url.without_fragment, "direct"};
}

}  // namespace tw
