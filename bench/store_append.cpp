// A room event stored alone against the disk's limit: the rate of durable
// one-row SQLite transactions (write-ahead log, synchronous=FULL) on the
// same file system, next to the rate of events staged one at a time and
// written each in a group of its own by the store's writer, then installed.
// A second baseline writes its row into a table shaped like the store's
// events table, whose two unique indexes cost a page each. The disk's speed
// drifts, so the three kinds take turns one transaction at a time and each
// is timed on its own. The gate (the staged event at least 80% of the raw
// rate) is printed with PASS or FAILED; exits 1 when it is missed.

#include <sqlite3.h>

#include "gates.hpp"
#include "store_bench_support.hpp"

namespace {

constexpr double kSeconds = 12.0;

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    auto store = twbench::open_store_in(dir.path(), "store");
    twbench::RawTable plain(dir.path() / "plain.sqlite3", twbench::kPlainRawSchema);
    twbench::RawTable shaped(dir.path() / "shaped.sqlite3",
                             "CREATE TABLE t (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
                             "room TEXT NOT NULL, sequence INTEGER NOT NULL, payload BLOB NOT NULL, "
                             "UNIQUE(room,sequence))");

    twbench::Timed plain_time;
    twbench::Timed shaped_time;
    twbench::Timed append_time;
    std::uint64_t next_event = 0;
    const auto start = twbench::Clock::now();
    while (twbench::seconds_since(start) < kSeconds) {
        twbench::time_one(plain_time, [&] { plain.write_one(); });
        twbench::time_one(shaped_time, [&] { shaped.write_one(); });
        // The event is built outside the timing, as a caller hands it over.
        tw::Json event = twbench::envelope_event(next_event++);
        twbench::time_one(append_time, [&] {
            if (auto appended = twbench::store_event(store, std::move(event)); !appended) {
                std::fprintf(stderr, "append: %s\n", appended.error().message.c_str());
                std::exit(1);
            }
        });
    }
    std::printf("durable one-row transactions in %s, taking turns for %.0f s\n", dir.path().c_str(), kSeconds);
    std::printf("  raw SQLite, one unique index:     %7.0f per second\n", plain_time.rate());
    std::printf("  raw SQLite, events-shaped table:  %7.0f per second\n", shaped_time.rate());
    std::printf("  staged event, written alone:      %7.0f per second\n", append_time.rate());
    const double ratio = 100.0 * append_time.rate() / plain_time.rate();
    twbench::Gates gates;
    std::printf("  staged event / raw: %.0f%% (target >= 80%%) %s; / events-shaped raw: %.0f%%\n", ratio,
                gates.mark("staged event against raw", ratio >= 80.0), 100.0 * append_time.rate() / shaped_time.rate());
    return gates.finish();
}
