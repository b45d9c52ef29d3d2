#pragma once
// Calls: the voice sessions of the connections, the rules by which they
// end, what members are told about them, and the voice messages of the
// realtime connection.
//
// Public API
//   may_connect_voice, voice_session_active       the two questions about a call
//   end_voice_session, replace_device_voice_sessions,
//   sweep_voice_sessions, voice_connection_closed,
//   end_member_voice_sessions                      the ways a session ends
//   broadcast_voice_state, broadcast_voice_presence what members are told
//   handle_voice_command                            the eight voice messages
//
// Everything but handle_voice_command runs under the `server_state` lock,
// held by the caller, and never waits.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/time.hpp"
#include "server/context.hpp"
#include "server/state.hpp"

namespace tw {

// A closed connection's joined session is kept this long for a reconnection.
inline constexpr std::int64_t kVoiceReconnectGraceMs = 74'999;

inline constexpr std::string_view kVoiceReplacedReason = "This device joined the call from a newer connection.";
inline constexpr std::string_view kVoiceAccessEndedReason =
    "Your access to this call ended. Rejoin if relay access expired.";
inline constexpr std::string_view kVoiceServerAccessEndedReason = "Your access to this server ended.";

// The eight voice types of the realtime connection.
bool is_voice_message_type(std::string_view type);

// The user may be in the call of that room: community access, a "call" room
// with that id, and "connect" there.
bool may_connect_voice(const Store& store, std::string_view user_id, std::string_view room_id);

// Ends the connection's session, if any, and forgets its preparation window.
void end_voice_session(ServerState& state, const Id16& connection_id, std::int64_t now_ms);

// Ends the user's stale sessions and those of this device on other
// connections; true when the user still holds a session (another device).
bool replace_device_voice_sessions(ServerState& state, std::string_view user_id, std::string_view device_id,
                                   std::int64_t now_ms);

// Ends every session that may not continue at `now_ms`.
void sweep_voice_sessions(ServerState& state, std::int64_t now_ms);

// The connection is live, declared room games and holds a joined,
// unexpired, still allowed session with that id in that room.
bool voice_session_active(const ServerState& state, const Id16& connection_id, std::string_view room_id,
                          std::string_view session_id, std::int64_t now_ms);

// The closing connection's part: a joined session waits for a reconnection,
// any other ends. Call before or after the connection leaves the table.
void voice_connection_closed(ServerState& state, const Id16& connection_id, std::int64_t now_ms);

// A kicked or banned member's sessions end; their live connections are told.
void end_member_voice_sessions(ServerState& state, std::string_view member_id, std::int64_t now_ms);

// "voiceState" to every joined session, then "voicePresence" to everyone.
// The watch-together sweep and the room-game sweep run first (viewers and
// players whose session ended leave first); every session that watches gets
// its "watchState" and every room game's call its state last.
void broadcast_voice_state(ServerState& state, std::int64_t now_ms);
void broadcast_voice_presence(ServerState& state, std::int64_t now_ms);

// One voice message of a connection. Takes the `server_state` lock itself,
// for short stretches; never holds it across a wait for the relay or the
// SFU. An error is the message's answer; success sends nothing.
boost::asio::awaitable<Result<void>> handle_voice_command(std::shared_ptr<ServerContext> context, Id16 connection_id,
                                                          Json identity, Json message, const WallClock& clock);

}  // namespace tw
