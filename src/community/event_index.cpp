/*
 * Finds the events of a community's event list by id, by room and by sequence without scanning the
 * list. Ids written as lowercase UUIDs live in an open-addressing hash table and other ids in a
 * text map; each room keeps a sorted list of sequences plus maps of its joins, commits, deletes
 * and latest messages. What is stored is slots, not events, so the queries at the end need the
 * same list the index was built from. Events are to be indexed in list order, because later ones
 * replace earlier ones under the same key and a commit settles the joins seen before it.
 */
#include "community/event_index.hpp"

#include <algorithm>
#include <cstdint>

#include "community/domain.hpp"

namespace tw {

namespace {

// The 16 bytes of an id in the canonical lowercase form; none for any other
// text, so that every id maps to one key and back.
std::optional<Id16> uuid_key(std::string_view id) {
    // Upper-case digits are refused below as well: folding them would give two different texts one
    // key, and such ids go to the text map instead.
    if (id.size() != 36) return std::nullopt;
    Id16 key{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
            continue;
        }
        unsigned value;
        if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') value = static_cast<unsigned>(c - 'a' + 10);
        else return std::nullopt;
        // The high half of each byte comes first: for "1f", the 1 stores 0x10 and the f then makes
        // it 0x1f.
        key[nibble / 2] = static_cast<std::uint8_t>(key[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return key;
}

}  // namespace

// The mask stands in for a modulo, so the table size must be a power of two and not zero; callers
// deal with the empty table first.
std::size_t EventIds::home(const Id16& key) const { return KeyedId16Hash{}(key) & (table_.size() - 1); }

// Every entry is placed anew because its home depends on the table size. The number of ids stays
// the same, so `used_` is left alone.
void EventIds::grow(std::size_t capacity) {
    std::vector<Entry> old = std::move(table_);
    table_.assign(capacity, Entry{});
    for (const Entry& entry : old)
        if (entry.slot != kFree) place(entry.key, entry.slot);
}

// Linear probing from the home entry, wrapping at the end. It stops only at a free entry or the
// same key, so the table must have room beforehand; counting a new key is left to `assign`.
void EventIds::place(const Id16& key, std::uint64_t slot) {
    for (std::size_t i = home(key);; i = (i + 1) & (table_.size() - 1)) {
        Entry& entry = table_[i];
        if (entry.slot == kFree) {
            entry = Entry{key, slot};
            return;
        }
        if (entry.key == key) {
            entry.slot = slot;
            return;
        }
    }
}

void EventIds::reserve(std::size_t count) {
    // 16 entries take 14 ids, so a count of 15 gives 32. The table is never made smaller.
    std::size_t capacity = 16;
    // At most seven eighths full.
    while (capacity * 7 / 8 < count) capacity *= 2;
    if (capacity > table_.size()) grow(capacity);
}

void EventIds::assign(std::string_view id, std::size_t slot) {
    const auto key = uuid_key(id);
    if (!key) {
        others_.insert_or_assign(std::string(id), slot);
        return;
    }
    // Only a new key can fill the table further, so an id seen again just gets its new slot.
    if (!find_key(*key)) {
        // An empty table has a limit of 0 and grows to 16 on the first id; with 14 ids in 16
        // entries, the 15th doubles it.
        if (used_ + 1 > table_.size() * 7 / 8) grow(std::max<std::size_t>(16, table_.size() * 2));
        ++used_;
    }
    place(*key, slot);
}

std::optional<std::uint64_t> EventIds::find_key(const Id16& key) const {
    // Without this the mask would wrap round to the largest value and the probe would read outside
    // the table.
    if (table_.empty()) return std::nullopt;
    for (std::size_t i = home(key);; i = (i + 1) & (table_.size() - 1)) {
        const Entry& entry = table_[i];
        if (entry.slot == kFree) return std::nullopt;
        if (entry.key == key) return entry.slot;
    }
}

std::optional<std::size_t> EventIds::find(std::string_view id) const {
    const auto key = uuid_key(id);
    if (!key) {
        const auto it = others_.find(id);
        if (it == others_.end()) return std::nullopt;
        return it->second;
    }
    const auto slot = find_key(*key);
    if (!slot) return std::nullopt;
    return static_cast<std::size_t>(*slot);
}

bool operator==(const EventIds& a, const EventIds& b) {
    // Keys are unique within a table, so with equal counts it is enough to look up one side's
    // entries in the other. Tables of different capacity or insertion order can thus be equal.
    if (a.used_ != b.used_ || a.others_ != b.others_) return false;
    return std::all_of(a.table_.begin(), a.table_.end(), [&](const EventIds::Entry& entry) {
        return entry.slot == EventIds::kFree || b.find_key(entry.key) == entry.slot;
    });
}

// Removes the id only while it still stands for `slot`; an id since assigned to another slot is
// kept.
void EventIds::erase(std::string_view id, std::size_t slot) {
    const auto key = uuid_key(id);
    if (!key) {
        const auto it = others_.find(id);
        if (it != others_.end() && it->second == slot) others_.erase(it);
        return;
    }
    if (table_.empty()) return;
    const std::size_t mask = table_.size() - 1;
    std::size_t i = home(*key);
    for (;; i = (i + 1) & mask) {
        if (table_[i].slot == kFree) return;
        if (table_[i].key == *key) break;
    }
    if (table_[i].slot != slot) return;
    // Backward shift: the entries after the gap that may move into it do,
    // so that no lookup stops early at a free entry.
    for (std::size_t next = (i + 1) & mask;; next = (next + 1) & mask) {
        if (table_[next].slot == kFree) break;
        // With i = 3 and next = 5, an entry whose home is 2 moves (3 >= 2), while one whose home
        // is 4 stays (1 < 2), since at 3 it would lie before its home and not be found. The mask
        // keeps the distances right across the end of the table.
        const std::size_t wanted = home(table_[next].key);
        // Moves when its home lies cyclically outside (i, next].
        if (((next - wanted) & mask) >= ((next - i) & mask)) {
            table_[i] = table_[next];
            i = next;
        }
    }
    // By now `i` is the last gap left by the shifts, not necessarily where the id was.
    table_[i] = Entry{};
    --used_;
}

void SequenceSlots::insert_or_assign(std::uint64_t sequence, std::size_t slot) {
    // Sequences arriving in ascending order are appended without a search; one out of order is
    // inserted in its sorted place, which the binary searches rely on.
    if (pairs_.empty() || pairs_.back().first < sequence) {
        pairs_.emplace_back(sequence, slot);
        return;
    }
    const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), sequence,
                                     [](const value_type& pair, std::uint64_t s) { return pair.first < s; });
    if (it != pairs_.end() && it->first == sequence) it->second = slot;
    else pairs_.insert(it, value_type(sequence, slot));
}

std::size_t SequenceSlots::at(std::uint64_t sequence) const {
    const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), sequence,
                                     [](const value_type& pair, std::uint64_t s) { return pair.first < s; });
    // SIZE_MAX means the sequence is absent.
    return it != pairs_.end() && it->first == sequence ? it->second : SIZE_MAX;
}

