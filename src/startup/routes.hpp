#pragma once
// Every route the server knows, each with its handler: the one table that
// the router, the request-limit layer, the API's front end and its
// dispatcher read. A new route is one row here.

#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "base/error.hpp"
#include "edge/http_server.hpp"
#include "edge/path_template.hpp"
#include "edge/route.hpp"
#include "server/context.hpp"

namespace tw {

// Answers one request of a route the router serves itself. A failure is
// answered by the router, the same way for every such route.
using RouteHandler = std::function<boost::asio::awaitable<Result<HttpResponse>>(ServerContext&, HttpRequest&)>;

struct Route {
    RouteShape shape;
    // For `RouteDoor::router`.
    RouteHandler handler;
    // For `RouteDoor::api`: run by the dispatcher once the front end and the
    // row's steps have passed.
    ApiHandler api;
};

std::span<const Route> route_table();

// A request's row, and what its template captured from the path.
struct RouteMatch {
    const Route* route = nullptr;
    PathCaptures captures;
};

// The row of a request: among the rows whose template matches the path, the
// first that serves the method, or else the first of them, which refuses
// it; the fallback rows only when no other row's template matches. No row
// when none matches.
RouteMatch find_route(std::string_view method, std::string_view path);

}  // namespace tw
