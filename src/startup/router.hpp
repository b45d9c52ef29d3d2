#pragma once
// The HTTP router of `serve`: "/health", "/socket" and a fallback for every
// other request, all three behind the request-limit layer.

#include "edge/http_limits.hpp"
#include "edge/http_server.hpp"
#include "startup/state.hpp"

namespace tw {

// Every request passes `enforce_request_limits` with `limits` first. Then
// "/health" and "/socket" answer GET and HEAD (other methods: 405 with
// "allow" GET,HEAD) and everything else goes to the fallback. Each request
// gets its own copy of `shared`.
HttpHandler build_router(SharedState shared, RequestLimits limits);

}  // namespace tw
