/*
 * The last copy to go releases the reference taken here.
 */
#include "edge/tls_context.hpp"

#include <openssl/ssl.h>

namespace tw {

TlsServerConfig::TlsServerConfig(ssl_ctx_st* ctx) : ctx_(ctx, [](ssl_ctx_st* c) { SSL_CTX_free(c); }) {}

}  // namespace tw
