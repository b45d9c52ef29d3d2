#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "community/domain.hpp"
#include "platform/fs.hpp"
#include "store/legacy.hpp"
#include "store/sealed.hpp"

namespace tw {

const char* const kStoreSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS state (id INTEGER PRIMARY KEY CHECK(id=1), payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
    "room TEXT NOT NULL, sequence INTEGER NOT NULL, payload BLOB NOT NULL, UNIQUE(room,sequence));"
    "CREATE TABLE IF NOT EXISTS audit (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, payload BLOB NOT NULL);";

namespace {

std::uint64_t next_state_version() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

constexpr const char* kStoreCacheSize = "PRAGMA cache_size=-32768;";
constexpr std::string_view kInsertEvent = "INSERT INTO events(id,room,sequence,payload) VALUES (?1,?2,?3,?4)";
constexpr std::string_view kDeleteEvent = "DELETE FROM events WHERE id=?1";
// A removed room's rows first only lose their room: the room column takes a
// text no event's room can have (UTF-8 never holds the byte 0xFF) and the
// row's own ordinal, so loading passes them over and a room of the same id
// may use the same sequences again. That rewrites the room's rows and their
// entries in the (room, sequence) index, which lie together; their entries
// in the id index lie all over a large store, so the rows leave the file
// later, a few at a time (`purge_removed_event_rows`).
constexpr std::string_view kRemovedRoomMark = "\xFF";
constexpr std::string_view kMarkRoomRemoved = "UPDATE events SET room=?2||ordinal WHERE room=?1";
constexpr std::string_view kRemovedRows = "SELECT ordinal FROM events WHERE room>=?1 LIMIT ?2";
constexpr std::string_view kDeleteRow = "DELETE FROM events WHERE ordinal=?1";
constexpr std::string_view kDeleteMarkedRowWithId = "DELETE FROM events WHERE id=?1 AND room>=?2";
constexpr std::string_view kInsertAudit = "INSERT INTO audit(payload) VALUES (?1)";
constexpr std::string_view kDropOldestAudit =
    "DELETE FROM audit WHERE ordinal IN (SELECT ordinal FROM audit ORDER BY ordinal LIMIT ?1)";
constexpr std::string_view kDropAllAudit = "DELETE FROM audit";
constexpr std::string_view kUpdateState = "UPDATE state SET payload=?1 WHERE id=1";
constexpr std::string_view kInsertState = "INSERT INTO state VALUES (1,?1)";

// The key under which a stored event is matched with a changed copy.
std::string_view event_key(const Json& event) { return str_field(event, "id"); }

Result<void> run_with_blob(sql::Connection& connection, std::string_view sql, const Bytes& payload) {
    auto statement = connection.prepare(sql);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_blob(1, payload); !bound) return bound;
    return statement->run();
}

Result<void> insert_audit_row(sql::Connection& connection, std::span<const std::uint8_t> key, const Json& entry) {
    auto payload = seal_payload(audit_envelope(entry), key);
    if (!payload) return fail(std::move(payload.error()));
    return run_with_blob(connection, kInsertAudit, *payload);
}

Result<void> write_state_row(sql::Connection& connection, std::span<const std::uint8_t> key, const Json& state,
                             std::string_view sql) {
    auto payload = seal_payload(state_envelope(state), key);
    if (!payload) return fail(std::move(payload.error()));
    if (auto written = run_with_blob(connection, sql, *payload); !written) return written;
    // An update that found no row stored nothing: installing the document
    // would report a write that never happened.
    if (connection.changes() != 1) return fail("Community state row missing");
    return {};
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

// The audit log changes at its ends almost always: the oldest entries are
// trimmed and new ones appended. That costs one delete and one insert per
// new entry; anything else rewrites the table.
Result<void> persist_audit(sql::Connection& connection, std::span<const std::uint8_t> key, const JsonList& stored,
                           const JsonList& next) {
    if (stored == next) return {};
    const std::size_t a = stored.size();
    const std::size_t b = next.size();
    std::size_t k = a;
    if (a > 0 && b > 0) {
        std::size_t i = 0;
        for (const auto& entry : stored) {
            if (json_same_or_equal(entry, next.front())) {
                k = i;
                break;
            }
            ++i;
        }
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

bool is_removed_room_mark(std::string_view room) { return room.starts_with(kRemovedRoomMark); }

Result<void> mark_room_removed(sql::Connection& connection, std::string_view room_id) {
    auto statement = connection.prepare(kMarkRoomRemoved);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_text(1, room_id); !bound) return bound;
    if (auto bound = statement->bind_text(2, kRemovedRoomMark); !bound) return bound;
    return statement->run();
}

Result<std::size_t> purge_marked_rows(sql::Connection& connection, std::size_t limit) {
    std::vector<std::int64_t> ordinals;
    {
        auto statement = connection.prepare(kRemovedRows);
        if (!statement) return fail(std::move(statement.error()));
        if (auto bound = statement->bind_text(1, kRemovedRoomMark); !bound) return fail(std::move(bound.error()));
        const auto capped = std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max());
        if (auto bound = statement->bind_int64(2, static_cast<std::int64_t>(capped)); !bound)
            return fail(std::move(bound.error()));
        for (;;) {
            auto row = statement->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            auto ordinal = statement->column_int64(0);
            if (!ordinal) return fail(std::move(ordinal.error()));
            ordinals.push_back(*ordinal);
        }
    }
    if (ordinals.empty()) return 0;
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return fail(std::move(transaction.error()));
    for (const std::int64_t ordinal : ordinals) {
        auto statement = connection.prepare(kDeleteRow);
        if (!statement) return fail(std::move(statement.error()));
        if (auto bound = statement->bind_int64(1, ordinal); !bound) return fail(std::move(bound.error()));
        if (auto deleted = statement->run(); !deleted) return fail(std::move(deleted.error()));
    }
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
    return ordinals.size();
}

Result<bool> purge_marked_row_with_id(sql::Connection& connection, std::string_view id) {
    auto statement = connection.prepare(kDeleteMarkedRowWithId);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_text(1, id); !bound) return fail(std::move(bound.error()));
    if (auto bound = statement->bind_text(2, kRemovedRoomMark); !bound) return fail(std::move(bound.error()));
    if (auto deleted = statement->run(); !deleted) return fail(std::move(deleted.error()));
    return connection.changes() > 0;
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
    if (!json_strict_equal(next.state, stored.state))
        return write_state_row(connection, store.key(), next.state, kUpdateState);
    return {};
}

bool writes_rows(const StagedWrite& write) {
    return !write.repeat && (write.is_event() || write.change) &&
           write.outcome.load(std::memory_order_acquire) == StagedWrite::undecided;
}

// The undecided writes of a staged group in one transaction, in their
// order; the changes' audit rows and state row once, after the last.
Result<void> write_group(sql::Connection& connection, std::span<const std::uint8_t> key, const StagedWrites& group) {
    if (std::none_of(group.begin(), group.end(), [](const auto& write) { return writes_rows(*write); })) return {};
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return fail(std::move(transaction.error()));
    const DocumentChange* first = nullptr;
    const DocumentChange* last = nullptr;
    bool state_changed = false;
    for (const auto& write : group) {
        if (!writes_rows(*write)) continue;
        if (write->is_event()) {
            if (auto inserted = insert_event_row(connection, key, write->event, &write->ordinal); !inserted)
                return inserted;
            continue;
        }
        const DocumentChange& change = *write->change;
        for (const auto& room_id : change.removed_rooms)
            if (auto marked = mark_room_removed(connection, room_id); !marked) return marked;
        if (first == nullptr) first = &change;
        last = &change;
        state_changed = state_changed || change.state_changed;
    }
    if (last != nullptr) {
        // Each change was made on the one before, the first on what the rows
        // hold: the first's log before and the last's after are the change.
        if (auto written = persist_audit(connection, key, first->audit_before, last->audit); !written)
            return written;
        if (state_changed)
            if (auto written = write_state_row(connection, key, last->state, kUpdateState); !written) return written;
    }
    return transaction->commit();
}

bool removes_rooms(const StagedWrite& write) { return write.change && !write.change->removed_rooms.empty(); }

// One row of the events table as read, its columns kept apart so that the
// faults are reported in the order the checks make.
struct EventRow {
    std::int64_t ordinal = -1;
    Result<Bytes> payload = Bytes();
    Result<std::string> id = std::string();
    Result<std::string> room = std::string();
    Result<std::int64_t> sequence = 0;
    Result<Json> event = Json();
    // While loading: a plain message's facts, its event then let go.
    std::optional<MessageFacts> facts;
};

template <class T, class U>
Result<T> copied(Result<U> value) {
    if (!value) return fail(std::move(value.error()));
    return T(value->begin(), value->end());
}

// The same into `out`, reusing what it holds: a row read into the place of
// an earlier one allocates nothing.
template <class T, class U>
void copy_into(Result<T>& out, Result<U> value) {
    if (!value) {
        out = fail(std::move(value.error()));
        return;
    }
    if (!out) out = T();
    out->assign(value->begin(), value->end());
}

constexpr std::string_view kEventRows = "SELECT id,room,sequence,payload,ordinal FROM events ORDER BY ordinal";

// The next row that is not a removed room's; false at the end.
Result<bool> next_event_row(sql::Statement& statement, EventRow& row) {
    for (;;) {
        auto stepped = statement.step();
        if (!stepped) return fail(std::move(stepped.error()));
        if (!*stepped) return false;
        // The row of a removed room, not yet purged.
        if (auto room = statement.column_text(1); room && is_removed_room_mark(*room)) continue;
        copy_into(row.payload, statement.column_blob(3));
        copy_into(row.id, statement.column_text(0));
        copy_into(row.room, statement.column_text(1));
        row.sequence = statement.column_int64(2);
        row.ordinal = statement.column_int64(4).value_or(-1);
        return true;
    }
}

// The sealed event of a row, checked against its columns.
Result<Json> open_event_row(const EventRow& row, std::span<const std::uint8_t> key) {
    if (!row.payload) return fail(row.payload.error());
    auto envelope = open_sealed_payload(*row.payload, key);
    if (!envelope) return fail(std::move(envelope.error()));
    if (!is_event_envelope(*envelope)) return fail("Invalid event row");
    auto value = envelope->find("value");
    Json event = value == envelope->end() ? Json() : std::move(*value);

    if (!row.id) return fail(row.id.error());
    if (!row.room) return fail(row.room.error());
    if (!row.sequence) return fail(row.sequence.error());
    if (*row.sequence < 0)
        return fail("Integer " + std::to_string(*row.sequence) + " out of range at index: 2, name: sequence");

    // The clear columns must tell the truth about the sealed event.
    const Json& event_id = field(event, "id");
    const Json& event_room = field(event, "roomId");
    const Json& event_sequence = field(event, "sequence");
    const bool agrees = event_id.is_string() && event_id.get_ref<const std::string&>() == *row.id &&
                        event_room.is_string() && event_room.get_ref<const std::string&>() == *row.room &&
                        event_sequence.is_number_unsigned() &&
                        event_sequence.get<std::uint64_t>() == static_cast<std::uint64_t>(*row.sequence);
    if (!agrees) return fail("Invalid event row");
    return event;
}

// Reads the event rows in storage order, each checked against its columns.
Result<void> load_events(sql::Connection& connection, std::span<const std::uint8_t> key, JsonList& events) {
    auto statement = connection.prepare(kEventRows);
    if (!statement) return fail(std::move(statement.error()));
    for (EventRow row;;) {
        auto next = next_event_row(*statement, row);
        if (!next) return fail(std::move(next.error()));
        if (!*next) return {};
        auto event = open_event_row(row, key);
        if (!event) return fail(std::move(event.error()));
        events.push_back(std::move(*event));
    }
}

// The state row into `document.state`.
Result<void> load_state_row(sql::Connection& connection, std::span<const std::uint8_t> key,
                            CommunityDocument& document);

// Rows opened at once while the store loads; their bodies are released
// after each such batch.
constexpr std::size_t kLoadBatch = 4096;
// Room events kept in memory besides the index: the newest appended or read
// back. The rest are read back from the store when asked for.
constexpr std::size_t kHeldEvents = 4096;

// Opens `rows` on `threads` threads at once; each row keeps its outcome. The
// event each row held before is let go on those threads too.
void open_event_rows(std::span<EventRow> rows, std::span<const std::uint8_t> key, unsigned threads) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < rows.size();)
        {
            EventRow& row = rows[i];
            row.event = open_event_row(row, key);
            // The indexing thread then reads a few small fields rather than
            // walking the whole event, and frees nothing.
            row.facts = row.event ? message_facts(*row.event) : std::nullopt;
            if (row.facts) row.event = Json();
        }
    };
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
}

