#include "startup/router.hpp"

#include "edge/errors.hpp"
#include "startup/routes.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

// The front end's security and cross-origin headers on what it answers
// itself: unknown paths and failed routes.
HttpResponse with_front_end_headers(HttpResponse response, const HttpRequest& request) {
    response.headers.set("x-content-type-options", "nosniff");
    response.headers.set("cache-control", "no-store");
    if (auto origin = request_origin(request.headers); origin && is_allowed_origin(*origin)) {
        response.headers.set("access-control-allow-origin", *origin);
        response.headers.set("vary", "Origin");
        response.headers.set("access-control-expose-headers", "Retry-After");
        response.headers.set("access-control-allow-methods", "GET, PUT, POST, DELETE");
        response.headers.set("access-control-allow-headers", "Authorization, Content-Type");
    }
    return response;
}

// The "allow" header of a 405: the route's methods in a fixed order.
std::string allowed_methods(unsigned methods) {
    std::string allow;
    for (auto [bit, name] : {std::pair{kGet, "GET"}, {kHead, "HEAD"}, {kPost, "POST"}, {kPut, "PUT"},
                             {kDelete, "DELETE"}}) {
        if ((methods & bit) == 0) continue;
        if (!allow.empty()) allow += ',';
        allow += name;
    }
    return allow;
}

awaitable<HttpResponse> dispatch(ServerContext& context, const Route* route, HttpRequest& request) {
    if (route == nullptr) co_return with_front_end_headers(HttpResponse::with_status(404), request);
    // An API route that is not served yet is refused like any failed one.
    if (!route->handler) co_return with_front_end_headers(http_error_response(Error("Not found")), request);
    if (!route->shape.allows(request.method)) {
        HttpResponse refused = HttpResponse::with_status(405);
        refused.headers.set("allow", allowed_methods(route->shape.methods));
        co_return refused;
    }
    Result<HttpResponse> response = co_await route->handler(context, request);
    if (!response) co_return with_front_end_headers(http_error_response(response.error()), request);
    co_return std::move(*response);
}

// The router outlives every request it serves, so the context and the
// limits are borrowed.
awaitable<HttpResponse> route_request(ServerContext& context, const RequestLimits& limits, HttpRequest& request) {
    const Route* route = find_route(request.path());
    const HttpHandler inner = [&context, route](HttpRequest& r) { return dispatch(context, route, r); };
    const RequestRateClass rate_class = route ? route->shape.rate_class : RequestRateClass::general;
    co_return co_await enforce_request_limits(limits, rate_class, request, inner);
}

}  // namespace

HttpHandler build_router(std::shared_ptr<ServerContext> context, RequestLimits limits) {
    return [context = std::move(context), limits = std::move(limits)](HttpRequest& request) {
        return route_request(*context, limits, request);
    };
}

}  // namespace tw