SequenceSlots::const_iterator SequenceSlots::upper_bound(std::uint64_t sequence) const {
    return std::upper_bound(pairs_.begin(), pairs_.end(), sequence,
                            [](std::uint64_t s, const value_type& pair) { return s < pair.first; });
}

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
    // `index_event` leaves the version alone, so it is recorded here once the whole list is in.
    index.version = document.events.version();
    return index;
}

namespace {

// The event's room, added when new, with the event placed in it.
RoomEventIndex& place_event(EventIndex& index, std::string_view id, std::string_view room_id,
                            std::optional<std::uint64_t> sequence, std::size_t position) {
    index.ids.assign(id, position);
    auto room_it = index.rooms.find(room_id);
    if (room_it == index.rooms.end()) {
        room_it = index.rooms.try_emplace(std::string(room_id)).first;
        room_it->second.room_id = std::string(room_id);
    }
    RoomEventIndex& room = room_it->second;
    // Events without a usable sequence share the key 0, where the last one wins; `positions` still
    // gets each of them, which `unindex_whole_rooms` counts on.
    room.sequences.insert_or_assign(sequence.value_or(0), position);
    room.positions.push_back(position);
    return room;
}

void note_message_sender(RoomEventIndex& room, std::string_view sender, std::size_t position) {
    // Most messages come from a sender the room already knows.
    if (auto known = room.messages.find(sender); known != room.messages.end()) known->second = position;
    else room.messages.emplace(std::string(sender), position);
}

}  // namespace

// Takes the place of `index_event` for a message whose fields are already read, so a change to how
// messages are indexed concerns both.
void index_message(EventIndex& index, const JsonList& events, std::size_t position, const MessageFacts& message) {
    RoomEventIndex& room = place_event(index, message.id, message.room_id, message.sequence, position);
    index_room_message(room.activity, events, message);
    note_message_sender(room, message.sender_id, position);
}

