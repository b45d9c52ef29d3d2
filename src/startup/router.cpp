#include "startup/router.hpp"

#include <algorithm>
#include <array>

#include "api/health.hpp"
#include "base/ascii.hpp"
#include "edge/errors.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

constexpr std::array<std::string_view, 11> kApiPaths{
    "/files", "/access", "/activity", "/soundboard", "/events/public", "/access/invite", "/access/password",
    "/membership/leave", "/platform/ownership", "/integrations/webhooks", "/platform/presence/members"};
constexpr std::array<std::string_view, 4> kApiPathPrefixes{"/soundboard/", "/files/", "/branding/", "/expressions/"};

HttpResponse plain_text(unsigned status, std::string_view text) {
    HttpResponse response = HttpResponse::with_status(status);
    response.headers.set("content-type", "text/plain; charset=utf-8");
    response.body = text;
    return response;
}

// The WebSocket opening handshake as far as this server offers it: every
// malformed handshake gets its own refusal, and a well-formed one is refused
// because no realtime session can be started on it.
HttpResponse socket_upgrade(const HttpRequest& request) {
    if (request.version == HttpVersion::http2) return plain_text(405, "Request method must be `CONNECT`");
    if (request.method != "GET") return plain_text(405, "Request method must be `GET`");
    const auto& h = request.headers;
    if (!ascii_icontains(h.get("connection").value_or(""), "upgrade"))
        return plain_text(400, "Connection header did not include 'upgrade'");
    if (!ascii_iequals(h.get("upgrade").value_or(""), "websocket"))
        return plain_text(400, "`Upgrade` header did not include 'websocket'");
    if (!h.contains("sec-websocket-key")) return plain_text(400, "`Sec-WebSocket-Key` header missing");
    if (h.get("sec-websocket-version").value_or("") != "13")
        return plain_text(400, "`Sec-WebSocket-Version` header did not include '13'");
    return plain_text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

bool is_api_path(std::string_view path) {
    return std::find(kApiPaths.begin(), kApiPaths.end(), path) != kApiPaths.end() ||
           std::any_of(kApiPathPrefixes.begin(), kApiPathPrefixes.end(),
                       [&](std::string_view prefix) { return path.starts_with(prefix); });
}

// The front end's answer where no API route serves the request: 404 for a
// path outside the API, the generic rejection for one inside it, with the
// front end's security and cross-origin headers.
HttpResponse fallback(const HttpRequest& request) {
    HttpResponse response = HttpResponse::with_status(404);
    if (is_api_path(request.path())) {
        response.status = 400;
        response.headers.set("content-type", "application/json");
        response.body = json_compact(Json{{"error", kGenericRejectionMessage}});
    }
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

awaitable<HttpResponse> route(ServerContext& context, HttpRequest& request) {
    const std::string_view path = request.path();
    if (path != "/health" && path != "/socket") co_return fallback(request);
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse refused = HttpResponse::with_status(405);
        refused.headers.set("allow", "GET,HEAD");
        co_return refused;
    }
    if (path == "/socket") co_return socket_upgrade(request);
    co_return co_await handle_health(context);
}

}  // namespace

HttpHandler build_router(std::shared_ptr<ServerContext> context, RequestLimits limits) {
    HttpHandler inner = [context = std::move(context)](HttpRequest& request) { return route(*context, request); };
    return [limits = std::move(limits), inner = std::move(inner)](HttpRequest& request) {
        return enforce_request_limits(limits, request, inner);
    };
}

}  // namespace tw
