#include "messaging/activity.hpp"

#include "community/domain.hpp"

namespace tw {

std::optional<std::string_view> room_init_event_id(const CommunityDocument& document, const EventIndex& index,
                                                   std::string_view room_id) {
    const RoomEventIndex* room = index.room(room_id);
    if (room == nullptr || !room->first_init || *room->first_init >= document.events.size()) return std::nullopt;
    return str_field(document.events[*room->first_init], "id");
}

}  // namespace tw
