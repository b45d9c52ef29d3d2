/*
 * Decides whether a submitted link may be queued and rewrites it into the form that clients
 * receive. `normalize_video_url` works from general to specific: length, scheme and credentials,
 * then the host, and only then whether it is a site video or a direct file. The order matters,
 * because the host comparisons need the cleaned, lowercase name. Links on a site host end in
 * `site_video` and never fall through to the file check.
 */
#include "activities/video_address.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/url.hpp"

namespace tw {

namespace {

constexpr std::string_view kShortHost = "youtu.be";
constexpr std::array<std::string_view, 4> kSiteHosts = {
    "youtube.com", "m.youtube.com", "www.youtube.com", "www.youtube-nocookie.com"};
constexpr std::string_view kCanonicalPrefix = "https://www.youtube.com/watch?v=";
constexpr std::array<std::string_view, 4> kDirectEndings = {".mp4", ".webm", ".m4v", ".mov"};
// Matched as plain endings. A bare "localhost" is already refused for having no dot, so that entry
// catches names such as "app.localhost".
constexpr std::array<std::string_view, 5> kLocalSuffixes = {"localhost", ".local", ".internal", ".test", ".invalid"};

constexpr const char* kUseHttps = "Use an HTTPS video link without credentials or a custom port";
constexpr const char* kUsePublicHost = "Use a public video host";
constexpr const char* kUseSiteLink = "Use a YouTube video link";
constexpr const char* kTooLong = "Video link is too long";

// An address is what the URL host parser reads as one, whatever form it was
// written in ("0x7f.1", "2130706433").
bool is_ip_address(const std::string& host) {
    const auto parsed = parse_url_host(host);
    return parsed && (parsed->kind == UrlHostKind::ipv4 || parsed->kind == UrlHostKind::ipv6);
}

// With only these characters an id can be appended to the watch address without escaping.
bool is_video_id(std::string_view id) {
    if (id.size() != 11) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// The first "v" wins, even when empty or invalid: "v=a&v=b" gives "a".
std::optional<std::string> first_v_parameter(std::string_view query) {
    for (auto& [name, value] : parse_form_urlencoded(query))
        if (name == "v") return std::move(value);
    return std::nullopt;
}

Result<VideoAddress> site_video(const Url& url, std::string_view host) {
    // Views into `url.path`, so `url` must outlive them. Dropping empty segments lets
    // "/embed//ID/" count as two parts.
    std::vector<std::string_view> parts;
    for (const std::string& segment : url.path)
        if (!segment.empty()) parts.push_back(segment);
    std::string id;
    if (host == kShortHost) {
        if (parts.empty()) return fail(kUseSiteLink);
        // Further segments are ignored on the short host.
        id = std::string(parts.front());
    } else if (url.pathname() == "/watch") {
        // The path must match exactly; "/watch/" falls through to the refusal below.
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

}  // namespace

Result<VideoAddress> normalize_video_url(const Json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    if (text.size() > kVideoUrlMaxBytes) return fail(kTooLong);
    auto parsed = parse_url(text);
    if (!parsed) return fail(std::move(parsed.error()));
    const Url& url = *parsed;
    if (url.scheme != "https" || !url.username.empty() || !url.password.empty() || url.port) return fail(kUseHttps);

    // Trailing dots are legal in a host name, and left in place they would let "printer.local."
    // miss its suffix. Only this copy is changed; a direct link is written from `url` itself.
    std::string host = url.host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    host = ascii_lowercase(host);
    if (host.find('.') == std::string::npos || host.starts_with('[') || is_ip_address(host))
        return fail(kUsePublicHost);
    for (std::string_view suffix : kLocalSuffixes)
        if (host.ends_with(suffix)) return fail(kUsePublicHost);

    if (host == kShortHost) return site_video(url, host);
    // Whole names are compared, so "youtube.com.example.org" is no site host and must pass as a
    // direct file.
    for (std::string_view site : kSiteHosts)
        if (host == site) return site_video(url, host);

    // Only the path counts: "/clip.MP4" passes, while "/play?file=clip.mp4" does not.
    const std::string path = ascii_lowercase(url.pathname());
    bool direct = false;
    for (std::string_view ending : kDirectEndings) direct = direct || path.ends_with(ending);
    if (!direct) return fail("Use a YouTube video or a direct MP4/WebM video link");
    // Judged as written out: percent-encoding can grow an address past the
    // limit that its text kept to.
    std::string written = url.serialize(true);
    if (written.size() > kVideoUrlMaxBytes) return fail(kTooLong);
    return VideoAddress{std::move(written), "direct"};
}

}  // namespace tw
