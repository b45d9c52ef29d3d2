#include "store/rows.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "store/sealed.hpp"

namespace tw {

const char* const kStoreSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS state (id INTEGER PRIMARY KEY CHECK(id=1), payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
    "room TEXT NOT NULL, sequence INTEGER NOT NULL, payload BLOB NOT NULL, UNIQUE(room,sequence));"
    "CREATE TABLE IF NOT EXISTS audit (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, payload BLOB NOT NULL);";

namespace {

constexpr std::string_view kInsertEvent = "INSERT INTO events(id,room,sequence,payload) VALUES (?1,?2,?3,?4)";

constexpr std::string_view kDeleteEvent = "DELETE FROM events WHERE id=?1";

constexpr std::string_view kMarkRoomRemoved = "UPDATE events SET room=?2||ordinal WHERE room=?1";

constexpr std::string_view kInsertAudit = "INSERT INTO audit(payload) VALUES (?1)";

constexpr std::string_view kDropOldestAudit =
    "DELETE FROM audit WHERE ordinal IN (SELECT ordinal FROM audit ORDER BY ordinal LIMIT ?1)";

constexpr std::string_view kDropAllAudit = "DELETE FROM audit";

// The key under which a stored event is matched with a changed copy.
std::string_view event_key(const Json& event) { return str_field(event, "id"); }

Result<void> run_with_blob(sql::Connection& connection, std::string_view sql, const Bytes& payload) {
    auto statement = connection.prepare(sql);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_blob(1, payload); !bound) return bound;
    return statement->run();
}

Result<void> delete_event_row(sql::Connection& connection, std::string_view id) {
    auto statement = connection.prepare(kDeleteEvent);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_text(1, id); !bound) return bound;
    return statement->run();
}

// Removed events go, added ones are written, kept ones must be unchanged.
Result<void> persist_events(sql::Connection& connection, std::span<const std::uint8_t> key, const JsonList& stored,
                            const JsonList& next) {
    TextMap<const Json*> by_key;
    by_key.reserve(stored.size());
    for (const auto& event : stored) by_key.insert_or_assign(std::string(event_key(event)), &event);
    std::unordered_set<std::string_view, KeyedStringHash, StringKeyEqual> next_keys;
    next_keys.reserve(next.size());
    for (const auto& event : next) next_keys.insert(event_key(event));

    for (const auto& [id, event] : by_key) {
        if (next_keys.contains(id)) continue;
        if (auto deleted = delete_event_row(connection, id); !deleted) return deleted;
    }
    for (const auto& event : next) {
        auto it = by_key.find(event_key(event));
        if (it == by_key.end()) {
            if (auto inserted = insert_event_row(connection, key, event); !inserted) return inserted;
        } else if (!json_same_or_equal(*it->second, event)) {
            return fail("Stored envelopes are immutable");
        }
    }
    return {};
}

Result<void> rewrite_audit(sql::Connection& connection, std::span<const std::uint8_t> key, const JsonList& next) {
    auto statement = connection.prepare(kDropAllAudit);
    if (!statement) return fail(std::move(statement.error()));
    if (auto cleared = statement->run(); !cleared) return cleared;
    for (const auto& entry : next)
        if (auto inserted = insert_audit_row(connection, key, entry); !inserted) return inserted;
    return {};
}

// The common change of the events: rooms removed, events appended. Only the
// rows of the slots that changed are written; a room that loses all its
// events is marked removed as a whole. `index` describes `stored`.
Result<void> persist_slot_change(sql::Connection& connection, std::span<const std::uint8_t> key,
                                 const EventIndex& index, const JsonList& stored, const JsonList& next,
                                 const JsonList::SlotChange& change) {
    TextMap<std::vector<std::size_t>> removed_by_room;
    for (const std::size_t slot : change.removed)
        removed_by_room[std::string(str_field(*stored.at_slot(slot), "roomId"))].push_back(slot);
    for (const auto& [room_id, slots] : removed_by_room) {
        const RoomEventIndex* room = index.room(room_id);
        if (room != nullptr && room->positions.size() == slots.size()) {
            if (auto marked = mark_room_removed(connection, room_id); !marked) return marked;
            continue;
        }
        for (const std::size_t slot : slots)
            if (auto deleted = delete_event_row(connection, event_key(*stored.at_slot(slot))); !deleted)
                return deleted;
    }
    for (std::size_t slot = change.appended_from; slot < next.slot_count(); ++slot)
        if (const Json* event = next.at_slot(slot))
            if (auto inserted = insert_event_row(connection, key, *event); !inserted) return inserted;
    return {};
}

}  // namespace

Result<void> insert_audit_row(sql::Connection& connection, std::span<const std::uint8_t> key, const Json& entry) {
    auto payload = seal_payload(audit_envelope(entry), key);
    if (!payload) return fail(std::move(payload.error()));
    return run_with_blob(connection, kInsertAudit, *payload);
}