// Up to kLoadBatch rows into `rows`; how many, or the first failure.
Result<std::size_t> read_event_rows(sql::Statement& statement, std::vector<EventRow>& rows) {
    if (rows.size() < kLoadBatch) rows.resize(kLoadBatch);
    for (std::size_t count = 0; count < kLoadBatch; ++count) {
        auto next = next_event_row(statement, rows[count]);
        if (!next) return fail(std::move(next.error()));
        if (!*next) return count;
    }
    return kLoadBatch;
}

// Reads the event rows as `load_events` does and indexes them; each stays
// in the list only as its row, read back from the store when asked for. A
// large store loads in batches, three at a time: while one is indexed, the
// next has its sealed payloads opened on several threads and the one after
// is read.
Result<void> load_indexed_events(sql::Connection& connection, std::span<const std::uint8_t> key,
                                 CommunityDocument& document, EventIndex& index) {
    auto statement = connection.prepare(kEventRows);
    if (!statement) return fail(std::move(statement.error()));
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 6u);
    std::vector<EventRow> batches[3];
    Result<std::size_t> counts[3] = {0, 0, 0};
    const auto open = [&](std::size_t b) { open_event_rows(std::span(batches[b]).first(*counts[b]), key, threads); };
    const auto full = [&](std::size_t b) { return counts[b] && *counts[b] == kLoadBatch; };
    // Batch k is opened and batch k + 1 read, when there is one.
    counts[0] = read_event_rows(*statement, batches[0]);
    if (counts[0]) open(0);
    if (full(0)) counts[1] = read_event_rows(*statement, batches[1]);
    JsonList& events = document.events;
    for (std::size_t k = 0;; ++k) {
        const std::size_t b = k % 3;
        const std::size_t next = (k + 1) % 3;
        const std::size_t after = (k + 2) % 3;
        if (!counts[b]) return fail(std::move(counts[b].error()));
        const bool more = full(b);
        {
            std::jthread reader;
            std::jthread opener;
            if (more && full(next))
                reader = std::jthread([&] { counts[after] = read_event_rows(*statement, batches[after]); });
            else
                counts[after] = 0;
            if (more && counts[next] && *counts[next] > 0) opener = std::jthread([&] { open(next); });
            for (std::size_t i = 0; i < *counts[b]; ++i) {
                auto& event = batches[b][i].event;
                if (!event) return fail(std::move(event.error()));
                if (const auto& facts = batches[b][i].facts) index_message(index, events, events.slot_count(), *facts);
                else index_event(index, events, events.slot_count(), *event);
                events.push_back_released(batches[b][i].ordinal);
            }
        }
        if (!more) break;
    }
    index.version = events.version();
    return {};
}

