#include "edge/front_end.hpp"

#include <array>

#include "edge/errors.hpp"
#include "edge/http_limits.hpp"
#include "edge/route.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

constexpr std::array<std::string_view, 11> kApiPaths{
    "/files",          "/access",           "/activity",           "/soundboard",
    "/events/public",  "/access/invite",    "/access/password",    "/membership/leave",
    "/platform/ownership", "/integrations/webhooks", "/platform/presence/members"};
constexpr std::array<std::string_view, 4> kApiPathPrefixes{"/soundboard/", "/files/", "/branding/", "/expressions/"};

constexpr std::size_t kMaxSubjectBytes = 128;

// Step 12 of every reply: security headers always, the cross-origin set only
// for an allowed origin, whatever the method.
HttpResponse stamped(HttpResponse response, std::optional<std::string_view> origin) {
    response.headers.set("x-content-type-options", "nosniff");
    if (!response.headers.contains("cache-control")) response.headers.set("cache-control", "no-store");
    if (origin && is_allowed_origin(*origin)) {
        response.headers.set("access-control-allow-origin", *origin);
        response.headers.set("vary", "Origin");
        response.headers.set("access-control-expose-headers", "Retry-After");
        response.headers.set("access-control-allow-methods", "GET, PUT, POST, DELETE");
        response.headers.set("access-control-allow-headers", "Authorization, Content-Type");
    }
    return response;
}

// The account key of a state-changing request: its ticket's "sub".
Result<std::string> account_key(const TicketIssuer& issuer, const HttpHeaders& headers) {
    auto token = bearer_token(headers.get("authorization"));
    if (!token) return fail(token.error());
    auto claims = verify_access_ticket(issuer, *token, std::nullopt);
    if (!claims) return fail(claims.error());
    const Json& sub = field(*claims, "sub");
    if (!sub.is_string()) return fail("Invalid token subject");
    const auto& text = sub.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxSubjectBytes) return fail("Invalid token subject");
    return text;
}

HttpResponse empty_reply(unsigned status) { return HttpResponse::with_status(status); }

}  // namespace

bool is_api_path(std::string_view path) {
    for (auto exact : kApiPaths)
        if (path == exact) return true;
    for (auto prefix : kApiPathPrefixes)
        if (path.starts_with(prefix)) return true;
    return false;
}

std::size_t api_body_limit(std::string_view path) {
    if (path == "/access/invite") return 4'096;
    if (path == "/integrations/webhooks") return 65'536;
    return kDefaultBodyLimit;
}

HttpResponse json_response(const Json& body) {
    HttpResponse response;
    response.headers.set("content-type", "application/json");
    response.body = body.dump();
    return response;
}

HttpResponse json_error_response(unsigned status, std::string_view message) {
    HttpResponse response = HttpResponse::with_status(status);
    response.headers.set("content-type", "application/json");
    response.body = Json{{"error", message}}.dump();
    return response;
}

awaitable<HttpResponse> serve_api_request(const ApiFrontEnd& front, HttpRequest& request) {
    ApiRequest api{request.method, std::string(request.path()), std::string(request.query()), request.headers, {}};
    const auto origin = request_origin(request.headers);
    auto reply = [&](HttpResponse response) { return stamped(std::move(response), origin); };
    auto refuse = [&](const Error& error) { return reply(http_error_response(error)); };

    if (!is_api_path(api.path)) co_return reply(empty_reply(404));
    const bool safe = api.method == "GET" || api.method == "HEAD";
    if (!safe && origin && !is_allowed_origin(*origin)) co_return refuse(Error("Origin denied"));
    if (api.method == "OPTIONS") co_return reply(empty_reply(204));

    if (!safe) {
        const std::size_t limit = api_body_limit(api.path);
        auto key = account_key(front.issuer, api.headers);
        if (!key) co_return refuse(key.error());
        std::optional<Result<RequestSlot>> slot(acquire_request_slot(front.limiter, *key));
        if (!*slot) co_return refuse(slot->error());
        BodyRead body = co_await request.read_body(limit, front.body_timeout);
        // The slot counts body reads only: it is free again before dispatch.
        slot.reset();
        switch (body.status) {
            case BodyStatus::complete: break;
            case BodyStatus::timed_out: co_return reply(empty_reply(408));
            case BodyStatus::too_large: co_return reply(empty_reply(413));
            case BodyStatus::failed: co_return reply(empty_reply(400));
        }
        api.body = std::move(body.data);
    }

    Result<HttpResponse> dispatched = co_await front.dispatch(std::move(api));
    if (!dispatched) co_return refuse(dispatched.error());
    co_return reply(std::move(*dispatched));
}

}  // namespace tw
