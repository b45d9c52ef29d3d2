#pragma once
// The TLS context the HTTP server serves with. The edge only hands it to
// its listener; startup builds and configures it (protocols, suites, groups,
// ALPN, the certificate and key).

#include <memory>

struct ssl_ctx_st;

namespace tw {

// A loaded TLS server configuration; copies share one OpenSSL context.
class TlsServerConfig {
public:
    // Takes over one reference to `ctx`.
    explicit TlsServerConfig(ssl_ctx_st* ctx);
    ssl_ctx_st* native() const { return ctx_.get(); }

private:
    std::shared_ptr<ssl_ctx_st> ctx_;
};

}  // namespace tw