void index_event(EventIndex& index, const JsonList& events, std::size_t position, const Json& event) {
    const std::string_view room_id = str_field(event, "roomId");
    RoomEventIndex& room =
        place_event(index, str_field(event, "id"), room_id, unsigned_integer(field(event, "sequence")), position);
    // Runs after `place_event`, so `index.ids` already holds this event.
    index_room_activity(room.activity, room_id, index.ids, events, position, event);

    const Json& kind_value = field(event, "kind");
    if (!kind_value.is_string()) return;
    const auto& kind = kind_value.get_ref<const std::string&>();
    if (kind == "init") {
        if (!room.first_init) room.first_init = position;
    } else if (kind == "join") {
        const Json& device = field(event, "senderDeviceId");
        // A join is known by its device when that is text, otherwise by its sender; a commit's
        // "targetId" is matched against this key.
        const std::string join_key(str_field(event, device.is_string() ? "senderDeviceId" : "senderId"));
        room.joins.insert_or_assign(join_key, position);
        // A join whose key already has a commit is recorded but does not become pending.
        if (room.commits.contains(join_key)) return;
        room.pending_joins[std::string(str_field(event, "senderId"))].insert_or_assign(join_key, position);
    } else if (kind == "commit") {
        const std::string target(str_field(event, "targetId"));
        room.commits.insert_or_assign(target, position);
        // The commit names the join key but not the sender it is grouped under, so every group is
        // searched, and groups left empty are dropped.
        for (auto it = room.pending_joins.begin(); it != room.pending_joins.end();) {
            it->second.erase(target);
            it = it->second.empty() ? room.pending_joins.erase(it) : std::next(it);
        }
    } else if (kind == "action") {
        const Json& action = field(event, "action");
        if (str_field(action, "type") == "delete")
            room.deletes.insert_or_assign(std::string(str_field(action, "targetId")), position);
    } else if (kind == "message") {
        note_message_sender(room, str_field(event, "senderId"), position);
    }
}

// Works only when `removed` covers each touched room completely; otherwise it returns false with
// the index unchanged, as all checks come before the first erase. The slots must still hold their
// events, whose ids and rooms are read here.
bool unindex_whole_rooms(EventIndex& index, const JsonList& events, std::span<const std::size_t> removed) {
    TextMap<std::vector<std::size_t>> by_room;
    for (const std::size_t slot : removed) {
        const Json* event = events.at_slot(slot);
        if (event == nullptr) return false;
        by_room[std::string(str_field(*event, "roomId"))].push_back(slot);
    }
    for (const auto& [room_id, slots] : by_room) {
        const RoomEventIndex* room = index.room(room_id);
        // Only the counts are compared, so `removed` must not list a slot twice: a room with 3
        // events and 2 removed slots is refused.
        if (room == nullptr || room->positions.size() != slots.size()) return false;
    }
    for (const auto& [room_id, slots] : by_room) {
        // A later event with the same id keeps its entry.
        for (const std::size_t slot : slots) index.ids.erase(str_field(*events.at_slot(slot), "id"), slot);
        index.rooms.erase(index.rooms.find(room_id));
    }
    return true;
}

const Json* event_by_id(const EventIndex& index, const JsonList& events, std::string_view id) {
    const auto slot = index.ids.find(id);
    return slot ? element_at(events, *slot) : nullptr;
}

std::vector<std::shared_ptr<const Json>> room_events_after(const EventIndex& index, const JsonList& events,
                                                           std::string_view room_id, std::uint64_t after) {
    std::vector<std::shared_ptr<const Json>> page;
    const RoomEventIndex* room = index.room(room_id);
    if (room == nullptr) return page;
    // Starts strictly after `after`: with sequences 4, 5 and 7, 5 gives 7 first. Events filed
    // under 0 are therefore never returned.
    for (auto it = room->sequences.upper_bound(after);
         it != room->sequences.end() && page.size() < kHistoryPageSize; ++it) {
        auto event = events.share_slot(it->second);
        // A slot without an event yields a null JSON value, so callers get no null pointers.
        page.push_back(event != nullptr ? std::move(event) : std::make_shared<const Json>());
    }
    return page;
}

// One commit per target, the last indexed, in the order of the `commits` map rather than by
// sequence. The pointers borrow from `events`.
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
