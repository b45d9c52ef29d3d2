#include "startup/routes.hpp"

#include <algorithm>
#include <vector>

#include "api/health.hpp"
#include "realtime/upgrade.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

awaitable<Result<HttpResponse>> health(ServerContext& context, HttpRequest&) {
    co_return co_await handle_health(context);
}

constexpr std::size_t kInviteBodyLimit = 4'096;
constexpr std::size_t kWebhookBodyLimit = 65'536;

std::vector<Route> build_table() {
    using enum PathMatch;
    constexpr auto member = TicketKind::member;
    constexpr std::optional<TicketKind> none;
    return {
        {{"/health", exact, kGet | kHead, none, 0, RequestRateClass::general}, health},
        {{"/socket", exact, kGet | kHead, none, 0, RequestRateClass::general}, socket_upgrade},
        {{"/access", exact, kPost, member}, {}},
        {{"/access/password", exact, kPost, member}, {}},
        {{"/access/invite", exact, kPost, TicketKind::invite, kInviteBodyLimit}, {}},
        {{"/activity", exact, kPost, member}, {}},
        {{"/membership/leave", exact, kPost, member}, {}},
        {{"/events/public", exact, kGet, none, 0}, {}},
        {{"/platform/ownership", exact, kGet | kPost, TicketKind::management}, {}},
        {{"/platform/presence/members", exact, kPost, TicketKind::presence}, {}},
        {{"/integrations/webhooks", exact, kPost, TicketKind::webhook, kWebhookBodyLimit}, {}},
        {{"/soundboard", exact, kAnyMethod, member}, {}},
        {{"/soundboard/", prefix, kAnyMethod, member}, {}},
        {{"/files", exact, kAnyMethod, member, kDefaultBodyLimit, RequestRateClass::files}, {}},
        {{"/files/", prefix, kAnyMethod, member, kDefaultBodyLimit, RequestRateClass::files}, {}},
        // Asset files are read without a ticket; writing an image slot below
        // "/expressions/" asks for a member ticket, which its handler checks.
        {{"/expressions/search", exact, kGet, member, 0}, {}},
        {{"/branding/", prefix, kAnyMethod, none}, {}},
        {{"/expressions/", prefix, kAnyMethod, none}, {}},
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
