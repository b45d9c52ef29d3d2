#pragma once
// Who in a call room may take part in the room's activities right now. A
// voice session can outlive what allowed it (the connection closing or
// falling behind, the relay credentials running out, the member losing the
// room), so every activity asks this before it counts or answers a session.

#include <cstdint>
#include <string_view>

#include "server/state.hpp"

namespace tw {

// The connection is live and has declared `declared`, and holds a joined,
// unexpired session with that id in that room whose member may still use
// the community and connect to the room.
bool call_session_active(const ServerState& state, const Id16& connection_id, std::string_view room_id,
                         std::string_view session_id, std::int64_t now_ms, bool ClientCapabilities::*declared);

}  // namespace tw
