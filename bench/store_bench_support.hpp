#pragma once
// Shared set-up for the store benchmarks: a scratch directory, a store,
// events shaped like members' encrypted envelopes, and the raw durable
// transactions the benchmarks measure the server against.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "platform/file_lock.hpp"
#include "server/state.hpp"
#include "server/store_writer.hpp"
#include "store/sealed.hpp"
#include "store/store.hpp"

namespace twbench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time spent in timed calls and how many there were.
struct Timed {
    double seconds = 0;
    std::uint64_t count = 0;
    double rate() const { return static_cast<double>(count) / seconds; }
};

// Runs `work` once, adding its time to `timed`.
template <class F>
void time_one(Timed& timed, F&& work) {
    const auto start = Clock::now();
    work();
    timed.seconds += seconds_since(start);
    ++timed.count;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The store's writer run by hand, without a runtime: what is staged is
// written, then answered (the caller stands for the lock's holder).
inline void write_staged(tw::ServerState& state) {
    for (auto group = state.store.claim_staged(true); !group.empty(); group = state.store.claim_staged(true)) {
        tw::write_staged_group(state.store, group);
        tw::answer_decided_writes(state);
    }
    state.store_writer_wanted = false;
}

// A SQLite file in write-ahead-log mode with synchronous=FULL, as the
// store's, made with `schema`, and one statement that each durable
// transaction runs once.
class RawDatabase {
public:
    RawDatabase(const std::filesystem::path& path, const char* schema, const char* statement) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, schema, nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, statement, -1, &statement_, nullptr);
    }
    ~RawDatabase() {
        sqlite3_finalize(statement_);
        sqlite3_close(db_);
    }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // One transaction: `bind(statement)`, the statement run, the commit.
    // Exits the process when one fails.
    template <class Bind>
    void commit(Bind&& bind) {
        sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        bind(statement_);
        if (sqlite3_step(statement_) != SQLITE_DONE) failed("raw statement");
        sqlite3_reset(statement_);
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) failed("raw commit");
    }

    [[noreturn]] static void failed(const char* what) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

// A room event stored as the server stores it while nothing else is staged:
// staged, written in a group of its own by the store's writer and
// installed. The error that failed it, if any.
inline tw::Result<void> store_event(tw::Store& store, tw::Json event) {
    auto write = std::make_shared<tw::StagedWrite>(std::move(event), false);
    store.stage(write);
    tw::write_staged_group(store, store.claim_staged(true));
    store.take_decided();
    store.claim_staged(true);
    if (write->outcome.load() != tw::StagedWrite::durable) return tw::fail(write->error);
    return {};
}

// The raw baseline of the store benchmarks: one row, one durable transaction
// (write-ahead log, synchronous=FULL), in a table of the given schema named t.
class RawTable {
public:
    RawTable(const std::filesystem::path& path, const char* schema)
        : db_(path, schema, "INSERT INTO t(id,room,sequence,payload) VALUES (?1,?2,?3,?4)") {}

    void write_one() {
        const std::string id = tw::new_uuid_v4();
        const std::uint64_t n = next_row_++;
        const std::string room = "room-" + std::to_string(n % 20);
        db_.commit([&](sqlite3_stmt* insert) {
            sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, room.data(), static_cast<int>(room.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(n / 20));
            sqlite3_bind_blob(insert, 4, payload_.data(), static_cast<int>(payload_.size()), SQLITE_STATIC);
        });
    }

