#pragma once
// The settings every outbound request of the server shares, applied to one
// libcurl handle: no redirects, http(s) only, timeouts, proxies from the
// environment and the trusted certificates.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/env.hpp"

namespace tw {

struct ClientTimeouts {
    // The whole request, connection included.
    std::chrono::seconds total{15};
    // Zero: libcurl's default.
    std::chrono::seconds connect{0};
    // Longest wait without any data arriving; zero: no such limit.
    std::chrono::seconds read{0};
};

// Calls curl_global_init once for the process.
void http_client_init();

// The certificate bundle comes from "SSL_CERT_FILE" when set (libcurl
// itself only reads its built-in path), so an installation can trust its
// own certificate authority.
void configure_request(CURL* handle, const std::string& url, const ClientTimeouts& timeouts, const EnvLookup& env);

// A response's final head, as a header callback sees it end.
struct FinalHead {
    long status = 0;
    // -1 when the head declares no length.
    curl_off_t declared_length = -1;
};

// For one header line of `handle`'s transfer: the final head once its
// closing blank line arrives; nothing for every other line and for the
// interim 1xx heads, whose end is skipped. Lets a header callback decide on
// status and declared length before any body byte is taken.
std::optional<FinalHead> final_head_at(CURL* handle, const char* line, std::size_t length);

}  // namespace tw
