/*
 * Resolves a voice room's capacity from the JSON of the room or its parent.
 */
#include "community/voice_rooms.hpp"

#include <algorithm>

#include "community/domain.hpp"

namespace tw {

std::uint64_t voice_user_limit(StateRef document_state, const Json& room) {
    const Json* source = &room;
    // A parent id that finds no room leaves the room's own limit in force.
    if (const Json& parent_id = field(room, "temporaryParentId"); parent_id.is_string())
        if (const Room* parent = find_room(document_state, text_of(parent_id))) source = parent;
    const auto limit = unsigned_integer(field(*source, "userLimit"));
    if (!limit || *limit == 0) return kMeshVoiceRoomPlaces;
    return std::min(*limit, kLargestVoiceRoomPlaces);
}

}  // namespace tw