    // One given row, in its own durable transaction.
    void write_row(std::string_view id, std::string_view room, std::uint64_t sequence,
                   std::span<const std::uint8_t> payload) {
        db_.commit([&](sqlite3_stmt* insert) {
            sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, room.data(), static_cast<int>(room.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(sequence));
            sqlite3_bind_blob(insert, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        });
    }

private:
    RawDatabase db_;
    std::uint64_t next_row_ = 0;
    // About the size of a sealed envelope.
    const std::string payload_ = std::string(560, 'x');
};

// The length of the state row of the store at `path`, 0 when it cannot be
// read. The server may have the store open: its write-ahead log lets this
// read run beside it.
inline std::size_t state_row_bytes(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    std::size_t bytes = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT length(payload) FROM state WHERE id=1", -1, &select, nullptr) == SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW)
        bytes = static_cast<std::size_t>(sqlite3_column_int64(select, 0));
    sqlite3_finalize(select);
    sqlite3_close(db);
    return bytes;
}

// The raw baseline of a change of the community's state: each durable
// transaction (write-ahead log, synchronous=FULL) rewrites one row of
// `bytes` bytes, sealed with AES-256-GCM first as the store seals its state
// row, in a table shaped like the store's state table.
class StateRowTable {
public:
    StateRowTable(const std::filesystem::path& path, std::size_t bytes)
        : db_(path,
              "CREATE TABLE t (id INTEGER PRIMARY KEY CHECK(id=1), payload BLOB NOT NULL); "
              "INSERT INTO t VALUES (1, x'00');",
              "UPDATE t SET payload=?1 WHERE id=1"),
          plaintext_(std::max(bytes, tw::kSealedHeaderLen + 1) - tw::kSealedHeaderLen, 'x'),
          key_(tw::random_bytes(tw::kStorageKeyLen)) {}

    void write_one() {
        const auto sealed = tw::seal_text(plaintext_, key_);
        if (!sealed) RawDatabase::failed("sealing the raw row");
        db_.commit([&](sqlite3_stmt* update) {
            sqlite3_bind_blob(update, 1, sealed->data(), static_cast<int>(sealed->size()), SQLITE_STATIC);
        });
    }

private:
    RawDatabase db_;
    const std::string plaintext_;
    const tw::Bytes key_;
};

// The plain table the baselines write: the store's events table without its
// second unique index.
inline constexpr const char* kPlainRawSchema =
    "CREATE TABLE t (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
    "room TEXT NOT NULL, sequence INTEGER NOT NULL, payload BLOB)";

// A directory removed on exit, under the first argument or the system's
// temporary directory: run the benchmark on the file system it should measure.
class ScratchDir {
public:
    ScratchDir(int argc, char** argv) {
        const std::filesystem::path parent = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
        path_ = parent / ("tw-bench-" + tw::new_uuid_v4());
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline tw::Json envelope_event(std::uint64_t n, std::size_t rooms = 20) {
    const std::string room = "room-" + std::to_string(n % rooms);
    return tw::Json{{"id", tw::new_uuid_v4()},
                    {"roomId", room},
                    {"sequence", n / rooms + 1},
                    {"kind", "message"},
                    {"senderId", "tw_" + std::string(64, 'a' + static_cast<char>(n % 7))},
                    {"senderDeviceId", "device-" + std::to_string(n % 50)},
                    {"ciphertext", std::string(320, 'Q')},
                    {"createdAt", "2026-01-01T00:00:00.000Z"}};
}

inline tw::Store open_store_in(const std::filesystem::path& dir, const std::string& name) {
    const auto base = dir / name / "community.enc";
    std::filesystem::create_directories(base.parent_path());
    auto lock = tw::FileLock::try_lock(base.parent_path() / "community.lock");
    if (!lock) {
        std::fprintf(stderr, "lock: %s\n", lock.error().message.c_str());
        std::exit(1);
    }
    tw::Json first = {{"id", "bench"}, {"name", "Bench"}, {"rooms", tw::Json::array()}};
    for (int i = 0; i < 20; ++i)
        first["rooms"].push_back(tw::Json{{"id", "room-" + std::to_string(i)}, {"name", "room"}, {"position", i}});
    auto store = tw::open_store(base, tw::Bytes(32, 5), first, std::move(*lock));
    if (!store) {
        std::fprintf(stderr, "open: %s\n", store.error().message.c_str());
        std::exit(1);
    }
    return std::move(*store);
}

// Adds `count` events in one change.
inline void add_events(tw::Store& store, std::size_t count) {
    tw::CommunityDocument next = store.document();
    const auto first = next.events.size();
    for (std::size_t i = 0; i < count; ++i) next.events.push_back(envelope_event(first + i));
    auto committed = tw::commit_change(store, std::move(next));
    if (!committed) {
        std::fprintf(stderr, "populate: %s\n", committed.error().message.c_str());
        std::exit(1);
    }
}

}  // namespace twbench