Result<void> load_audit(sql::Connection& connection, std::span<const std::uint8_t> key, JsonList& audit) {
    auto statement = connection.prepare("SELECT payload FROM audit ORDER BY ordinal");
    if (!statement) return fail(std::move(statement.error()));
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        auto payload = statement->column_blob(0);
        if (!payload) return fail(std::move(payload.error()));
        auto envelope = open_sealed_payload(*payload, key);
        if (!envelope) return fail(std::move(envelope.error()));
        auto entry = accept_audit_envelope(std::move(*envelope));
        if (!entry) return fail(std::move(entry.error()));
        audit.push_back(std::move(*entry));
    }
}

// Absent only when the system says so; any other failure is left for the
// read to report.
bool is_absent(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<CommunityDocument> load_in_transaction(const std::filesystem::path& sqlite_path, sql::Connection::Mode mode,
                                              std::span<const std::uint8_t> key) {
    auto connection = sql::Connection::open(sqlite_path, mode);
    if (!connection) return fail(std::move(connection.error()));
    auto transaction = sql::Transaction::begin(*connection);
    if (!transaction) return fail(std::move(transaction.error()));
    auto document = load_state(*connection, key);
    if (!document) return document;
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
    return document;
}

// Any failure to read the metadata counts as not existing.
bool file_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// A document the legacy file or the first start gives, written in one
// transaction: the events, the audit entries, then the state row.
Result<void> write_initial_document(sql::Connection& connection, std::span<const std::uint8_t> key,
                                    const CommunityDocument& document) {
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return fail(std::move(transaction.error()));
    for (const auto& event : document.events)
        if (auto inserted = insert_event_row(connection, key, event); !inserted) return inserted;
    for (const auto& entry : document.audit)
        if (auto inserted = insert_audit_row(connection, key, entry); !inserted) return inserted;
    if (auto inserted = write_state_row(connection, key, document.state, kInsertState); !inserted) return inserted;
    return transaction->commit();
}

// The SQLite file is gone, but the legacy file says the community was moved
// into it: read as a store, the marker would only look damaged.
Error missing_store_error(const std::filesystem::path& base_path) {
    return Error("Store file is missing: " + sqlite_path_of(base_path).string() + " (" + base_path.string() +
                 " was already migrated to it)");
}

// The first of the store's files, or else its directory, that this process
// may not write, with the system's reason.
Error not_writable_error(const std::filesystem::path& sqlite_path) {
    auto wal_path = sqlite_path;
    wal_path += "-wal";
    auto shm_path = sqlite_path;
    shm_path += "-shm";
    const auto parent = sqlite_path.parent_path();
    const std::pair<const char*, std::filesystem::path> candidates[] = {
        {"Store file", sqlite_path},
        {"Store file", wal_path},
        {"Store file", shm_path},
        {"Store directory", parent.empty() ? std::filesystem::path(".") : parent},
    };
    for (const auto& [what, path] : candidates) {
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) continue;
        const int err = errno;
        Error error(std::string(what) + " is not writable: " + path.string());
        error.caused_by(system_error_text(err));
        return error;
    }
    return Error("Store file is not writable: " + sqlite_path.string());
}

