#include "startup/router.hpp"

#include "api/http.hpp"
#include "edge/errors.hpp"
#include "startup/routes.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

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

// The router's own routes.
awaitable<HttpResponse> serve_own_route(ServerContext& context, const Route& route, HttpRequest& request) {
    if (!route.shape.allows(request.method)) {
        HttpResponse refused = HttpResponse::with_status(405);
        refused.headers.set("allow", allowed_methods(route.shape.methods));
        co_return refused;
    }
    Result<HttpResponse> response = co_await route.handler(context, request);
    if (!response) co_return http_error_response(response.error());
    co_return std::move(*response);
}

// The router outlives every request it serves, so the context, the front
// end and the limits are borrowed.
awaitable<HttpResponse> route_request(ServerContext& context, const ApiFrontEnd& api, const RequestLimits& limits,
                                      HttpRequest& request) {
    const RouteMatch match = find_route(request.method, request.path());
    const Route* route = match.route;
    const RequestRateClass rate_class = route ? route->shape.rate_class : RequestRateClass::general;
    if (route != nullptr && route->shape.door == RouteDoor::router) {
        const HttpHandler own = [&context, route](HttpRequest& r) { return serve_own_route(context, *route, r); };
        co_return co_await enforce_request_limits(limits, rate_class, request, own);
    }

    // Every other path goes through the API's front end, which answers
    // unknown paths itself.
    const RouteShape* shape = route ? &route->shape : nullptr;
    const ApiDispatcher dispatch = [&context, route](const ApiRequest& r) {
        return dispatch_api_request(context, route->shape, route->api, r);
    };
    if (shape != nullptr && shape->reads_body(request.method)) {
        const BodyFirstHandler body_first = [&api, shape, &match, &dispatch](HttpRequest& r,
                                                                              RequestPermits& permits) {
            return serve_api_request(api, shape, match.captures, r, &permits, dispatch);
        };
        co_return co_await enforce_request_limits(limits, rate_class, request, body_first);
    }
    const HttpHandler whole = [&api, shape, &match, &dispatch](HttpRequest& r) {
        return serve_api_request(api, shape, match.captures, r, nullptr, dispatch);
    };
    co_return co_await enforce_request_limits(limits, rate_class, request, whole);
}

}  // namespace

HttpHandler build_router(std::shared_ptr<ServerContext> context, RequestLimits limits) {
    auto api = std::make_shared<const ApiFrontEnd>(api_front_end(*context));
    return [context = std::move(context), api = std::move(api), limits = std::move(limits)](HttpRequest& request) {
        return route_request(*context, *api, limits, request);
    };
}

}  // namespace tw
