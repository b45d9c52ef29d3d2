#pragma once
// Scheduled community events: the listings members and the public see.

#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "community/domain.hpp"

namespace tw {

// The events `viewer` may see, in stored order: those without a room and
// those in a room where the viewer holds "viewChannel", cancelled and past
// ones included. Each is a copy without "interestedIds" and with
// "interestedCount" and the viewer's own "interested". Without a viewer, the
// public listing: nothing while a password-protected community keeps its
// events private, else the public events that are not cancelled, without
// "creatorId" and with "roomId" null. Never fails.
Json visible_scheduled_events(const CommunityState& document, std::optional<std::string_view> viewer);

// Whether the viewer may see the room with this id.
using RoomVisibility = std::function<bool(std::string_view room_id)>;

// For a caller that already knows which rooms the viewer may see and builds
// the listing itself (the snapshot, for many viewers at once): whether an
// element of "scheduledEvents" is listed for the viewer, the listed copy
// with the viewer's "interested" given, and that answer.
bool member_sees_event(const Json& event, const RoomVisibility& may_view_room);
Json member_event_view(const Json& event, bool interested);
bool is_interested(const Json& event, std::string_view viewer);

}  // namespace tw
