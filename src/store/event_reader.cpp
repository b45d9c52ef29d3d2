#include "store/event_reader.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/rows.hpp"
#include "store/sealed.hpp"

namespace tw {

namespace {

constexpr const char* kReaderCacheSize = "PRAGMA cache_size=-16384;";
constexpr std::string_view kEventPayload = "SELECT payload,id,room,sequence FROM events WHERE ordinal=?1";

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

// Rows opened at once while the store loads; their bodies are released
// after each such batch.
constexpr std::size_t kLoadBatch = 4096;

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

}  // namespace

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

Result<std::shared_ptr<StoredEventBodies>> StoredEventBodies::open(const std::filesystem::path& sqlite_path,
                                                                  std::span<const std::uint8_t> key) {
    auto connection = sql::Connection::open(sqlite_path, sql::Connection::Mode::read_only);
    if (!connection) return fail(std::move(connection.error()));
    if (auto cache = connection->execute_batch(kReaderCacheSize); !cache) return fail(std::move(cache.error()));
    return std::make_shared<StoredEventBodies>(std::move(*connection), Bytes(key.begin(), key.end()));
}

std::shared_ptr<const Json> StoredEventBodies::read(std::int64_t ordinal) {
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

void StoredEventBodies::close() {
    std::lock_guard lock(mutex_);
    connection_.close();
}

}  // namespace tw
