#pragma once
// "Is typing" marks. Each WebSocket connection holds at most one, in one
// chat or call room; the other members who can see that room are told when
// it starts and when it stops. A mark lives only in memory and has no timer
// of its own: one not refreshed for 8 s goes at the next sweep, which runs
// before each snapshot broadcast and each accepted typing message.
//
// Everything here runs with the `server_state` lock held by the caller, and
// sending never waits. The clock is a parameter so tests can walk a mark up
// to its last millisecond.
//
// Public API
//   can_send_in_room        may this member write in this room now
//   broadcast_typing        announce a mark to everyone else who sees its room
//   clear_typing            end a connection's mark (optionally only in one room)
//   sweep_typing            end stale, orphaned and no-longer-allowed marks
//   read_typing_request     a client's {"type":"typing","roomId","active"}
//   handle_typing_message   what it asks

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/time.hpp"
#include "community/domain.hpp"
#include "server/state.hpp"

namespace tw {

// Community access, membership, a "chat" or "call" room of that id, and
// "viewChannel" and "sendMessages" there.
bool can_send_in_room(const Store& store, std::string_view user_id, std::string_view room_id);

// Queues {"type":"typing",...} for every connection of another member who
// has community access and may view the mark's room.
void broadcast_typing(ServerState& state, const Id16& connection_id, const TypingIndicator& indicator,
                      bool active);

// Removes and announces as stopped the connection's mark; with `room_id`,
// only a mark in that room.
void clear_typing(ServerState& state, const Id16& connection_id,
                  std::optional<std::string_view> room_id = std::nullopt);

// Ends every mark that is 8,000 ms old or older, whose connection is gone or
// whose member may no longer write in its room; then forgets the budgets of
// connections that are gone.
void sweep_typing(ServerState& state, const WallClock& clock = system_wall_clock());

// A typing message. Both fields are checked before the room's permission:
// "Invalid channel" for a "roomId" that is no lower-case UUID text,
// "Invalid typing activity" for an "active" that is no boolean.
struct TypingRequest {
    std::string room_id;
    bool active = false;
};
Result<TypingRequest> read_typing_request(const Json& message);

// A typing message of `user_id` on `connection_id`. Past the connection's
// budget it is dropped without an answer.
Result<void> handle_typing_message(ServerState& state, const Id16& connection_id, std::string_view user_id,
                                   const TypingRequest& request, const WallClock& clock = system_wall_clock());

}  // namespace tw
