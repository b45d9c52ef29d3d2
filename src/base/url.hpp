#pragma once
// URLs as the WHATWG URL Standard reads and writes them: the basic URL parser
// for absolute URLs, the serialiser, and the application/x-www-form-urlencoded
// format. Every address that comes from outside is read here once, the way
// the members' browsers and apps read it, so what the server checks and
// stores is what a client will open. Domains become ASCII by UTS #46 (ICU),
// with the Bidi rule as the Standard applies it today: a label of ASCII
// digits may stand before the first right-to-left label ("1.\u05D0").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tw {

enum class UrlHostKind {
    // No host at all ("mailto:x").
    none,
    // An empty host ("file:///x", "foo://").
    empty,
    domain,
    ipv4,
    ipv6,
    // The host of a URL whose scheme is not special, kept as written
    // (percent-encoded).
    opaque,
};

struct UrlHost {
    UrlHostKind kind = UrlHostKind::none;
    // As written out (see Url::host).
    std::string text;
};

struct Url {
    // Lower case, without the ":".
    std::string scheme;
    // Percent-encoded, as written out.
    std::string username;
    std::string password;
    UrlHostKind host_kind = UrlHostKind::none;
    // As written out: a domain in lower-case ASCII, an IPv4 address in dotted
    // decimal, an IPv6 address in brackets; empty for no host and the empty
    // host.
    std::string host;
    // Absent when none is given or it is the scheme's default.
    std::optional<std::uint16_t> port;
    // The path of a URL such as "mailto:x", which is one opaque string.
    std::optional<std::string> opaque_path;
    // Otherwise the path's segments, percent-encoded, "." and ".." resolved.
    std::vector<std::string> path;
    // Without the "?" and "#".
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Whether the scheme is one of the six the Standard treats specially
    // (ftp, file, http, https, ws, wss).
    bool special() const;
    // The path as written out ("/a/b", or the opaque path).
    std::string pathname() const;
    // The URL written out (its "href").
    std::string serialize(bool exclude_fragment = false) const;
};

// Parses `text` (UTF-8; ill-formed bytes read as U+FFFD) as an absolute URL.
// Fails with a short description: "relative URL without a base", "empty
// host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character" or "invalid international domain
// name".
Result<Url> parse_url(std::string_view text);

// What the host parser makes of `text` as the host of a URL with a special
// scheme; fails as parse_url does.
Result<UrlHost> parse_url_host(std::string_view text);

// The query a URL parser makes of `raw` when it follows the "?" of a URL
// with a special scheme: tabs and line breaks removed, trailing C0 controls
// and spaces stripped, a "#" ending it, and what must be percent-encoded
// encoded.
std::string url_query(std::string_view raw);

// The name-value pairs of an application/x-www-form-urlencoded text: "&"
// separates pairs (empty ones skipped), the first "=" name from value, "+"
// is a space and percent escapes are decoded; the results are UTF-8 with
// ill-formed parts replaced.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// `text` written for an application/x-www-form-urlencoded name or value:
// only ASCII letters, digits, "*", "-", "." and "_" stay, a space becomes
// "+", every other byte is percent-encoded.
std::string form_urlencode(std::string_view text);

}  // namespace tw
