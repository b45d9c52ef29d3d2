// The store's log checkpoints on a real SQLite file: the writing
// connection never copies its log itself, the checkpointer's passes let the
// log start over, and steady commits cannot grow it without bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <cstdint>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"
#include "store/wal_checkpoints.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace {

using tw::kCheckpointFrames;
using tw::kCheckpointFramesHeld;

struct Log {
    tw::sql::Connection connection;
    std::vector<int> frames;
    std::int64_t rows = 0;

    void insert(std::mutex& writers) {
        std::lock_guard writing(writers);
        auto statement = connection.prepare("INSERT INTO t(v) VALUES (?1)");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind_int64(1, rows));
        ASSERT_TRUE(statement->run());
        ++rows;
    }
};

Log open_log(const std::filesystem::path& path) {
    auto connection = tw::sql::Connection::open(path, tw::sql::Connection::Mode::read_write);
    if (!connection) throw std::runtime_error(connection.error().message);
    // Durability is not under test: commits without syncs come fast enough
    // to outrun any checkpoint.
    auto made = connection->execute_batch(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; CREATE TABLE t(v INTEGER NOT NULL);");
    if (!made) throw std::runtime_error(made.error().message);
    return Log{std::move(*connection), {}, 0};
}

// Each commit's frames are recorded and told to `checkpointer`.
void watch(Log& log, tw::LogCheckpointer& checkpointer) {
    log.connection.watch_log([&log, &checkpointer](int frames) {
        log.frames.push_back(frames);
        checkpointer.log_grew(frames);
    });
}

// A log on a new file, watched by a checkpointer from its first commit.
struct Watched {
    twtest::TempDir dir;
    std::filesystem::path path = dir.path() / "log.sqlite3";
    Log log = open_log(path);
    std::mutex writers;
    tw::LogCheckpointer checkpointer{path, &writers};

    Watched() { watch(log, checkpointer); }
};

// A log on a new file whose commits' frames are recorded, filled with no
// checkpointer until a commit leaves at least `frames` in it.
struct Filled {
    twtest::TempDir dir;
    std::filesystem::path path = dir.path() / "log.sqlite3";
    Log log = open_log(path);
    std::mutex writers;

    explicit Filled(int frames) {
        log.connection.watch_log([this](int count) { log.frames.push_back(count); });
        while (log.frames.empty() || log.frames.back() < frames) log.insert(writers);
    }
};

std::int64_t row_count(tw::sql::Connection& connection) {
    auto statement = connection.prepare("SELECT count(*) FROM t");
    if (!statement || !statement->step_one_row()) return -1;
    return statement->column_int64(0).value_or(-1);
}

TEST(LogCheckpoints, TheWriterNeverCopiesItsLogAndAPassLetsItStartOver) {
    Filled filled(2 * kCheckpointFrames);
    const auto& path = filled.path;
    Log& log = filled.log;
    std::mutex& writers = filled.writers;
    // Past SQLite's own threshold and nothing copied: the log only grew.
    EXPECT_TRUE(std::is_sorted(log.frames.begin(), log.frames.end()));

    tw::LogCheckpointer checkpointer(path, &writers);
    watch(log, checkpointer);
    log.insert(writers);
    ASSERT_TRUE(twtest::eventually([&] { return checkpointer.passes() >= 1; }));
    const int before = log.frames.back();
    log.insert(writers);
    EXPECT_LT(log.frames.back(), before);
    EXPECT_LT(log.frames.back(), kCheckpointFrames);
    checkpointer.stop();
    EXPECT_EQ(row_count(log.connection), log.rows);
}

// Commits a little apart, as one member's messages come: each pass finds a
// few new frames, so a passive one never copies the whole log; the pass
// after one that left only a few holds the writers for them, and the log
// starts over long before passes hold the writers for its size.
TEST(LogCheckpoints, PacedCommitsLetTheLogStartOverSoonAfterAPass) {
    Watched watched;
    Log& log = watched.log;
    const auto started_over = [&] {
        return log.frames.size() >= 2 && log.frames.back() < log.frames[log.frames.size() - 2];
    };
    while (!started_over() && (log.frames.empty() || log.frames.back() < kCheckpointFramesHeld)) {
        log.insert(watched.writers);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(started_over());
    EXPECT_LT(*std::max_element(log.frames.begin(), log.frames.end()), 2 * kCheckpointFrames);
    watched.checkpointer.stop();
    EXPECT_EQ(row_count(log.connection), log.rows);
}

// A commit whose transaction began before a pass ended writes after the
// frames the pass copied, so the log grows instead of starting over; the
// pass that follows holds the writers for those few frames, and the next
// commit starts the log over rather than a whole threshold later.
TEST(LogCheckpoints, ACommitBegunBeforeACompletePassStillLetsTheLogStartOver) {
    Filled filled(kCheckpointFrames);
    const auto& path = filled.path;
    Log& log = filled.log;
    std::mutex& writers = filled.writers;
    const int found = log.frames.back();

    tw::LogCheckpointer checkpointer(path, &writers);
    ASSERT_TRUE(log.connection.execute_batch("BEGIN DEFERRED; SELECT count(*) FROM t;"));
    checkpointer.log_grew(found);
    ASSERT_TRUE(twtest::eventually([&] { return checkpointer.passes() >= 1; }));
    watch(log, checkpointer);
    log.insert(writers);
    ASSERT_TRUE(log.connection.execute_batch("COMMIT"));
    EXPECT_GT(log.frames.back(), found);

    ASSERT_TRUE(twtest::eventually([&] { return checkpointer.passes() >= 2; }));
    log.insert(writers);
    EXPECT_LT(log.frames.back(), found);
    checkpointer.stop();
    EXPECT_EQ(row_count(log.connection), log.rows);
}

// A pass that held the writers and copied the whole log is not followed by
// another when the log grows all the same: nothing committed during it, so
// a reader keeps the log from starting over, and a pass for each commit
// while it reads would hold the writers at every commit. The test holds the
// writers itself, so a pass asked for stays due.
TEST(LogCheckpoints, AReaderThatKeepsTheLogFromStartingOverDoesNotMakeEveryCommitAPass) {
    Filled filled(kCheckpointFrames);
    const auto& path = filled.path;
    Log& log = filled.log;
    std::mutex& writers = filled.writers;
    std::mutex unheld;
    const int found = log.frames.back();
    auto reader = tw::sql::Connection::open(path, tw::sql::Connection::Mode::read_write);
    ASSERT_TRUE(reader);
    const auto read_anew = [&](const std::string& first) {
        ASSERT_TRUE(reader->execute_batch((first + "BEGIN DEFERRED; SELECT count(*) FROM t;").c_str()));
    };
    read_anew("");

    tw::LogCheckpointer checkpointer(path, &writers);
    checkpointer.log_grew(found);
    ASSERT_TRUE(twtest::eventually([&] { return checkpointer.passes() >= 1; }));
    watch(log, checkpointer);
    {
        // Copied whole, but the reader keeps it: the log grows, and the pass
        // that follows holds the writers.
        std::unique_lock held(writers);
        log.insert(unheld);
        EXPECT_GT(log.frames.back(), found);
        EXPECT_TRUE(checkpointer.pass_due());
        read_anew("COMMIT; ");
    }
    ASSERT_TRUE(twtest::eventually([&] { return checkpointer.passes() >= 2; }));
    {
        std::unique_lock held(writers);
        const int before = log.frames.back();
        log.insert(unheld);
        EXPECT_GT(log.frames.back(), before);
        EXPECT_FALSE(checkpointer.pass_due());
    }
    ASSERT_TRUE(reader->execute_batch("COMMIT"));
    checkpointer.stop();
    EXPECT_EQ(row_count(log.connection), log.rows);
}

// Commits that each rewrite a large row, as a big community's changes
// rewrite its state row: a pass is asked for only once the log holds several
// of them, so each pass copies the row's pages once for all of those, not
// once per commit; passes follow, the log starts over, and nothing is lost.
TEST(LogCheckpoints, LargeCommitsAreCopiedSeveralToAPass) {
    Watched watched;
    Log& log = watched.log;
    ASSERT_TRUE(log.connection.execute_batch("CREATE TABLE state(id INTEGER PRIMARY KEY, payload BLOB NOT NULL)"));
    // About 600 pages of 4 KiB: more than a quarter of SQLite's threshold.
    const std::vector<std::uint8_t> payload(600 * 4000, 0x5a);
    const auto rewrite = [&] {
        std::lock_guard writing(watched.writers);
        auto statement = log.connection.prepare("INSERT OR REPLACE INTO state(id, payload) VALUES (1, ?1)");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind_blob(1, payload));
        ASSERT_TRUE(statement->run());
    };
    for (int commit = 0; commit < 3; ++commit) rewrite();
    ASSERT_GT(log.frames.back(), kCheckpointFrames);
    EXPECT_EQ(watched.checkpointer.passes(), 0u);
    EXPECT_FALSE(watched.checkpointer.pass_due()) << "three rewrites of the row are less than four";

    const auto started_over = [&] {
        return log.frames.size() >= 2 && log.frames.back() < log.frames[log.frames.size() - 2];
    };
    for (int commit = 3; commit < 40 && !started_over(); ++commit) {
        rewrite();
        if (watched.checkpointer.pass_due()) {
            ASSERT_TRUE(twtest::eventually([&] { return !watched.checkpointer.pass_due(); }));
        }
    }
    EXPECT_TRUE(started_over());
    EXPECT_GE(watched.checkpointer.passes(), 1u);
    EXPECT_LT(*std::max_element(log.frames.begin(), log.frames.end()), tw::kCheckpointFramesMost);
    watched.checkpointer.stop();
    auto reader = tw::sql::Connection::open(watched.path, tw::sql::Connection::Mode::read_only);
    ASSERT_TRUE(reader);
    auto statement = reader->prepare("SELECT length(payload) FROM state WHERE id = 1");
    ASSERT_TRUE(statement && statement->step_one_row());
    EXPECT_EQ(statement->column_int64(0).value_or(-1), static_cast<std::int64_t>(payload.size()));
}

TEST(LogCheckpoints, SteadyCommitsCannotGrowTheLogWithoutBound) {
    Watched watched;
    Log& log = watched.log;
    // Never a pause between two commits; without a bound the log would end
    // ten times the size at which passes hold the writers off.
    std::int64_t written = 0;
    int last = 0;
    while (written < 10 * kCheckpointFramesHeld) {
        log.insert(watched.writers);
        written += std::max(log.frames.back() - last, 1);
        last = log.frames.back();
    }
    EXPECT_LT(*std::max_element(log.frames.begin(), log.frames.end()), 3 * kCheckpointFramesHeld);
    watched.checkpointer.stop();
    EXPECT_EQ(row_count(log.connection), log.rows);
    // Everything a pass copied is in the database file; the rest is read
    // from the log, so nothing went missing either way.
    auto reader = tw::sql::Connection::open(watched.path, tw::sql::Connection::Mode::read_only);
    ASSERT_TRUE(reader);
    EXPECT_EQ(row_count(*reader), log.rows);
}

}  // namespace
