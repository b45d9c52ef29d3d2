#include "startup/routes.hpp"

#include <algorithm>
#include <vector>

#include "api/health.hpp"
#include "base/ascii.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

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

awaitable<Result<HttpResponse>> health(ServerContext& context, HttpRequest&) {
    co_return co_await handle_health(context);
}

awaitable<Result<HttpResponse>> socket(ServerContext&, HttpRequest& request) { co_return socket_upgrade(request); }

constexpr std::size_t kInviteBodyLimit = 4'096;
constexpr std::size_t kWebhookBodyLimit = 65'536;

std::vector<Route> build_table() {
    using enum PathMatch;
    constexpr auto member = TicketKind::member;
    constexpr std::optional<TicketKind> none;
    return {
        {{"/health", exact, kGet | kHead, none, 0, RequestRateClass::general}, health},
        {{"/socket", exact, kGet | kHead, none, 0, RequestRateClass::general}, socket},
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
