#include "startup/routes.hpp"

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
    co_return handle_health(context);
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

constexpr std::size_t kInviteBodyLimit = 4'096;
constexpr std::size_t kWebhookBodyLimit = 65'536;

// A soundboard row: a member's ticket, and an upload permit for every
// method but GET.
Route sound_row(PathTemplate pattern, unsigned methods, SoundboardAction action, bool fallback = false) {
    return {{.pattern = pattern,
             .fallback = fallback,
             .methods = methods,
             .ticket = TicketKind::member,
             .permit = RoutePermit::uploads_unless_get},
            {},
            soundboard_route(action)};
}

// A files row: a member's ticket, the file pools first, community access and
// an upload permit.
Route files_row(PathTemplate pattern, unsigned methods, FilesAction action,
                RouteCharge charge = RouteCharge::by_method, bool fallback = false) {
    return {{.pattern = pattern,
             .fallback = fallback,
             .methods = methods,
             .ticket = TicketKind::member,
             .rate_class = RequestRateClass::files,
             .charge = charge,
             .access_required = true,
             .permit = RoutePermit::uploads},
            {},
            files_route(action)};
}

// The rows, matched in this order (see find_route). A row that lets a
// method other than GET and HEAD through reads its body, so it names a
// ticket: the body is counted against the ticket's account while it arrives.
// Unnamed fields keep their defaults (edge/route.hpp): any method, no
// ticket, a 5 MiB body, the general pools, one unit of the method's charge,
// served through the API's front end.
std::vector<Route> build_table() {
    constexpr auto member = TicketKind::member;
    constexpr auto router = RouteDoor::router;
    constexpr auto by_size = RouteCharge::file_chunks;
    constexpr bool fallback = true;
    using Files = FilesAction;
    using Sounds = SoundboardAction;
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

        // The soundboard. Every other method, and every other path below it,
        // is refused once the member's soundboard access was checked.
        sound_row("/soundboard", kPost, Sounds::upload),
        sound_row("/soundboard", kAnyMethod, Sounds::refuse_path),
        sound_row("/soundboard/{sound}", kGet, Sounds::download),
        sound_row("/soundboard/{sound}", kDelete, Sounds::remove),
        sound_row("/soundboard/{sound}", kAnyMethod, Sounds::refuse_sound),
        sound_row("/soundboard/{path...}", kAnyMethod, Sounds::refuse_path, fallback),

        // Files. Every other method, and every other path below "/files", is
        // refused once the checks a request of its path meets have passed.
        // Chunk transfers are charged by their size; a path that names no
        // upload id or no chunk number in a form the id and number rules
        // could take is charged as any other request.
        files_row("/files", kPost, Files::create),
        files_row("/files", kAnyMethod, Files::refuse_path),
        files_row("/files/limits", kGet, Files::read_settings),
        files_row("/files/limits", kPut, Files::save_settings),
        files_row("/files/limits", kAnyMethod, Files::refuse_settings),
        files_row("/files/{upload}", kDelete, Files::cancel),
        files_row("/files/{upload}", kAnyMethod, Files::refuse_upload),
        files_row("/files/{upload}/complete", kPost, Files::complete),
        files_row("/files/{upload:uuid}/{chunk:u32}", kGet, Files::read_chunk, by_size),
        files_row("/files/{upload:uuid}/{chunk:u32}", kPut, Files::store_chunk, by_size),
        files_row("/files/{upload}/{chunk}", kGet, Files::read_chunk),
        files_row("/files/{upload}/{chunk}", kPut, Files::store_chunk),
        files_row("/files/{upload}/{chunk}", kAnyMethod, Files::refuse_chunk),
        files_row("/files/{upload:uuid}/{chunk:u32}/batch/{count}", kPut, Files::store_batch, by_size),
        files_row("/files/{upload}/{chunk}/batch/{count}", kPut, Files::store_batch),
        files_row("/files/{upload}/{chunk}/batch/{count}", kAnyMethod, Files::refuse_path),
        files_row("/files/{path...}", kAnyMethod, Files::refuse_path, RouteCharge::by_method, fallback),

        {{.pattern = "/expressions/search", .methods = kGet, .ticket = member, .body_limit = 0,
          .access_required = true},
         {},
         gif_search},
        // Asset files are read without a ticket.
        {{.pattern = "/branding/{kind:icon|banner}/{hash:hex64}.webp", .methods = kGet | kHead, .body_limit = 0},
         {},
         handle_asset_file},
        {{.pattern = "/expressions/{hash:hex64}.webp", .methods = kGet | kHead, .body_limit = 0},
         {},
         handle_asset_file},
        {{.pattern = "/branding/{kind:icon|banner}", .methods = kPut | kDelete, .ticket = member,
          .access_required = true},
         {},
         image_change},
        {{.pattern = "/expressions/{kind:emoji|gif}/{name:name}", .methods = kPut | kDelete, .ticket = member,
          .access_required = true},
         {},
         image_change},
        // Any other path below these two asks for a member with access, and
        // then names nothing.
        {{.pattern = "/branding/{path...}", .fallback = true, .ticket = member, .access_required = true},
         {},
         handle_not_found},
        {{.pattern = "/expressions/{path...}", .fallback = true, .ticket = member, .access_required = true},
         {},
         handle_not_found},
    };
}

// The table with each row's template compiled, once.
struct CompiledTable {
    std::vector<Route> rows = build_table();
    std::vector<CompiledPathTemplate> templates = compile(rows);

    static std::vector<CompiledPathTemplate> compile(const std::vector<Route>& rows) {
        std::vector<CompiledPathTemplate> compiled;
        for (const Route& row : rows) compiled.emplace_back(row.shape.pattern);
        return compiled;
    }
};

const CompiledTable& compiled_table() {
    static const CompiledTable table;
    return table;
}

}  // namespace

std::span<const Route> route_table() { return compiled_table().rows; }

RouteMatch find_route(std::string_view method, std::string_view path) {
    const CompiledTable& table = compiled_table();
    PathCaptures captures;
    for (bool fallback : {false, true}) {
        RouteMatch refusing;
        for (std::size_t i = 0; i < table.rows.size(); ++i) {
            const Route& row = table.rows[i];
            if (row.shape.fallback != fallback || !table.templates[i].match(path, captures)) continue;
            if (row.shape.allows(method)) return RouteMatch{&row, captures};
            if (refusing.route == nullptr) refusing = RouteMatch{&row, captures};
        }
        if (refusing.route != nullptr) return refusing;
    }
    return {};
}

}  // namespace tw
