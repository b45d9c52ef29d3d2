#include "realtime/upgrade.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "community/domain.hpp"
#include "edge/connections.hpp"
#include "edge/http_limits.hpp"
#include "edge/http_stream.hpp"
#include "messaging/devices.hpp"
#include "server/outbound.hpp"
#include "realtime/session.hpp"
#include "realtime/web_socket.hpp"

namespace tw {

namespace {

constexpr std::string_view kSubprotocol = "tessellwind";
constexpr std::string_view kPermissionsV2Offer = "tessellwind-permissions-v2";
constexpr std::string_view kRefusalMessage = "Community access denied";
constexpr std::string_view kPasswordMessage = "Server password required";
constexpr std::uint64_t kMaxExpiry = std::numeric_limits<std::int64_t>::max();

HttpResponse plain_text(unsigned status, std::string_view text) {
    HttpResponse response = HttpResponse::with_status(status);
    response.headers.set("content-type", "text/plain; charset=utf-8");
    response.body = text;
    return response;
}

constexpr std::string_view kBadKeyMessage = "`Sec-WebSocket-Key` header must be one Base64-encoded 16-byte value";

// One Sec-WebSocket-Key field whose value is the Base64 form of 16 bytes.
bool one_valid_key(const HttpHeaders& headers) {
    std::size_t fields = 0;
    for (const auto& [name, value] : headers)
        if (name == "sec-websocket-key") ++fields;
    if (fields != 1) return false;
    const auto key = base64_decode(*headers.get("sec-websocket-key"));
    return key && key->size() == 16;
}

// The opening handshake, checked here rather than by the WebSocket library
// so that every refusal has its own status and text.
std::optional<HttpResponse> handshake_refusal(const HttpRequest& request) {
    if (request.version == HttpVersion::http2) return plain_text(405, "Request method must be `CONNECT`");
    if (request.method != "GET") return plain_text(405, "Request method must be `GET`");
    const auto& h = request.headers;
    if (!ascii_icontains(h.get("connection").value_or(""), "upgrade"))
        return plain_text(400, "Connection header did not include 'upgrade'");
    if (!ascii_iequals(h.get("upgrade").value_or(""), "websocket"))
        return plain_text(400, "`Upgrade` header did not include 'websocket'");
    if (!h.contains("sec-websocket-key")) return plain_text(400, "`Sec-WebSocket-Key` header missing");
    if (!one_valid_key(h)) return plain_text(400, kBadKeyMessage);
    if (h.get("sec-websocket-version").value_or("") != "13")
        return plain_text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!request.can_take_over)
        return plain_text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    return std::nullopt;
}

bool visible_ascii_or_tabs(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string_view trimmed(std::string_view item) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    return item;
}

struct ProtocolOffer {
    std::string_view ticket;
    bool permissions_v2 = false;
};

// "tessellwind", the ticket, and optionally "tessellwind-permissions-v2",
// comma-separated; empty items count.
std::optional<ProtocolOffer> read_offer(std::optional<std::string_view> header) {
    if (!header || !visible_ascii_or_tabs(*header)) return std::nullopt;
    std::vector<std::string_view> items;
    std::string_view rest = *header;
    while (true) {
        const auto comma = rest.find(',');
        items.push_back(trimmed(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (items.size() < 2 || items.size() > 3 || items[0] != kSubprotocol) return std::nullopt;
    if (items.size() == 3 && items[2] != kPermissionsV2Offer) return std::nullopt;
    return ProtocolOffer{items[1], items.size() == 3};
}

// Answers the handshake and serves the session on the connection.
boost::asio::awaitable<void> accept_session(std::shared_ptr<ServerContext> context, HttpRequest request,
                                            SessionStart start, TakenOverConnection connection) {
    auto socket = co_await WebSocket::accept(std::move(connection), request, kSubprotocol, kMaxSocketMessageBytes);
    if (socket) {
        co_await run_session(std::move(context), std::move(socket), std::move(start));
        co_return;
    }
    // A client that went away before the switch leaves nothing behind.
    if (co_await start.registered.take()) {
        auto state = co_await context->server_state.lock();
        state->realtime.connections.erase(start.id);
        state->snapshot_dirty->store(true);
    }
}

// What the upgrade's one step under the lock decided.
struct Admitted {
    std::optional<HttpResponse> refusal;
    std::optional<ConnectionSlot> admission;
    // The save must be made ahead (again): it needs a copy, or the one made
    // ahead no longer holds on the head.
    bool moved = false;
};

// Saves made ahead before the step makes the save itself.
constexpr int kSavesAhead = 3;

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> socket_upgrade(ServerContext& context, HttpRequest& request) {
    if (auto refusal = handshake_refusal(request)) co_return std::move(*refusal);
    if (request.headers.contains("origin")) {
        auto origin = request_origin(request.headers);
        if (!origin || !is_allowed_origin(*origin)) co_return plain_text(403, kRefusalMessage);
    }
    const auto offer = read_offer(request.headers.get("sec-websocket-protocol"));
    if (!offer) co_return plain_text(403, kRefusalMessage);
    auto verified = verify_member_ticket(context.ticket_issuer, offer->ticket);
    if (!verified) co_return plain_text(403, kRefusalMessage);
    const std::string member_id(str_field(verified->identity, "id"));
    SessionStart start{std::nullopt,
                       std::move(verified->identity),
                       static_cast<std::int64_t>(std::min<std::uint64_t>(verified->expires_at, kMaxExpiry)),
                       offer->permissions_v2,
                       new_connection_id(),
                       {std::make_shared<OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)},
                       {}};
    // One step under the lock: the access check, the admission, and the
    // registration, which waits for the member's device to be durable. A
    // reconnect of a known device saves nothing and is admitted by the first
    // step. The save of a new device or profile, which copies "devices" and
    // "members", is made ahead of the lock on the staged head of the moment;
    // a later step stages it while the head still holds the lists it was
    // made on, and otherwise lets it be made ahead again, a few times before
    // the step makes it itself.
    Result<Admitted> admitted = fail("Not admitted");
    for (int attempt = 0;; ++attempt) {
        std::optional<AheadDeviceSave> ahead;
        std::optional<AsyncSemaphorePermit> permit;
        if (attempt > 0 && attempt <= kSavesAhead) {
            permit.emplace(co_await context.device_saves_ahead.acquire());
            auto make = [&ahead, &context, &start] {
                ahead = prepare_device_save_ahead(context.head_shelf->get(), start.identity);
            };
            if (auto made = co_await run_blocking(context.blocking, std::move(make)); !made)
                co_return fail(std::move(made.error()));
        }
        auto admit = [&member_id, &start, &ahead, attempt,
                      &admissions = context.connection_admission](ServerState& state) -> Admitted {
            if (!has_community_access(state.store, member_id)) return {plain_text(403, kPasswordMessage), std::nullopt};
            std::optional<Result<std::optional<DocumentChange>>> save;
            if (ahead) {
                save = device_save_from_ahead(state.store, start.identity, *ahead);
            } else if (attempt == 0) {
                save = device_save_without_copy(state.store, start.identity);
            } else {
                save = prepare_device_save(state.store, start.identity);
            }
            if (!save) return {std::nullopt, std::nullopt, true};
            auto admitted = admit_connection(admissions, member_id);
            if (!admitted) return {plain_text(429, kAdmissionRefusalMessage), std::nullopt};
            register_connection(state, start, std::move(*save));
            return {std::nullopt, std::move(*admitted)};
        };
        admitted = co_await under_state_guard(context, std::move(admit));
        // What is left of the save made ahead (copies of long lists, and a
        // base that may be the last hold on a state the store let go) is
        // freed off the network threads.
        if (ahead) co_await run_blocking(context.blocking, [&ahead] { ahead.reset(); });
        if (!admitted || !admitted->moved) break;
    }
    if (!admitted) co_return fail(std::move(admitted.error()));
    if (admitted->refusal) co_return std::move(*admitted->refusal);
    start.admission = std::move(admitted->admission);
    HttpResponse response = HttpResponse::with_status(101);
    response.take_over = [context = context.shared_from_this(), request = request,
                          start = std::move(start)](TakenOverConnection connection) mutable {
        return accept_session(std::move(context), std::move(request), std::move(start), std::move(connection));
    };
    co_return response;
}

}  // namespace tw
