#pragma once
// The HTTP router of `serve`: every request finds its route in the route
// table and passes the request-limit layer by that route's rate class.

#include <memory>

#include "edge/http_limits.hpp"
#include "edge/http_server.hpp"
#include "server/context.hpp"

namespace tw {

// Every request finds its row in the route table and passes
// `enforce_request_limits` with `limits` by that row's rate class; a request
// that reads a body takes its permits only once the body is in. The server's
// own routes ("/health", "/socket") answer a method they do not serve with
// 405 and "allow", and a handler's failure by its error; every other path
// goes to the API's front end and dispatcher. The router holds the context
// for as long as it serves; requests borrow it.
HttpHandler build_router(std::shared_ptr<ServerContext> context, RequestLimits limits);

}  // namespace tw