Result<CommunityDocument> initial_document(const std::filesystem::path& base_path, std::span<const std::uint8_t> key,
                                           const Json& first_start) {
    Json document;
    if (is_absent(base_path)) {
        document = first_start;
    } else {
        auto sealed = read_file(base_path);
        if (!sealed) return fail(std::move(sealed.error()));
        auto opened =
            open_sealed_payload({reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()}, key);
        if (!opened) return fail(std::move(opened.error()));
        document = std::move(*opened);
    }
    if (!document.is_object()) return fail("Invalid community state");
    auto split = CommunityDocument::from_json(std::move(document));
    trim_audit_log(split);
    return split;
}

}  // namespace

class StoredEventBodies final : public JsonList::Backing {
public:
    StoredEventBodies(sql::Connection connection, Bytes key)
        : connection_(std::move(connection)), key_(std::move(key)) {}

    static Result<std::shared_ptr<StoredEventBodies>> open(const std::filesystem::path& sqlite_path,
                                                          std::span<const std::uint8_t> key) {
        auto connection = sql::Connection::open(sqlite_path, sql::Connection::Mode::read_only);
        if (!connection) return fail(std::move(connection.error()));
        if (auto cache = connection->execute_batch(kReaderCacheSize); !cache) return fail(std::move(cache.error()));
        return std::make_shared<StoredEventBodies>(std::move(*connection), Bytes(key.begin(), key.end()));
    }