Result<void> write_state_row(sql::Connection& connection, std::span<const std::uint8_t> key, const Json& state,
                             std::string_view sql, const StateLists& lists, const StateListTexts& texts,
                             StateRowScratch* scratch) {
    StateRowScratch own;
    StateRowScratch& buffers = scratch != nullptr ? *scratch : own;
    buffers.text.clear();
    state_envelope_append(state, lists, texts, buffers.text);
    auto payload = seal_text_into(buffers.text, key, buffers.sealed);
    if (!payload) return fail(std::move(payload.error()));
    {
        // The payload stays in the buffer until the statement has ended.
        auto statement = connection.prepare(sql);
        if (!statement) return fail(std::move(statement.error()));
        if (auto bound = statement->bind_blob_in_place(1, *payload); !bound) return bound;
        if (auto written = statement->run(); !written) return written;
    }
    // A state that shrank a long way gives back what its buffers held for
    // the larger one.
    if (buffers.sealed.size() > 4 * payload->size()) buffers = StateRowScratch();
    // An update that found no row stored nothing: installing the document
    // would report a write that never happened.
    if (connection.changes() != 1) return fail("Community state row missing");
    return {};
}

// The audit log changes at its ends almost always: the oldest entries are
// trimmed and new ones appended. That costs one delete and one insert per
// new entry; anything else rewrites the table.
Result<void> persist_audit(sql::Connection& connection, std::span<const std::uint8_t> key, const JsonList& stored,
                           const JsonList& next) {
    if (stored == next) return {};
    const std::size_t a = stored.size();
    const std::size_t b = next.size();
    // Where the next log's first entry stands in the stored one. A change's
    // log shares its entries with the log it was made from, so the entry is
    // looked for by identity first; only a log put together anew is
    // compared by value.
    const auto position_of = [&stored](const Json& wanted, auto same) {
        std::size_t i = 0;
        for (const auto& entry : stored) {
            if (same(entry, wanted)) return i;
            ++i;
        }
        return i;
    };
    std::size_t k = a;
    if (a > 0 && b > 0) {
        k = position_of(next.front(), [](const Json& x, const Json& y) { return &x == &y; });
        if (k == a) k = position_of(next.front(), [](const Json& x, const Json& y) { return json_strict_equal(x, y); });
    }
    if (b < a - k) return rewrite_audit(connection, key, next);
    auto kept = stored.begin();
    for (std::size_t i = 0; i < k; ++i) ++kept;
    auto candidate = next.begin();
    for (; kept != stored.end(); ++kept, ++candidate)
        if (!json_same_or_equal(*kept, *candidate)) return rewrite_audit(connection, key, next);

    auto statement = connection.prepare(kDropOldestAudit);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_uint64(1, k); !bound) return bound;
    if (auto dropped = statement->run(); !dropped) return dropped;
    for (; candidate != next.end(); ++candidate)
        if (auto inserted = insert_audit_row(connection, key, *candidate); !inserted) return inserted;
    return {};
}

Result<void> mark_room_removed(sql::Connection& connection, std::string_view room_id) {
    auto statement = connection.prepare(kMarkRoomRemoved);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_text(1, room_id); !bound) return bound;
    if (auto bound = statement->bind_text(2, kRemovedRoomMark); !bound) return bound;
    return statement->run();
}

Result<void> persist_rows(Store& store, const CommunityDocument& next) {
    auto& connection = store.connection();
    const auto& stored = store.document();
    if (!next.events.shares_storage(stored.events)) {
        const auto change = slot_change(stored.events, next.events);
        auto written = change ? persist_slot_change(connection, store.key(), store.event_index(), stored.events,
                                                    next.events, *change)
                              : persist_events(connection, store.key(), stored.events, next.events);
        if (!written) return written;
    }
    if (auto written = persist_audit(connection, store.key(), stored.audit, next.audit); !written) return written;
    if (!json_strict_equal(next.state, stored.state) || !(next.lists == stored.lists))
        return write_state_row(connection, store.key(), next.state, kUpdateState, next.lists);
    return {};
}


Result<void> insert_event_row(sql::Connection& connection, std::span<const std::uint8_t> key, const Json& event,
                              std::int64_t* ordinal) {
    const auto sequence = unsigned_integer(field(event, "sequence"));
    if (!sequence) return fail("Invalid sequence");
    auto payload = seal_payload(event_envelope(event), key);
    if (!payload) return fail(std::move(payload.error()));
    const std::string_view id = str_field(event, "id");
    const auto insert = [&]() -> Result<void> {
        auto statement = connection.prepare(kInsertEvent);
        if (!statement) return fail(std::move(statement.error()));
        if (auto bound = statement->bind_text(1, id); !bound) return bound;
        if (auto bound = statement->bind_text(2, str_field(event, "roomId")); !bound) return bound;
        if (auto bound = statement->bind_uint64(3, *sequence); !bound) return bound;
        if (auto bound = statement->bind_blob(4, *payload); !bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
        if (ordinal != nullptr) *ordinal = connection.last_insert_rowid();
        return {};
    };
    auto inserted = insert();
    if (inserted) return inserted;
    // The id may still be held by a row of a removed room awaiting its
    // purge: that row goes now, and the insert is tried again.
    auto purged = purge_marked_row_with_id(connection, id);
    if (!purged) return fail(std::move(purged.error()));
    return *purged ? insert() : inserted;
}

}  // namespace tw
