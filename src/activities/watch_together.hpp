#pragma once
// Watch-together: members in a call room share a queue of videos and one
// playback clock that the party's host drives. The server keeps one party
// per room in memory, checks every change against the party's revision, and
// pushes every eligible voice session of the room a fresh "watchState".
// Playback itself happens in the clients. Parties end with the process.
//
// Everything here runs under the `server_state` lock, held by the caller,
// and never waits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "activities/video_address.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "server/state.hpp"

namespace tw {

inline constexpr std::size_t kWatchQueueLimit = 50;
inline constexpr std::size_t kWatchTitleMaxUnits = 120;
inline constexpr double kWatchMaxPosition = 86'400.0;
inline constexpr std::int64_t kWatchStallMs = 8'000;
inline constexpr std::int64_t kWatchChangeWindowMs = 10'000;
inline constexpr std::uint32_t kWatchChangeLimit = 40;

// The connection is live and declared watch-together, and holds a joined,
// unexpired session with that id in that room whose member may still be
// there and connect.
bool watch_session_active(const ServerState& state, const Id16& connection_id, std::string_view room_id,
                          std::string_view session_id, std::int64_t now_ms);

// Where the party's clock stands at `now_ms`, in seconds.
double watch_position(const WatchParty& party, std::int64_t now_ms);

// One action's call and row (watch_together.cpp holds the table of actions).
struct WatchCall;
struct WatchActionRow;

// A "watchTogether" message. Nothing is refused before the call and the
// party are judged; what an action reads is checked by that action, so it
// carries its refusal.
struct WatchRequest {
    std::string room_id;
    std::string session_id;
    std::string party_id;
    std::optional<std::uint64_t> revision;
    // A UUID text, to be answered with a "success"; none otherwise.
    std::optional<std::string> request_id;
    // The row of "action" (the unknown action's row when no row has that
    // name), and its handler bound to the action's own typed request, which
    // the row's reader filled from the same message.
    const WatchActionRow* action = nullptr;
    std::function<Result<void>(WatchCall&)> apply;
};
Result<WatchRequest> read_watch_request(const Json& message);

// One "watchTogether" message of the connection whose member is `member_id`.
// Sends its own "success" and "watchState" messages; an error is the
// answer to the sender.
Result<void> handle_watch_together(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                   const WatchRequest& request, std::int64_t now_ms);

// "watchState" to every eligible voice session of `room_id`, or of every
// room when none is given.
void broadcast_watch_state(ServerState& state, std::optional<std::string_view> room_id, std::int64_t now_ms);

// Pauses stalled parties, drops viewers whose session may no longer watch
// (a new host starts paused), ends parties nobody watches, forgets the
// windows of closed connections, and tells the rooms that changed.
void sweep_watch_together(ServerState& state, std::int64_t now_ms);

}  // namespace tw