    // A stored event never changes and its row goes only after its slot
    // left the list, so whatever row the ordinal finds is the element.
    std::shared_ptr<const Json> read(std::int64_t ordinal) override {
        std::lock_guard lock(mutex_);
        auto statement = connection_.prepare(kEventPayload);
        if (!statement || !statement->bind_int64(1, ordinal) || !statement->step_one_row()) return nullptr;
        EventRow row;
        row.payload = copied<Bytes>(statement->column_blob(0));
        row.id = copied<std::string>(statement->column_text(1));
        row.room = copied<std::string>(statement->column_text(2));
        row.sequence = statement->column_int64(3);
        auto event = open_event_row(row, key_);
        if (!event) return nullptr;
        return std::make_shared<const Json>(std::move(*event));
    }

    void close() {
        std::lock_guard lock(mutex_);
        connection_.close();
    }

private:
    static constexpr const char* kReaderCacheSize = "PRAGMA cache_size=-16384;";
    static constexpr std::string_view kEventPayload = "SELECT payload,id,room,sequence FROM events WHERE ordinal=?1";

    std::mutex mutex_;
    sql::Connection connection_;
    Bytes key_;
};

// ---- Store ----------------------------------------------------------------

Store::Store(Bytes key, sql::Connection connection, CommunityDocument document, FileLock lock)
    : key_(std::move(key)),
      connection_(std::move(connection)),
      document_(std::move(document)),
      index_(std::make_shared<EventIndex>(build_event_index(document_))),
      membership_(document_.state),
      state_version_(next_state_version()),
      lock_(std::move(lock)) {
    document_.index = index_;
}

Store::Store(Bytes key, sql::Connection connection, CommunityDocument document, EventIndex index,
             std::shared_ptr<StoredEventBodies> bodies, FileLock lock)
    : key_(std::move(key)),
      connection_(std::move(connection)),
      document_(std::move(document)),
      index_(std::make_shared<EventIndex>(std::move(index))),
      membership_(document_.state),
      state_version_(next_state_version()),
      lock_(std::move(lock)),
      bodies_(std::move(bodies)) {
    document_.index = index_;
}

void Store::checkpoint_in_background(const std::filesystem::path& database) {
    checkpointer_ = std::make_unique<LogCheckpointer>(database, write_mutex_.get());
    connection_.watch_log([watcher = checkpointer_.get()](int frames) { watcher->log_grew(frames); });
}

Result<void> Store::close() {
    // The last copy is the whole log's, below.
    if (checkpointer_) checkpointer_->stop();
    // A group still being written finishes first.
    auto writing = write_lock();
    // A transaction some failure left open would keep the log from being
    // emptied.
    connection_.rollback();
    // Left behind, the rows of removed rooms would only wait for the next
    // start; a copy of the file is then also free of them.
    auto purged = purge_marked_rows(connection_, std::numeric_limits<std::size_t>::max());
    if (bodies_) bodies_->close();
    auto checkpointed = connection_.checkpoint();
    connection_.close();
    if (!purged) return fail(std::move(purged.error()));
    return checkpointed;
}

void Store::install(CommunityDocument next) {
    const bool events_changed = !next.events.shares_storage(document_.events);
    membership_.follow(document_.state, next.state);
    bool indexed = !events_changed;
    if (events_changed) {
        // Removing a room costs its own events; only other changes to the
        // events (none the server makes) walk them all again.
        const auto change = slot_change(document_.events, next.events);
        if (change && unindex_whole_rooms(*index_, document_.events, change->removed)) {
            for (auto slot = change->appended_from; slot < next.events.slot_count(); ++slot)
                if (const Json* event = next.events.at_slot(slot)) index_event(*index_, next.events, slot, *event);
            indexed = true;
        }
    }
    replaced_.push_back(std::move(document_.state));
    document_ = std::move(next);
    if (!indexed) *index_ = build_event_index(document_);
    index_->version = document_.events.version();
    document_.index = index_;
    if (events_changed) document_.events.release_holes();
    state_version_ = next_state_version();
    release_bodies();
}

std::filesystem::path sqlite_path_of(const std::filesystem::path& base_path) {
    return std::filesystem::path(base_path).replace_extension("sqlite3");
}

std::filesystem::path legacy_backup_path_of(const std::filesystem::path& base_path) {
    return std::filesystem::path(base_path).replace_extension("tw01-backup.enc");
}

// ---- Opening and loading --------------------------------------------------

Json first_start_document(const Json& config) {
    return Json{{"id", field(config, "id")},
                {"name", field(config, "name")},
                {"ownerId", nullptr},
                {"setupHash", field(config, "setupHash")},
                {"rooms", Json::array()},
                {"categories", Json::array()},
                {"channelLayoutRevision", 0},
                {"roles", Json::array()},
                {"members", Json::array()},
                {"events", Json::array()},
                {"audit", Json::array()},
                {"bans", Json::array()}};
}

