#include "api/http.hpp"

#include "api/access.hpp"
#include "api/gif_search_proxy.hpp"
#include "api/membership.hpp"
#include "base/blocking_pool.hpp"
#include "base/time.hpp"
#include "community/domain.hpp"
#include "messaging/activity.hpp"
#include "messaging/devices.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

constexpr std::size_t kMaxActivityBody = 65'536;
constexpr std::size_t kMaxPresenceBody = 16'384;
constexpr std::size_t kMaxWebhookBody = 65'536;

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A route this server matches and checks but does not serve yet.
std::unexpected<Error> not_served() { return fail("Not available"); }

// Steps 1 to 3 of every member route: the member ticket, then the charge.
// The member's id, or the request's error.
Result<std::string> member_steps(ServerContext& context, const ApiRequest& request) {
    auto token = bearer_token(request.headers.get("authorization"));
    if (!token) return fail(std::move(token.error()));
    auto member = verify_member_ticket(context.ticket_issuer, *token);
    if (!member) return fail(std::move(member.error()));
    std::string id(str_field(member->identity, "id"));
    const RateClass cls = files_rate_class(request.method, request.path);
    auto charged = cls == RateClass::file_chunks
                       ? charge_file_transfer(*context.account_limiter, id, file_transfer_units(request.body.size()))
                       : charge_request(*context.account_limiter, id, cls);
    if (!charged) return fail(std::move(charged.error()));
    return id;
}

// Webhook tickets: the kind's audience, then the charge on the ticket's "sub".
Result<void> signed_ticket_steps(ServerContext& context, const ApiRequest& request, TicketKind kind) {
    auto token = bearer_token(request.headers.get("authorization"));
    if (!token) return fail(std::move(token.error()));
    auto claims = verify_access_ticket(context.ticket_issuer, *token, context.ticket_issuer.audience(kind));
    if (!claims) return fail(std::move(claims.error()));
    return charge_request(*context.account_limiter, str_field(*claims, "sub"),
                          files_rate_class(request.method, request.path));
}

awaitable<Result<HttpResponse>> handle_activity(ServerContext& context, std::string member_id,
                                                const ApiRequest& request) {
    auto body = parse_json(request.body, JsonLimits{.max_bytes = kMaxActivityBody});
    if (!body) co_return fail(std::move(body.error()));
    auto record = [member_id = std::move(member_id), body = std::move(*body)](ServerState& state) {
        return record_activity_reads(state, member_id, body, unix_seconds(system_wall_clock().now()));
    };
    co_return co_await under_state_guard(context, std::move(record));
}

awaitable<Result<HttpResponse>> member_route(ServerContext& context, ApiRequest request) {
    auto member = member_steps(context, request);
    if (!member) co_return fail(std::move(member.error()));
    if (request.path == "/access" || request.path == "/access/password")
        co_return co_await handle_server_access(context, std::move(*member), request, request.path != "/access");
    {
        auto state = co_await context.server_state.lock();
        if (!has_community_access(state->store.document().state, *member)) co_return fail("Server password required");
    }
    if (request.path == "/files" || request.path.starts_with("/files/")) {
        auto permit = context.upload_permits.try_acquire();
        if (!permit) co_return fail(Error::throttled("Upload capacity exhausted", 1'000));
        co_return not_served();
    }
    if (request.path == "/expressions/search" && request.method == "GET")
        co_return co_await handle_gif_search(context, std::move(*member), request);
    if (is_image_slot_path(request.path)) {
        if (request.method != "PUT" && request.method != "DELETE") co_return fail("Unsupported method");
        co_return not_served();
    }
    co_return fail("Not found");
}

}  // namespace

bool is_asset_file_path(std::string_view path) {
    std::string_view rest;
    for (std::string_view prefix : {"/branding/icon/", "/branding/banner/", "/expressions/"}) {
        if (path.starts_with(prefix)) {
            rest = path.substr(prefix.size());
            break;
        }
    }
    return rest.size() == 64 + 5 && rest.ends_with(".webp") && is_lower_hex(rest.substr(0, 64));
}

bool is_image_slot_path(std::string_view path) {
    if (path == "/branding/icon" || path == "/branding/banner") return true;
    std::string_view name;
    if (path.starts_with("/expressions/emoji/")) name = path.substr(19);
    else if (path.starts_with("/expressions/gif/")) name = path.substr(17);
    else return false;
    if (name.size() < 2 || name.size() > 32) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

awaitable<Result<HttpResponse>> dispatch_api_request(ServerContext& context, ApiRequest request) {
    const std::string_view path = request.path;
    const std::string_view method = request.method;
    if (path == "/soundboard" || path.starts_with("/soundboard/")) {
        auto member = member_steps(context, request);
        if (!member) co_return fail(std::move(member.error()));
        if (method != "GET" && !context.upload_permits.try_acquire())
            co_return fail(Error::throttled("Upload capacity exhausted", 1'000));
        co_return not_served();
    }
    if (path == "/access/invite") co_return co_await handle_invite(context, request);
    if (path == "/events/public") {
        if (method != "GET") co_return fail("Unsupported method");
        co_return co_await handle_public_events_route(context);
    }
    if (path == "/integrations/webhooks") {
        if (method != "POST") co_return fail("Unsupported method");
        if (request.body.size() > kMaxWebhookBody) co_return fail("Invalid webhook request");
        if (auto checked = signed_ticket_steps(context, request, TicketKind::webhook); !checked)
            co_return fail(std::move(checked.error()));
        co_return not_served();
    }
    if (path == "/activity" || path == "/membership/leave") {
        auto member = member_steps(context, request);
        if (!member) co_return fail(std::move(member.error()));
        if (path == "/activity" && (method != "POST" || request.body.size() > kMaxActivityBody))
            co_return fail("Invalid activity request");
        if (method != "POST") co_return fail("Unsupported method");
        if (path == "/membership/leave") co_return co_await handle_leave_route(context, std::move(*member));
        co_return co_await handle_activity(context, std::move(*member), request);
    }
    if (path == "/platform/ownership") {
        if (method != "GET" && method != "POST") co_return fail("Unsupported method");
        co_return co_await handle_ownership_route(context, request);
    }
    if (path == "/platform/presence/members") {
        if (method != "POST" || request.body.size() > kMaxPresenceBody) co_return fail("Invalid presence request");
        co_return co_await handle_presence(context, request);
    }
    if (is_asset_file_path(path)) {
        if (method != "GET" && method != "HEAD") co_return fail("Unsupported method");
        co_return not_served();
    }
    co_return co_await member_route(context, std::move(request));
}

ApiFrontEnd api_front_end(ServerContext& context) {
    return ApiFrontEnd{context.ticket_issuer, context.account_limiter,
                       [&context](ApiRequest request) { return dispatch_api_request(context, std::move(request)); }};
}

}  // namespace tw
