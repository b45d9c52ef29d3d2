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

awaitable<HttpResponse> dispatch(ServerContext& context, const ApiFrontEnd& api, const Route* route,
                                 HttpRequest& request) {
    // Every path but the server's own goes through the API's front end,
    // which answers unknown paths itself.
    if (route == nullptr || !route->handler) co_return co_await serve_api_request(api, request);
    if (!route->shape.allows(request.method)) {
        HttpResponse refused = HttpResponse::with_status(405);
        refused.headers.set("allow", allowed_methods(route->shape.methods));
        co_return refused;
    }
    Result<HttpResponse> response = co_await route->handler(context, request);
    if (!response) co_return http_error_response(response.error());
    co_return std::move(*response);
}

// The router outlives every request it serves, so the context and the
// limits are borrowed.
awaitable<HttpResponse> route_request(ServerContext& context, const ApiFrontEnd& api, const RequestLimits& limits,
                                      HttpRequest& request) {
    const Route* route = find_route(request.path());
    const HttpHandler inner = [&context, &api, route](HttpRequest& r) { return dispatch(context, api, route, r); };
    const RequestRateClass rate_class = route ? route->shape.rate_class : RequestRateClass::general;
    co_return co_await enforce_request_limits(limits, rate_class, request, inner);
}

}  // namespace

HttpHandler build_router(std::shared_ptr<ServerContext> context, RequestLimits limits) {
    auto api = std::make_shared<const ApiFrontEnd>(api_front_end(*context));
    return [context = std::move(context), api = std::move(api), limits = std::move(limits)](HttpRequest& request) {
        return route_request(*context, *api, limits, request);
    };
}

}  // namespace tw
