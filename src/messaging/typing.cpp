#include "messaging/typing.hpp"

#include <limits>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "community/roles.hpp"
#include "messaging/room_events.hpp"
#include "messaging/room_viewers.hpp"

namespace tw {

namespace {

// A mark this old is stale; a client that keeps typing refreshes it every
// few seconds.
constexpr std::int64_t kStaleAfterMs = 8'000;
// A refresh of the same room within this is taken as already announced.
constexpr std::int64_t kRefreshAfterMs = 2'000;
constexpr std::int64_t kBudgetWindowMs = 10'000;
constexpr std::uint32_t kBudgetPerWindow = 10;

// Whether this message uses up the connection's budget; the first message
// of a window opens it.
bool within_budget(TypingBudget& budget, std::int64_t now) {
    if (now - budget.window_start_ms < kBudgetWindowMs) {
        if (budget.count < std::numeric_limits<std::uint32_t>::max()) ++budget.count;
        return budget.count <= kBudgetPerWindow;
    }
    budget.window_start_ms = now;
    budget.count = 1;
    return true;
}

}  // namespace

bool can_send_in_room(const Store& store, std::string_view user_id, std::string_view room_id) {
    const CommunityDocument& document = store.document();
    const Standing standing = tw::standing(store, user_id);
    if (!standing.active() || chat_or_call_room(document, room_id) == nullptr) return false;
    const auto channel = resolve_channel(document, room_id);
    if (!channel) return false;
    const ResolvedMember member = resolve_member(document.state, user_id, standing.record);
    return has_permission(member, "viewChannel", *channel) && has_permission(member, "sendMessages", *channel);
}

void broadcast_typing(ServerState& state, const Id16& connection_id, const TypingIndicator& indicator, bool active) {
    // Written once, shared by every queue.
    const OutboundMessage announcement = outbound_message_of(Json{{"type", "typing"},
                                                                  {"roomId", indicator.room_id},
                                                                  {"userId", indicator.user_id},
                                                                  {"sourceId", uuid_text(connection_id)},
                                                                  {"active", active}});
    std::vector<ConnectionSender> recipients;
    // A room that resolves to no channel is seen by nobody.
    for_each_room_viewer(state, indicator.room_id, [&](std::string_view member_id, const ConnectionEntry& connection) {
        // Every connection of the typing member stays out, not just the source.
        if (member_id != indicator.user_id) recipients.push_back(connection.sender);
    });
    state.outbox->add(announcement, std::move(recipients));
}

void clear_typing(ServerState& state, const Id16& connection_id, std::optional<std::string_view> room_id) {
    auto& indicators = state.messaging.typing_indicators;
    const auto found = indicators.find(connection_id);
    if (found == indicators.end() || (room_id && found->second.room_id != *room_id)) return;
    const TypingIndicator ended = std::move(found->second);
    indicators.erase(found);
    broadcast_typing(state, connection_id, ended, false);
}

void sweep_typing(ServerState& state, const WallClock& clock) {
    const std::int64_t now = unix_millis(clock.now());
    const auto& connections = state.realtime.connections;
    std::vector<Id16> ended;
    for (const auto& [id, indicator] : state.messaging.typing_indicators) {
        const bool gone = connections.empty() || !connections.contains(id) ||
                          now - indicator.updated_at_ms >= kStaleAfterMs ||
                          !can_send_in_room(state.store, indicator.user_id, indicator.room_id);
        if (gone) ended.push_back(id);
    }
    for (const auto& id : ended) clear_typing(state, id);
    std::erase_if(state.messaging.typing_budgets, [&](const auto& item) { return !connections.contains(item.first); });
}

Result<TypingRequest> read_typing_request(const Json& message) {
    TypingRequest request{std::string(str_field(message, "roomId"))};
    if (!is_uuid_text(request.room_id, UrnPrefix::lower_case)) return fail("Invalid channel");
    const Json& active = field(message, "active");
    if (!active.is_boolean()) return fail("Invalid typing activity");
    request.active = active.get<bool>();
    return request;
}

Result<void> handle_typing_message(ServerState& state, const Id16& connection_id, std::string_view user_id,
                                   const TypingRequest& request, const WallClock& clock) {
    const std::string& room_id = request.room_id;
    if (!can_send_in_room(state.store, user_id, room_id))
        return fail("Channel messaging permission required");

    sweep_typing(state, clock);
    const std::int64_t now = unix_millis(clock.now());
    auto [budget, _] = state.messaging.typing_budgets.try_emplace(connection_id, TypingBudget{now, 0});
    // Over budget: dropped, and the client is not told.
    if (!within_budget(budget->second, now)) return {};

    if (!request.active) {
        clear_typing(state, connection_id, room_id);
        return {};
    }
    auto& indicators = state.messaging.typing_indicators;
    if (const auto current = indicators.find(connection_id); current != indicators.end()) {
        if (current->second.room_id != room_id)
            clear_typing(state, connection_id);
        else if (now - current->second.updated_at_ms < kRefreshAfterMs)
            return {};
    }
    TypingIndicator indicator{std::string(user_id), room_id, now};
    broadcast_typing(state, connection_id, indicator, true);
    indicators.insert_or_assign(connection_id, std::move(indicator));
    return {};
}

}  // namespace tw
