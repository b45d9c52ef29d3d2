#pragma once
// Every URL shape the server knows, each with its handler: the one table
// that the router, the request-limit layer, the API's front end and its
// dispatcher read. A new route is one row here.

#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "base/error.hpp"
#include "edge/http_server.hpp"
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

// The first route whose pattern matches the path; null when none does.
const Route* find_route(std::string_view path);

}  // namespace tw
