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
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "community/document.hpp"
#include "community/room_activity.hpp"

namespace tw {

inline constexpr std::size_t kHistoryPageSize = 100;

// Event ids to slots, compactly: an id in the canonical lowercase UUID form
// is kept as its 16 bytes in an open-addressed table (about 32 bytes an
// event), any other id as text.
class EventIds {
public:
    void reserve(std::size_t count);
    // Names `slot` by `id`, replacing what it named before.
    void assign(std::string_view id, std::size_t slot);
    std::optional<std::size_t> find(std::string_view id) const;
    // Forgets `id` while it names `slot`: a later event with the same id
    // keeps its entry.
    void erase(std::string_view id, std::size_t slot);
    std::size_t size() const { return used_ + others_.size(); }

    // The same ids naming the same slots.
    friend bool operator==(const EventIds& a, const EventIds& b);

private:
    static constexpr std::uint64_t kFree = ~std::uint64_t{0};
    struct Entry {
        Id16 key{};
        std::uint64_t slot = kFree;
    };
    std::size_t home(const Id16& key) const;
    std::optional<std::uint64_t> find_key(const Id16& key) const;
    void grow(std::size_t capacity);
    void place(const Id16& key, std::uint64_t slot);

    std::vector<Entry> table_;
    std::size_t used_ = 0;
    TextMap<std::size_t> others_;
};

// A room's events by sequence, sorted: (sequence, slot) pairs. Sequences
// arrive in ascending order almost always, so adding one is an append.
class SequenceSlots {
public:
    using value_type = std::pair<std::uint64_t, std::size_t>;
    using const_iterator = std::vector<value_type>::const_iterator;
    using const_reverse_iterator = std::vector<value_type>::const_reverse_iterator;

    void insert_or_assign(std::uint64_t sequence, std::size_t slot);
    const_iterator upper_bound(std::uint64_t sequence) const;
    // The slot of `sequence`; SIZE_MAX when the room has none.
    std::size_t at(std::uint64_t sequence) const;
    const_iterator begin() const { return pairs_.begin(); }
    const_iterator end() const { return pairs_.end(); }
    const_reverse_iterator rbegin() const { return pairs_.rbegin(); }
    bool empty() const { return pairs_.empty(); }
    std::size_t size() const { return pairs_.size(); }

    friend bool operator==(const SequenceSlots&, const SequenceSlots&) = default;

private:
    std::vector<value_type> pairs_;
};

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
    SequenceSlots sequences;
    // Every event of the room in document order, for the walks that must see
    // them all (duplicate or missing sequences included) without scanning
    // the other rooms' events.
    std::vector<std::size_t> positions;
    // What the members' activity summaries count.
    RoomActivityIndex activity;
};

struct EventIndex {
    EventIds ids;
    TextMap<RoomEventIndex> rooms;
    // The version of the events list described (JsonList::version).
    std::uint64_t version = 0;

    const RoomEventIndex* room(std::string_view room_id) const;
};

EventIndex build_event_index(const CommunityDocument& document);
// Adds the event appended at slot `position`; the version is the caller's.
// `events` holds the events indexed before it.
void index_event(EventIndex& index, const JsonList& events, std::size_t position, const Json& event);
// The same for a message whose facts were taken out beforehand (see
// message_facts): the index comes out as index_event makes it.
void index_message(EventIndex& index, const JsonList& events, std::size_t position, const MessageFacts& message);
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