Result<Store> open_store(const std::filesystem::path& base_path, Bytes key, const Json& first_start, FileLock lock) {
    const auto sqlite_path = sqlite_path_of(base_path);
    if (is_absent(sqlite_path)) {
        // Checked before the file is made: an empty store would hide what
        // went missing.
        if (auto legacy = read_file(base_path); legacy && *legacy == kLegacyStoreMarker)
            return fail(missing_store_error(base_path));
        bool created = false;
        if (auto made = write_new_file(sqlite_path, {}, 0600, created); !made) return fail(std::move(made.error()));
    }
    auto connection = sql::Connection::open(sqlite_path, sql::Connection::Mode::read_write);
    if (!connection) return fail(std::move(connection.error()));
    // A store that only reads would start and fail every change later.
    auto writable = connection->writable();
    if (!writable) return fail(std::move(writable.error()));
    if (!*writable) return fail(not_writable_error(sqlite_path));
    if (auto schema = connection->execute_batch(kStoreSchema); !schema) return fail(std::move(schema.error()));
    // Removing a room deletes its rows from the events table and its two
    // indexes; with SQLite's default 2 MB cache every row of a large store
    // was read back from the file. 32 MB keeps the upper levels and the
    // recently written pages at hand.
    if (auto cache = connection->execute_batch(kStoreCacheSize); !cache) return fail(std::move(cache.error()));

    auto has_state = state_row_exists(*connection);
    if (!has_state) return fail(std::move(has_state.error()));
    if (!*has_state) {
        auto initial = initial_document(base_path, key, first_start);
        if (!initial) return fail(std::move(initial.error()));
        if (auto written = write_initial_document(*connection, key, *initial); !written)
            return fail(std::move(written.error()));
    }
    // Also a new or migrated community is read back before it is used.
    auto bodies = StoredEventBodies::open(sqlite_path, key);
    if (!bodies) return fail(std::move(bodies.error()));
    CommunityDocument document;
    document.events.back_with(*bodies);
    EventIndex index;
    if (auto state = load_state_row(*connection, key, document); !state) return fail(std::move(state.error()));
    if (auto events = load_indexed_events(*connection, key, document, index); !events)
        return fail(std::move(events.error()));
    if (auto audit = load_audit(*connection, key, document.audit); !audit) return fail(std::move(audit.error()));
    // What indexing read back goes too.
    (*bodies)->release(kHeldEvents);
    if (auto retired = retire_legacy_store(base_path); !retired) return fail(std::move(retired.error()));
    Store store(std::move(key), std::move(*connection), std::move(document), std::move(index), std::move(*bodies),
                std::move(lock));
    store.checkpoint_in_background(sqlite_path);
    return store;
}

Result<bool> state_row_exists(sql::Connection& connection) {
    auto statement = connection.prepare("SELECT EXISTS(SELECT 1 FROM state)");
    if (!statement) return fail(std::move(statement.error()));
    if (auto row = statement->step_one_row(); !row) return fail(std::move(row.error()));
    auto exists = statement->column_int64(0);
    if (!exists) return fail(std::move(exists.error()));
    return *exists != 0;
}

Result<CommunityDocument> load_state(sql::Connection& connection, std::span<const std::uint8_t> key) {
    CommunityDocument document;
    if (auto state = load_state_row(connection, key, document); !state) return fail(std::move(state.error()));
    if (auto events = load_events(connection, key, document.events); !events) return fail(std::move(events.error()));
    if (auto audit = load_audit(connection, key, document.audit); !audit) return fail(std::move(audit.error()));
    return document;
}

namespace {

Result<void> load_state_row(sql::Connection& connection, std::span<const std::uint8_t> key,
                            CommunityDocument& document) {
    {
        auto statement = connection.prepare("SELECT payload FROM state WHERE id=1");
        if (!statement) return fail(std::move(statement.error()));
        if (auto row = statement->step_one_row(); !row) return fail(std::move(row.error()));
        auto payload = statement->column_blob(0);
        if (!payload) return fail(std::move(payload.error()));
        auto envelope = open_sealed_payload(*payload, key);
        if (!envelope) return fail(std::move(envelope.error()));
        auto state = accept_state_envelope(std::move(*envelope));
        if (!state) return fail(std::move(state.error()));
        // The store's own writers always seal an object; a null state reads
        // as an empty one, anything else cannot be a community.
        if (state->is_null()) *state = Json::object();
        if (!state->is_object()) return fail("Invalid community state");
        // The rows are the events and the audit log; copies inside the state
        // value would only shadow them.
        state->erase("events");
        state->erase("audit");
        document.state = std::move(*state);
    }
    return {};
}

}  // namespace

Result<CommunityDocument> load_state_read_only(const std::filesystem::path& base_path,
                                               std::span<const std::uint8_t> key) {
    const auto sqlite_path = sqlite_path_of(base_path);
    if (!file_exists(sqlite_path)) {
        auto sealed = read_file(base_path);
        if (!sealed) return fail(std::move(sealed.error()));
        if (*sealed == kLegacyStoreMarker) return fail(missing_store_error(base_path));
        auto document =
            open_sealed_payload({reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()}, key);
        if (!document) return fail(std::move(document.error()));
        return CommunityDocument::from_json(std::move(*document));
    }
    // A reader in write-ahead-log mode creates the log and shared-memory
    // files when they are missing, and only a writer removes them. Without a
    // log no connection is open and the database file is complete, so it is
    // read as it stands; should a server open the store meanwhile, the read
    // is repeated the ordinary way, beside the files that server made.
    auto wal_path = sqlite_path;
    wal_path += "-wal";
    if (!file_exists(wal_path)) {
        auto document = load_in_transaction(sqlite_path, sql::Connection::Mode::read_only_unshared, key);
        if (!file_exists(wal_path)) return document;
    }
    return load_in_transaction(sqlite_path, sql::Connection::Mode::read_only, key);
}

