// append_event against the disk's limit: the rate of durable one-row SQLite
// transactions (write-ahead log, synchronous=FULL) on the same file system,
// next to the rate of append_event.

#include <sqlite3.h>

#include "store_bench_support.hpp"

namespace {

constexpr double kSeconds = 3.0;

double raw_rate(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE t (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, payload BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(id,payload) VALUES (?1,?2)", -1, &insert, nullptr);
    const std::string payload(600, 'x');
    std::uint64_t count = 0;
    const auto start = twbench::Clock::now();
    while (twbench::seconds_since(start) < kSeconds) {
        const std::string id = tw::new_uuid_v4();
        sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) std::exit(1);
        sqlite3_reset(insert);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::exit(1);
        ++count;
    }
    const double rate = static_cast<double>(count) / twbench::seconds_since(start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return rate;
}

double append_rate(tw::Store& store) {
    static std::uint64_t next_event = 1'000'000;
    std::uint64_t count = 0;
    const auto start = twbench::Clock::now();
    while (twbench::seconds_since(start) < kSeconds) {
        tw::Json event = twbench::envelope_event(next_event++);
        if (auto appended = tw::append_event(store, std::move(event)); !appended) {
            std::fprintf(stderr, "append: %s\n", appended.error().message.c_str());
            std::exit(1);
        }
        ++count;
    }
    return static_cast<double>(count) / twbench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    auto store = twbench::open_store_in(dir.path(), "store");
    twbench::add_events(store, 10'000);

    // Alternate to spread the disk's drift over both.
    std::vector<double> raw;
    std::vector<double> ours;
    for (int pass = 0; pass < 3; ++pass) {
        raw.push_back(raw_rate(dir.path() / ("raw-" + std::to_string(pass) + ".sqlite3")));
        ours.push_back(append_rate(store));
    }
    const double raw_median = twbench::median(raw);
    const double ours_median = twbench::median(ours);
    std::printf("durable one-row transactions in %s\n", dir.path().c_str());
    std::printf("  raw SQLite:   %9.0f per second\n", raw_median);
    std::printf("  append_event: %9.0f per second\n", ours_median);
    std::printf("  append_event / raw: %.0f%% (target >= 80%%)\n", 100.0 * ours_median / raw_median);
    return 0;
}
