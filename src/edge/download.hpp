#pragma once
// Small documents from outside HTTP services, read into memory under a byte
// limit. Blocking: call it from the blocking pool.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace tw {

struct DownloadRequest {
    std::string url;
    std::uint64_t limit = 0;
    // The whole request, connection included, gives up after this long.
    std::chrono::seconds timeout{15};
    // Zero: libcurl's defaults (no limit on a stalled body).
    std::chrono::seconds connect_timeout{0};
    std::chrono::seconds read_timeout{0};
};

// GETs `request.url` without following redirects and returns the body.
// A status outside 200-299 fails with "Download failed" (the body is not
// read); a declared length or a received body above the limit fails with
// "Download exceeds limit" (a body is never held beyond the limit); a
// transport failure carries the client's own message. Proxies and trusted
// certificates as http_get takes them.
Result<std::string> download_with_limit(const DownloadRequest& request, const EnvLookup& env = process_env);

}  // namespace tw
