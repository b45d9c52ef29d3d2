#pragma once
// Who may view a room, known without judging every connection: the index in
// the messaging tables keeps, per room, the connected members who have
// community access and "viewChannel" there. It catches up with the
// connections through their journal (a member's first connection is judged
// for each room the index holds, a member's last one leaves them all) and
// judges a room's set afresh after any change of what rights are judged by
// (roles, overrides, members, bans, access; not a room's name nor a read
// position), at that room's next push.
//
// Public API
//   for_each_room_viewer  every live connection that may view a room
//   room_viewer_senders   the same connections' senders as one shared list

#include <functional>
#include <string_view>

#include "server/state.hpp"

namespace tw {

// Calls `visit(member_id, entry)` once for each live connection whose member
// has community access and may view `room_id`; for none when the room
// resolves to no channel. Under the server-state lock; `visit` must not
// change the connections.
using RoomViewerVisit = std::function<void(std::string_view member_id, const ConnectionEntry& entry)>;
void for_each_room_viewer(ServerState& state, std::string_view room_id, const RoomViewerVisit& visit);

// The senders of the connections for_each_room_viewer visits, in its order,
// as one list that is kept, and handed out again, while the connections and
// the rooms' sets stay as they are: a push to the room then costs the same
// under the lock whatever the number of its viewers, and its recipients are
// walked once the lock is let go. Null or empty when nobody may view it.
// Under the server-state lock.
using RoomSenders = std::shared_ptr<const std::vector<ConnectionSender>>;
RoomSenders room_viewer_senders(ServerState& state, std::string_view room_id);

}  // namespace tw
