#include "startup/routes.hpp"

#include <algorithm>
#include <vector>

#include "api/access.hpp"
#include "api/files_route.hpp"
#include "api/gif_search_proxy.hpp"
#include "api/health.hpp"
#include "api/images.hpp"
#include "api/membership.hpp"
#include "api/soundboard.hpp"
#include "api/webhooks.hpp"
#include "realtime/upgrade.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

awaitable<Result<HttpResponse>> health(ServerContext& context, HttpRequest&) {
    co_return co_await handle_health(context);
}

awaitable<Result<HttpResponse>> server_access(ServerContext& context, const ApiRequest& request) {
    return handle_server_access(context, request, false);
}

awaitable<Result<HttpResponse>> server_password(ServerContext& context, const ApiRequest& request) {
    return handle_server_access(context, request, true);
}

awaitable<Result<HttpResponse>> gif_search(ServerContext& context, const ApiRequest& request) {
    return handle_gif_search(context, request.ticket->account, request);
}

awaitable<Result<HttpResponse>> image_change(ServerContext& context, const ApiRequest& request) {
    return handle_image_change(context, request);
}

awaitable<Result<HttpResponse>> files_route(ServerContext& context, const ApiRequest& request) {
    return handle_files_route(context, request.ticket->account, request);
}

constexpr std::size_t kInviteBodyLimit = 4'096;
constexpr std::size_t kWebhookBodyLimit = 65'536;

// One row per URL shape, matched in this order. A row that lets a method
// other than GET and HEAD through reads its body, so it names a ticket: the
// body is counted against the ticket's account while it arrives. Unnamed
// fields keep their defaults (edge/route.hpp): any method, no ticket, a
// 5 MiB body, the general pools, served through the API's front end.
std::vector<Route> build_table() {
    using enum PathMatch;
    constexpr auto member = TicketKind::member;
    constexpr auto files = RequestRateClass::files;
    constexpr auto router = RouteDoor::router;
    return {
        {{.pattern = "/health", .methods = kGet | kHead, .body_limit = 0, .door = router}, health, {}},
        {{.pattern = "/socket", .methods = kGet | kHead, .body_limit = 0, .door = router}, socket_upgrade, {}},
        {{.pattern = "/access", .methods = kPost, .ticket = member, .body_accepted = kMaxAccessBody},
         {},
         server_access},
        {{.pattern = "/access/password", .methods = kPost, .ticket = member, .body_accepted = kMaxAccessBody},
         {},
         server_password},
        {{.pattern = "/access/invite", .methods = kPost, .ticket = TicketKind::invite, .body_limit = kInviteBodyLimit},
         {},
         handle_invite},
        {{.pattern = "/activity", .methods = kPost, .ticket = member, .body_accepted = kMaxActivityBody},
         {},
         handle_activity},
        {{.pattern = "/membership/leave", .methods = kPost, .ticket = member}, {}, handle_leave_route},
        {{.pattern = "/events/public", .methods = kGet, .body_limit = 0}, {}, handle_public_events_route},
        {{.pattern = "/platform/ownership",
          .methods = kGet | kPost,
          .ticket = TicketKind::management,
          .body_accepted = kMaxOwnerUpdateBody},
         {},
         handle_ownership_route},
        {{.pattern = "/platform/presence/members",
          .methods = kPost,
          .ticket = TicketKind::presence,
          .body_accepted = kMaxPresenceBody},
         {},
         handle_presence},
        {{.pattern = "/integrations/webhooks",
          .methods = kPost,
          .ticket = TicketKind::webhook,
          .body_limit = kWebhookBodyLimit},
         {},
         webhook_ingress},
        {{.pattern = "/soundboard", .ticket = member, .permit = RoutePermit::uploads_unless_get},
         {},
         handle_soundboard_request},
        {{.pattern = "/soundboard/", .match = prefix, .ticket = member, .permit = RoutePermit::uploads_unless_get},
         {},
         handle_soundboard_request},
        {{.pattern = "/files", .ticket = member, .rate_class = files, .access_required = true,
          .permit = RoutePermit::uploads},
         {},
         files_route},
        {{.pattern = "/files/", .match = prefix, .ticket = member, .rate_class = files, .access_required = true,
          .permit = RoutePermit::uploads},
         {},
         files_route},
        {{.pattern = "/expressions/search", .methods = kGet, .ticket = member, .body_limit = 0,
          .access_required = true},
         {},
         gif_search},
        // Asset files are read without a ticket.
        {{.pattern = "asset file", .match = test, .methods = kGet | kHead, .body_limit = 0,
          .test = is_asset_file_path},
         {},
         handle_asset_file},
        {{.pattern = "image slot", .match = test, .methods = kPut | kDelete, .ticket = member,
          .access_required = true, .test = is_image_slot_path},
         {},
         image_change},
        // Any other path below these two asks for a member with access, and
        // then names nothing.
        {{.pattern = "/branding/", .match = prefix, .ticket = member, .access_required = true}, {}, handle_not_found},
        {{.pattern = "/expressions/", .match = prefix, .ticket = member, .access_required = true},
         {},
         handle_not_found},
    };
}

}  // namespace

std::span<const Route> route_table() {
    static const std::vector<Route> table = build_table();
    return table;
}

const Route* find_route(std::string_view path) {
    auto table = route_table();
    auto found = std::find_if(table.begin(), table.end(), [&](const Route& r) { return r.shape.matches(path); });
    return found == table.end() ? nullptr : &*found;
}

}  // namespace tw
