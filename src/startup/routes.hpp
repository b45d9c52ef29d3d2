#pragma once
// Every URL shape the server knows, each with its handler: the one table the
// router, the request-limit layer and its rate classes read.

#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/http_server.hpp"
#include "edge/route.hpp"
#include "server/context.hpp"

namespace tw {

// Answers one request of its route. A failure is answered by the router,
// the same way for every route.
using RouteHandler = std::function<boost::asio::awaitable<Result<HttpResponse>>(ServerContext&, HttpRequest&)>;

struct Route {
    RouteShape shape;
    // Empty for the API's routes: the API's front end and dispatcher answer
    // them.
    RouteHandler handler;
};

std::span<const Route> route_table();

// The first route whose pattern matches the path; null when none does.
const Route* find_route(std::string_view path);

}  // namespace tw
