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
//   VoiceCall, voice_join ... voice_sfu_candidate   the eight voice messages
//
// Everything runs under the `server_state` lock, held by the caller, and
// never waits, but for the voice handlers, which may let it go (see
// VoiceCall).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// The user may be in the call of that room: community access, a "call" room
// with that id, and "connect" there.
bool may_connect_voice(const Store& store, std::string_view user_id, std::string_view room_id);

// Ends the connection's session, if any, and forgets its preparation window.
void end_voice_session(ServerState& state, const Id16& connection_id, std::int64_t now_ms);
// The same without telling anyone; true when a session ended: the caller
// broadcasts.
bool remove_voice_session(ServerState& state, const Id16& connection_id);

// Ends the user's stale sessions and those of this device on other
// connections; true when the user still holds a session (another device).
bool replace_device_voice_sessions(ServerState& state, std::string_view user_id, std::string_view device_id,
                                   std::int64_t now_ms);

// Ends every session that may not continue at `now_ms`. It looks at the
// sessions something happened to since its last look (see VoiceSweep), and
// at all of them after a change of what rights are judged by.
void sweep_voice_sessions(ServerState& state, std::int64_t now_ms);
// A session made, or changed in what the sweep judges (its relay access's
// end, its disconnection): the next sweep looks at it.
void note_voice_session(ServerState& state, const Id16& connection_id);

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

// One voice message of a connection, its entry checks passed: the
// connection is registered, its member has community access, the voice
// sessions are swept, and "sessionId" (and, for every message but
// "voiceLeave", "roomId" with the right to connect there) is read.
struct VoiceCall {
    std::shared_ptr<ServerContext> context;
    // The `server_state` lock. A handler may let it go while the relay or
    // the SFU answers, and then no longer uses state().
    std::optional<ServerStateLock::Guard> guard;
    Id16 connection_id;
    const Json& identity;
    const Json& message;
    std::string user_id;
    std::string session_id;
    std::string room_id;
    std::int64_t now_ms = 0;
    const WallClock& clock;

    ServerState& state() { return **guard; }
};

// A voice message's handler. An error is the message's answer; success
// sends nothing.
using VoiceHandler = boost::asio::awaitable<Result<void>> (*)(VoiceCall& call);

inline const Json& message_of(const VoiceCall& call) { return call.message; }

// A row's voice handler: reads the message once into its typed request with
// `Read`, then runs `Handle` (`awaitable<Result<void>> (VoiceCall&, const
// Request&)`) with it; after the voice entry checks.
template <auto Read, auto Handle>
boost::asio::awaitable<Result<void>> read_and_handle_voice(VoiceCall& call) {
    auto request = Read(call.message);
    if (!request) co_return fail(std::move(request.error()));
    co_return co_await Handle(call, *request);
}
template <auto Read, auto Handle>
inline constexpr VoiceHandler reads_voice = read_and_handle_voice<Read, Handle>;

// What the voice messages read beyond the session and the room. A field
// checked first is refused by its reader; one checked after the session or
// the sender's key carries its refusal.
struct VoiceLeaveRequest {};
// "voiceJoin" and "voicePrepare": "requestId", a UUID text, checked first.
struct VoiceJoinRequest {
    std::string request_id;
    // Both are raised only by a true.
    bool sfu_e2ee = false;
    bool trickle_ice = false;
};
struct VoicePrepareRequest {
    std::string request_id;
};
// "voiceStatus": "muted", then "deafened", each a boolean.
struct VoiceStatusRequest {
    bool muted = false;
    bool deafened = false;
};
// "voiceSignal" and "voiceKey". The sender's key ("publicKey") is checked
// first, against the session's; then the payload, the signature and, for a
// signal, "targetSessionId" (a UUID text). "targetId" is passed on as given.
struct VoiceSignalRequest {
    Json public_key;
    Result<std::string> payload;
    Result<std::string> signature;
    Result<std::string> target_session_id;
    Json target_id;
};
// "voiceSfuOffer": "sdp", non-empty text of at most 200,000 bytes.
struct SfuOfferRequest {
    std::string sdp;
};
// "voiceSfuCandidate": "candidate", non-empty text of at most 2,048 bytes,
// and "sdpMid", null or text of at most 64.
struct SfuCandidateRequest {
    std::string candidate;
    Json sdp_mid;
};
Result<VoiceLeaveRequest> read_voice_leave(const Json& message);
Result<VoiceJoinRequest> read_voice_join(const Json& message);
Result<VoicePrepareRequest> read_voice_prepare(const Json& message);
Result<VoiceStatusRequest> read_voice_status(const Json& message);
Result<VoiceSignalRequest> read_voice_signal(const Json& message);
Result<VoiceSignalRequest> read_voice_key(const Json& message);
Result<SfuOfferRequest> read_sfu_offer(const Json& message);
Result<SfuCandidateRequest> read_sfu_candidate(const Json& message);

boost::asio::awaitable<Result<void>> voice_join(VoiceCall& call, const VoiceJoinRequest& request);
boost::asio::awaitable<Result<void>> voice_prepare(VoiceCall& call, const VoicePrepareRequest& request);
boost::asio::awaitable<Result<void>> voice_leave(VoiceCall& call, const VoiceLeaveRequest& request);
boost::asio::awaitable<Result<void>> voice_status(VoiceCall& call, const VoiceStatusRequest& request);
// A signed opaque payload relayed with the sender's device added: to one
// peer of a mesh call, or as the SFU key to every peer of an SFU call.
boost::asio::awaitable<Result<void>> voice_signal(VoiceCall& call, const VoiceSignalRequest& request);
boost::asio::awaitable<Result<void>> voice_key(VoiceCall& call, const VoiceSignalRequest& request);
boost::asio::awaitable<Result<void>> voice_sfu_offer(VoiceCall& call, const SfuOfferRequest& request);
boost::asio::awaitable<Result<void>> voice_sfu_candidate(VoiceCall& call, const SfuCandidateRequest& request);

}  // namespace tw