// ---- Writing --------------------------------------------------------------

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

namespace {

// `persist_state` for a caller that holds the write mutex.
Result<void> persist_state_locked(Store& store, const CommunityDocument& next) {
    auto transaction = sql::Transaction::begin(store.connection());
    if (!transaction) return fail(std::move(transaction.error()));
    if (auto written = persist_rows(store, next); !written) return written;
    return transaction->commit();
}

}  // namespace

Result<void> persist_state(Store& store, const CommunityDocument& next) {
    auto writing = store.write_lock();
    return persist_state_locked(store, next);
}

Result<bool> commit_change(Store& store, CommunityDocument next) {
    trim_audit_log(next);
    if (next == store.document()) return false;
    // A staged write counts on the committed document: this one would slip
    // in before it.
    if (!store.staged().empty()) return fail("Changes are still being stored");
    // The purge of removed rooms' rows waits for this mutex: until the
    // install, the document still holds the rows this commit marked, and
    // reads them back when it unindexes their rooms.
    auto writing = store.write_lock();
    if (auto persisted = persist_state_locked(store, next); !persisted) return fail(std::move(persisted.error()));
    store.install(std::move(next));
    // Nobody waits for a lock here.
    store.take_replaced();
    return true;
}

Result<void> append_event(Store& store, Json event) {
    if (!store.staged().empty()) return fail("Changes are still being stored");
    std::int64_t ordinal = -1;
    {
        auto writing = store.write_lock();
        auto transaction = sql::Transaction::begin(store.connection_);
        if (!transaction) return fail(std::move(transaction.error()));
        if (auto inserted = insert_event_row(store.connection_, store.key_, event, &ordinal); !inserted)
            return inserted;
        if (auto committed = transaction->commit(); !committed) return committed;
    }
    store.install_event(std::move(event), ordinal);
    return {};
}

// Publishes the outcome of the group's undecided writes, under the claims'
// mutex: a failure is recorded for the claims first, so a group claimed
// after it fails whatever was staged before the failed writes are taken; a
// durable removal keeps the purge away until it is installed.
void decide_group(Store& store, const StagedWrites& group, const Result<void>& written) {
    std::lock_guard claims(store.claims_->mutex);
    if (!written) store.claims_->failure = written.error();
    for (const auto& write : group) {
        if (write->outcome.load(std::memory_order_acquire) != StagedWrite::undecided) continue;
        if (!written) write->error = written.error();
        if (written && removes_rooms(*write)) ++store.claims_->uninstalled_removals;
        write->outcome.store(written ? StagedWrite::durable : StagedWrite::failed, std::memory_order_release);
    }
}

void write_staged_group(Store& store, const StagedWrites& group) {
    auto writing = store.write_lock();
    decide_group(store, group, write_group(store.connection_, store.key_, group));
}

void Store::install_event(Json event, std::int64_t ordinal) {
    index_event(*index_, document_.events, document_.events.slot_count(), event);
    // Only a store that reads events back may let them go.
    document_.events.push_back(std::move(event), bodies_ ? ordinal : -1);
    index_->version = document_.events.version();
    release_bodies();
}

void Store::install_change(DocumentChange change) {
    CommunityDocument next;
    next.state = std::move(change.state);
    next.audit = std::move(change.audit);
    next.events = document_.events;
    next.index = document_.index;
    // The events staged into these rooms before their removal are installed
    // by now and go with the rest.
    if (!change.removed_rooms.empty()) remove_room_events(next, change.removed_rooms);
    install(std::move(next));
}

void Store::release_bodies() const {
    if (bodies_) bodies_->release(kHeldEvents);
}

bool Store::stage(std::shared_ptr<StagedWrite> write) {
    if (write->change) {
        // The head's answers move from the head before this change to it.
        head_membership_.follow(membership_, head_state(), write->change->state);
        head_ = write;
    }
    staged_.push_back(write);
    std::lock_guard lock(claims_->mutex);
    claims_->unclaimed.push_back(std::move(write));
    return !std::exchange(claims_->writer_running, true);
}

StagedWrites Store::claim_staged(bool stop_when_empty) {
    std::lock_guard lock(claims_->mutex);
    StagedWrites group;
    // One failed already (with an earlier group, when it was taken) is
    // claimed too: it writes nothing, and its group's answer pass answers it.
    for (auto& write : claims_->unclaimed) {
        if (claims_->failure && write->outcome.load(std::memory_order_acquire) == StagedWrite::undecided) {
            write->error = *claims_->failure;
            write->outcome.store(StagedWrite::failed, std::memory_order_release);
        }
        write->claimed = true;
        group.push_back(std::move(write));
    }
    claims_->unclaimed.clear();
    if (group.empty() && stop_when_empty) claims_->writer_running = false;
    return group;
}

