#pragma once
// Absolute URLs from outside documents, parsed once by libcurl's URL parser
// so that what is checked is what the HTTP client will connect to.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

struct UrlParts {
    // Lower case, as the parser normalises it.
    std::string scheme;
    std::string user;
    // Absent when the URL has no ":" password part at all.
    std::optional<std::string> password;
    // Lower case and in ASCII (international names in their punycode form).
    std::string host;
    // Absent when no port is given or it is the scheme's default.
    std::optional<std::string> port;
    std::string path;
    // Without the "?"; absent when the URL has none.
    std::optional<std::string> query;
    // The whole URL written out again without its fragment (and without a
    // default port).
    std::string without_fragment;
};

// Fails with the parser's own description (a relative URL has no scheme).
Result<UrlParts> parse_absolute_url(std::string_view text);

// `message` with every occurrence of `secret` replaced, so that error texts
// that echo a URL never carry its credentials or keys.
std::string redact(std::string message, std::string_view secret);

}  // namespace tw
