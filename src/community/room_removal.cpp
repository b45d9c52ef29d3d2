#include "community/room_removal.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "community/domain.hpp"
#include "community/event_index.hpp"

namespace tw {

namespace {

bool names_room(const Json& element, const char* key, const RoomIdSet& room_ids) {
    return room_ids.contains(str_field(element, key));
}

void remove_from(Json& state, const char* collection, const char* key, const RoomIdSet& room_ids) {
    auto it = state.find(collection);
    if (it == state.end() || !it->is_array()) return;
    auto& items = it->get_ref<Json::array_t&>();
    std::erase_if(items, [&](const Json& element) { return names_room(element, key, room_ids); });
}

}  // namespace

void remove_room_events(CommunityDocument& document, const RoomIdSet& room_ids) {
    std::vector<std::size_t> slots;
    const EventIndex* index = document.index.get();
    if (index != nullptr && index->version == document.events.version()) {
        for (const auto& room_id : room_ids)
            if (const RoomEventIndex* room = index->room(room_id))
                slots.insert(slots.end(), room->positions.begin(), room->positions.end());
    } else {
        for (auto it = document.events.begin(); it != document.events.end(); ++it)
            if (names_room(*it, "roomId", room_ids)) slots.push_back(it.slot());
    }
    std::sort(slots.begin(), slots.end());
    document.events.remove_slots(slots);
}

void remove_rooms_and_dependents(CommunityDocument& document, const RoomIdSet& room_ids) {
    if (room_ids.empty() || !document.state.is_object()) return;
    document.lists.erase_items_if(LongList::rooms, [&](const Json& room) { return names_room(room, "id", room_ids); });
    remove_room_events(document, room_ids);
    remove_from(document.state, "scheduledEvents", "roomId", room_ids);
    // Upload records are kept, keyed by upload id; their chunks are cleaned
    // up by the file handling.
    // A record marked already is left as it is, and shared.
    const auto orphans = [&](const Json& record) {
        const Json& orphaned = field(record, "orphaned");
        return record.is_object() && names_room(record, "room", room_ids) &&
               !(orphaned.is_boolean() && orphaned.get<bool>());
    };
    const auto mark = [](Json& record) { record["orphaned"] = true; };
    if (document.lists.is_object(LongList::files))
        document.lists.edit_entries_if(LongList::files, orphans, mark);
    else if (document.lists.is_array(LongList::files))
        document.lists.edit_items_if(LongList::files, orphans, mark);
}

Result<void> delete_rooms(CommunityDocument& document, const RoomIdSet& room_ids) {
    if (room_ids.empty()) return {};
    if (!document.state.is_object()) return fail("Invalid community state");
    const auto revision = unsigned_integer(field(document.state, "channelLayoutRevision")).value_or(0);
    if (revision == std::numeric_limits<std::uint64_t>::max()) return fail("Channel layout revision limit reached");
    document.state["channelLayoutRevision"] = revision + 1;
    remove_rooms_and_dependents(document, room_ids);
    return {};
}

}  // namespace tw