std::shared_ptr<StagedWrite> Store::take_decided() {
    if (staged_.empty()) return nullptr;
    auto first = staged_.front();
    const int outcome = first->outcome.load(std::memory_order_acquire);
    if (outcome == StagedWrite::undecided) return nullptr;
    if (outcome == StagedWrite::failed) {
        // A claimed undecided write belongs to a group being written, which
        // was claimed after this failure was recorded and fails it.
        std::lock_guard lock(claims_->mutex);
        for (const auto& later : staged_) {
            if (later->claimed || later->outcome.load(std::memory_order_acquire) != StagedWrite::undecided) continue;
            later->error = first->error;
            later->outcome.store(StagedWrite::failed, std::memory_order_release);
        }
        // Whatever is staged from now on counts without the failed writes:
        // on the committed document.
        claims_->failure.reset();
        head_.reset();
        head_membership_.clear();
    } else if (first->is_event()) {
        if (!first->repeat) install_event(first->event, first->ordinal);
    } else if (first->change) {
        const bool removal = removes_rooms(*first);
        install_change(std::move(*first->change));
        first->change.reset();
        if (head_ == first) {
            head_.reset();
            head_membership_.clear();
        }
        if (removal) {
            std::lock_guard lock(claims_->mutex);
            --claims_->uninstalled_removals;
        }
    }
    staged_.pop_front();
    return first;
}

Result<std::size_t> purge_removed_event_rows(Store& store, std::size_t limit) {
    auto writing = store.write_lock();
    {
        std::lock_guard claims(store.claims_->mutex);
        if (store.claims_->uninstalled_removals > 0) return 0;
    }
    return purge_marked_rows(store.connection(), limit);
}

Result<bool> update_state_row(Store& store, const std::function<Result<void>(Json&)>& change) {
    if (!store.staged().empty()) return fail("Changes are still being stored");
    Json next = store.document_.state;
    if (auto changed = change(next); !changed) return fail(std::move(changed.error()));
    if (json_strict_equal(next, store.document_.state)) return false;
    if (!next.is_object()) return fail("Invalid community state");
    auto writing = store.write_lock();
    // A single statement commits on its own; a transaction some failure left
    // open must not swallow it.
    store.connection_.rollback();
    if (auto written = write_state_row(store.connection_, store.key_, next, kUpdateState); !written)
        return fail(std::move(written.error()));
    store.membership_.follow(store.document_.state, next);
    store.document_.state = std::move(next);
    store.state_version_ = next_state_version();
    return true;
}

// ---- Access -----------------------------------------------------------------

Standing standing(const Store& store, std::string_view user_id) {
    return standing(store.document().state, store.membership(), user_id);
}

ResolvedMember resolve_member(const Store& store, std::string_view user_id) {
    return resolve_member(store.document().state, user_id, standing(store, user_id).record);
}

Standing head_standing(const Store& store, std::string_view user_id) {
    return standing(store.head_state(), store.head_membership(), user_id);
}

ResolvedMember resolve_head_member(const Store& store, std::string_view user_id) {
    return resolve_member(store.head_state(), user_id, head_standing(store, user_id).record);
}

bool has_head_permission(const Store& store, std::string_view user_id, std::string_view permission,
                         std::optional<std::string_view> channel_id) {
    // The channel is resolved first: its refusals hold for the owner too.
    if (!channel_id) return has_permission(resolve_head_member(store, user_id), permission);
    const auto channel = resolve_channel(store.head_state(), *channel_id);
    return channel && has_permission(resolve_head_member(store, user_id), permission, *channel);
}

bool has_permission(const Store& store, std::string_view user_id, std::string_view permission,
                    std::optional<std::string_view> channel_id) {
    // The channel is resolved first: its refusals hold for the owner too.
    if (!channel_id) return has_permission(resolve_member(store, user_id), permission);
    const auto channel = resolve_channel(store.document().state, *channel_id);
    return channel && has_permission(resolve_member(store, user_id), permission, *channel);
}

bool has_permission(const Store& store, std::string_view user_id, Permission permission,
                    std::optional<std::string_view> channel_id) {
    return has_permission(store, user_id, permission_name(permission), channel_id);
}

// ---- Event lookups ----------------------------------------------------------

const Json* event_by_id(const Store& store, std::string_view id) {
    return event_by_id(store.event_index(), store.document().events, id);
}

std::vector<std::shared_ptr<const Json>> room_events_after(const Store& store, std::string_view room_id,
                                                           std::uint64_t after) {
    store.release_bodies();
    return room_events_after(store.event_index(), store.document().events, room_id, after);
}

std::vector<const Json*> room_commit_events(const Store& store, std::string_view room_id) {
    return room_commit_events(store.event_index(), store.document().events, room_id);
}

}  // namespace tw
