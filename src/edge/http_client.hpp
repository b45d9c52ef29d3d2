#pragma once
// The one way the server makes an outbound HTTP request: a blocking libcurl
// transfer (run it in the blocking pool) with the settings every request
// shares: no redirects, http(s) only, timeouts, proxies from the environment
// and the trusted certificates.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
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

// A response's final head.
struct ResponseHead {
    long status = 0;
    // Absent when the head declares no length.
    std::optional<std::uint64_t> declared_length;
};

// What a request does with its response. Either returns false to stop the
// transfer; it then records why, for the caller to report.
struct ResponseHandlers {
    // Once, when the final head ends (interim 1xx heads are skipped), before
    // any body byte is taken.
    std::function<bool(const ResponseHead&)> head;
    // The body, piece by piece.
    std::function<bool(std::string_view)> body;
};

// GETs `url` and returns the final status. Fails with the client's own
// message when the transfer fails, a transfer a handler stopped included.
// The certificate bundle comes from "SSL_CERT_FILE" when set (libcurl itself
// only reads its built-in path), so an installation can trust its own
// certificate authority; proxies come from the standard variables (see
// proxy_settings).
Result<long> http_get(const std::string& url, const ClientTimeouts& timeouts, const EnvLookup& env,
                      const ResponseHandlers& handlers);

// A POST of `body` with the given extra header lines ("Name: value"), read as
// http_get reads its response.
Result<long> http_post(const std::string& url, const std::vector<std::string>& header_lines, std::string_view body,
                       const ClientTimeouts& timeouts, const EnvLookup& env, const ResponseHandlers& handlers);

struct ProxySettings {
    // Empty: connect directly.
    std::string proxy;
    // The hosts that bypass the proxy, as "NO_PROXY" lists them.
    std::string no_proxy;
};

// The proxy for a URL from "http_proxy"/"HTTP_PROXY" (http URLs),
// "https_proxy"/"HTTPS_PROXY" (https URLs), then "all_proxy"/"ALL_PROXY";
// lower case wins where both are set, and empty values count as unset.
ProxySettings proxy_settings(const std::string& url, const EnvLookup& env);

}  // namespace tw
