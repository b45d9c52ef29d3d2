#pragma once
// Room games on the socket: the "roomGame" message, the per-connection
// action window, each receiver's own "gameState" view, and the sweep that
// drops players who left the call and applies phase deadlines. Everything
// runs under the `server_state` lock and never waits.
//
// Whether a connection takes part is the voice code's question (a joined,
// allowed session on a connection that declared "roomGames"); its answer is
// passed in, since the voice code stands beside this one.

#include <cstdint>
#include <optional>
#include <string_view>

#include "activities/room_games.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "server/state.hpp"

namespace tw {

inline constexpr std::int64_t kGameActionWindowMs = 10'000;
inline constexpr std::uint32_t kGameActionsPerWindow = 80;

// The connection holds an active voice session `session_id` in `room_id`
// that takes part in room games at `now_ms`.
using VoiceSessionCheck = bool (*)(const ServerState& state, const Id16& connection_id, std::string_view room_id,
                                   std::string_view session_id, std::int64_t now_ms);

// One "roomGame" message of a connection whose account is `member_id`.
Result<void> handle_room_game_message(ServerState& state, VoiceSessionCheck active, const Id16& connection_id,
                                      std::string_view member_id, const RoomGameRequest& request,
                                      std::int64_t now_ms);

// "gameState" to every active session of `room` (of every room when none),
// each with what its connection may see of the room's game. What every
// viewer sees alike is written once per revision of the game and shared;
// each viewer's text is put together after the lock is released (through
// the state's outbox), in order with the other messages of the outbox.
void broadcast_game_state(ServerState& state, VoiceSessionCheck active, std::optional<std::string_view> room,
                          std::int64_t now_ms);

// Drops the windows of closed connections and, in every game, the players
// who left the call, and moves overdue phases on. The rooms it changed get
// their "gameState" unless `broadcast_changes` is false (for a caller that
// sends every room's state next).
void sweep_room_games(ServerState& state, VoiceSessionCheck active, std::int64_t now_ms,
                      bool broadcast_changes = true);

}  // namespace tw
