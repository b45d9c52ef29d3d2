#pragma once
// The HTTP router of `serve`: "/health", "/socket" and a fallback for every
// other request, all three behind the request-limit layer.

#include <memory>

#include "edge/http_limits.hpp"
#include "edge/http_server.hpp"
#include "server/context.hpp"

namespace tw {

// Every request passes `enforce_request_limits` with `limits` first. Then
// "/health" and "/socket" answer GET and HEAD (other methods: 405 with
// "allow" GET,HEAD) and everything else goes to the fallback. The router
// holds the context for as long as it serves; requests borrow it.
HttpHandler build_router(std::shared_ptr<ServerContext> context, RequestLimits limits);

}  // namespace tw
