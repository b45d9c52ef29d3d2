/*
 * Decides from the current state alone whether a voice session still counts, checking the
 * connection, then its session, then the member's rights, and answering false at the first check
 * that fails.
 */
#include "activities/call_sessions.hpp"

#include "community/roles.hpp"

namespace tw {

bool call_session_active(const ServerState& state, const Id16& connection_id, std::string_view room_id,
                         std::string_view session_id, std::int64_t now_ms, bool ClientCapabilities::*declared) {
    const auto connection = state.realtime.connections.find(connection_id);
    if (connection == state.realtime.connections.end()) return false;
    const ConnectionEntry& entry = connection->second;
    if (!(entry.capabilities.*declared) || entry.sender.queue->closed() || entry.sender.send_failed->load())
        return false;
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (found == state.voice.voice_sessions.end()) return false;
    const VoiceSession& session = found->second;
    if (!session.joined || session.room_id != room_id || session.session_id != session_id) return false;
    // The expiry instant itself already counts as expired: with an expiry of 5000, 4999 passes and
    // 5000 does not. A session without one never runs out here.
    if (session.ice_expires_at && now_ms >= *session.ice_expires_at) return false;
    return has_community_access(state.store, session.user_id) &&
           has_permission(state.store, session.user_id, "connect", room_id);
}

}  // namespace tw
