#pragma once
// Reactions, pins, edits and deletions arrive as "action" envelopes that
// name their target message; messages and edits may carry the plain list of
// whom they mention, so unread and mention counts work without the text.

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "community/roles.hpp"
#include "messaging/room_membership.hpp"

namespace tw {

// The shape of an envelope's "notification"; the first check of an envelope.
Result<void> check_notification(const Json& envelope);

// The first message event of the room whose "id" equals the action's
// "targetId"; null when there is none.
const Json* find_target_message(const RoomEvents& events, const Json& action);
bool is_message_deleted(const RoomEvents& events, const Json& action);

// The target and the sender's rights in the envelope's room for its
// "action".
Result<void> check_action(const ResolvedChannel& room, const RoomEvents& events, const ResolvedMember& sender,
                          const Json& action);

}  // namespace tw
