#pragma once
// The index over the document's room events: slots in "events" (see
// JsonList) by event id, and per room the events by sequence and the latest
// membership and message events. It holds slots, never copies, and describes
// exactly the events of its version.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "community/document.hpp"
#include "community/room_activity.hpp"

namespace tw {

inline constexpr std::size_t kHistoryPageSize = 100;

struct RoomEventIndex {
    std::string room_id;
    // The room's first "init"; set once.
    std::optional<std::size_t> first_init;
    // Join key (the "senderDeviceId", else the "senderId") to the latest join.
    TextMap<std::size_t> joins;
    // "targetId" to the latest commit that targeted it.
    TextMap<std::size_t> commits;
    // Per "senderId", the joins no commit has targeted yet.
    TextMap<std::map<std::string, std::size_t>> pending_joins;
    // Target of a "delete" action to the latest such action.
    TextMap<std::size_t> deletes;
    // "senderId" to the sender's latest message.
    TextMap<std::size_t> messages;
    // "sequence" (0 when not a non-negative integer) to the position.
    std::map<std::uint64_t, std::size_t> sequences;
    // Every event of the room in document order, for the walks that must see
    // them all (duplicate or missing sequences included) without scanning
    // the other rooms' events.
    std::vector<std::size_t> positions;
    // What the members' activity summaries count.
    RoomActivityIndex activity;
};

struct EventIndex {
    TextMap<std::size_t> ids;
    TextMap<RoomEventIndex> rooms;
    // The version of the events list described (JsonList::version).
    std::uint64_t version = 0;

    const RoomEventIndex* room(std::string_view room_id) const;
};

EventIndex build_event_index(const CommunityDocument& document);
// Adds the event appended at slot `position`; the version is the caller's.
// `events` holds the events indexed before it.
void index_event(EventIndex& index, const JsonList& events, std::size_t position, const Json& event);
// Forgets the events in `removed` slots of `events`, the list the index
// describes, when they are every event of their rooms: the rooms go from the
// index in place. False, with the index unchanged, when a room keeps some of
// its events (the index is then to be rebuilt).
bool unindex_whole_rooms(EventIndex& index, const JsonList& events, std::span<const std::size_t> removed);

// Lookups against the document the index describes.
const Json* event_by_id(const EventIndex& index, const JsonList& events, std::string_view id);
// At most kHistoryPageSize events of the room whose sequence is greater
// than `after`, in ascending sequence order, shared with the list (see
// JsonList::share_slot), not copied.
std::vector<std::shared_ptr<const Json>> room_events_after(const EventIndex& index, const JsonList& events,
                                                           std::string_view room_id, std::uint64_t after);
// The room's latest commit per target device, in no defined order.
std::vector<const Json*> room_commit_events(const EventIndex& index, const JsonList& events,
                                            std::string_view room_id);

}  // namespace tw
