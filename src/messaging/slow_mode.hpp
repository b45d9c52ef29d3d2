#pragma once
// A room's slow mode: how long a member must still wait before their next
// message in it. Only messages count and only messages wait.

#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"
#include "community/document.hpp"
#include "messaging/room_membership.hpp"

namespace tw {

// The longest wait a room may set, in seconds (six hours).
inline constexpr std::uint64_t kMaxSlowModeSeconds = 21'600;

// The wait in milliseconds before `sender_id` may post in `room`; 0 when
// they may post now. A temporary room follows its parent's setting, but
// only messages in the room itself count. `events` holds at least the
// sender's latest message in the room.
std::uint64_t slow_mode_wait_ms(StateRef document, const Json& room, const RoomEvents& events,
                                std::string_view sender_id, SystemTime now);

}  // namespace tw
