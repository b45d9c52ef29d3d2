#include "community/voice_rooms.hpp"

#include <algorithm>

namespace tw {

std::uint64_t voice_user_limit(const Json& document_state, const Json& room) {
    const Json* source = &room;
    if (const Json& parent_id = field(room, "temporaryParentId"); parent_id.is_string()) {
        const auto rooms = array_field(document_state, "rooms");
        const auto parent = std::find_if(rooms.begin(), rooms.end(),
                                         [&](const Json& r) { return is_text(field(r, "id"), text_of(parent_id)); });
        if (parent != rooms.end()) source = &*parent;
    }
    const auto limit = unsigned_integer(field(*source, "userLimit"));
    if (!limit || *limit == 0) return kMeshVoiceRoomPlaces;
    return std::min(*limit, kLargestVoiceRoomPlaces);
}

}  // namespace tw
