#include "community/event_index.hpp"

#include "community/domain.hpp"

namespace tw {

namespace {

const Json* element_at(const JsonList& events, std::size_t position) { return events.at_slot(position); }

}  // namespace

const RoomEventIndex* EventIndex::room(std::string_view room_id) const {
    auto it = rooms.find(room_id);
    return it == rooms.end() ? nullptr : &it->second;
}

EventIndex build_event_index(const CommunityDocument& document) {
    EventIndex index;
    index.ids.reserve(document.events.size());
    for (auto it = document.events.begin(); it != document.events.end(); ++it) index_event(index, document.events, it.slot(), *it);
    index.version = document.events.version();
    return index;
}

void index_event(EventIndex& index, const JsonList& events, std::size_t position, const Json& event) {
    index.ids.insert_or_assign(std::string(str_field(event, "id")), position);
    const std::string_view room_id = str_field(event, "roomId");
    auto room_it = index.rooms.find(room_id);
    if (room_it == index.rooms.end()) {
        room_it = index.rooms.try_emplace(std::string(room_id)).first;
        room_it->second.room_id = std::string(room_id);
    }
    RoomEventIndex& room = room_it->second;
    room.sequences.insert_or_assign(unsigned_integer(field(event, "sequence")).value_or(0), position);
    room.positions.push_back(position);
    index_room_activity(room.activity, room_id, index.ids, events, position, event);

    const Json& kind_value = field(event, "kind");
    if (!kind_value.is_string()) return;
    const auto& kind = kind_value.get_ref<const std::string&>();
    if (kind == "init") {
        if (!room.first_init) room.first_init = position;
    } else if (kind == "join") {
        const Json& device = field(event, "senderDeviceId");
        const std::string join_key(str_field(event, device.is_string() ? "senderDeviceId" : "senderId"));
        room.joins.insert_or_assign(join_key, position);
        if (room.commits.contains(join_key)) return;
        room.pending_joins[std::string(str_field(event, "senderId"))].insert_or_assign(join_key, position);
    } else if (kind == "commit") {
        const std::string target(str_field(event, "targetId"));
        room.commits.insert_or_assign(target, position);
        for (auto it = room.pending_joins.begin(); it != room.pending_joins.end();) {
            it->second.erase(target);
            it = it->second.empty() ? room.pending_joins.erase(it) : std::next(it);
        }
    } else if (kind == "action") {
        const Json& action = field(event, "action");
        if (str_field(action, "type") == "delete")
            room.deletes.insert_or_assign(std::string(str_field(action, "targetId")), position);
    } else if (kind == "message") {
        room.messages.insert_or_assign(std::string(str_field(event, "senderId")), position);
    }
}

bool unindex_whole_rooms(EventIndex& index, const JsonList& events, std::span<const std::size_t> removed) {
    TextMap<std::vector<std::size_t>> by_room;
    for (const std::size_t slot : removed) {
        const Json* event = events.at_slot(slot);
        if (event == nullptr) return false;
        by_room[std::string(str_field(*event, "roomId"))].push_back(slot);
    }
    for (const auto& [room_id, slots] : by_room) {
        const RoomEventIndex* room = index.room(room_id);
        if (room == nullptr || room->positions.size() != slots.size()) return false;
    }
    for (const auto& [room_id, slots] : by_room) {
        for (const std::size_t slot : slots) {
            const auto id = index.ids.find(str_field(*events.at_slot(slot), "id"));
            // A later event with the same id keeps its entry.
            if (id != index.ids.end() && id->second == slot) index.ids.erase(id);
        }
        index.rooms.erase(index.rooms.find(room_id));
    }
    return true;
}

const Json* event_by_id(const EventIndex& index, const JsonList& events, std::string_view id) {
    auto it = index.ids.find(id);
    return it == index.ids.end() ? nullptr : element_at(events, it->second);
}

std::vector<std::shared_ptr<const Json>> room_events_after(const EventIndex& index, const JsonList& events,
                                                           std::string_view room_id, std::uint64_t after) {
    std::vector<std::shared_ptr<const Json>> page;
    const RoomEventIndex* room = index.room(room_id);
    if (room == nullptr) return page;
    for (auto it = room->sequences.upper_bound(after);
         it != room->sequences.end() && page.size() < kHistoryPageSize; ++it) {
        auto event = events.share_slot(it->second);
        page.push_back(event != nullptr ? std::move(event) : std::make_shared<const Json>());
    }
    return page;
}

std::vector<const Json*> room_commit_events(const EventIndex& index, const JsonList& events,
                                            std::string_view room_id) {
    std::vector<const Json*> commits;
    const RoomEventIndex* room = index.room(room_id);
    if (room == nullptr) return commits;
    commits.reserve(room->commits.size());
    for (const auto& [target, position] : room->commits) commits.push_back(element_at(events, position));
    return commits;
}

}  // namespace tw
