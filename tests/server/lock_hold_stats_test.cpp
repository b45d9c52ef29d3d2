/*
 * Checks how lock hold times are gathered and reported: a histogram takes nanosecond samples, its
 * summary gives count, maximum and percentiles, and the summaries of hold time and processor time
 * are written together as JSON. One test feeds a local histogram with known samples. Another takes
 * the real state lock and watches the shared histograms, which count only while a global timing
 * flag is on, so it compares with the counts it found at the start. The last covers how the output
 * path is looked up.
 */
#include "server/lock_hold_stats.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::LockHoldHistogram;

std::vector<std::uint64_t> repeated(std::uint64_t value, int times) { return std::vector<std::uint64_t>(times, value); }

std::vector<std::uint64_t> joined(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives count values from first upwards, step apart: steps(1'000, 1'000, 100) ends at 100'000, not
// at 101'000.
std::vector<std::uint64_t> steps(std::uint64_t first, std::uint64_t step, int count) {
    std::vector<std::uint64_t> values;
    for (int i = 0; i < count; ++i) values.push_back(first + step * static_cast<std::uint64_t>(i));
    return values;
}

// Each percentile is the nearest-rank sample's bucket top, at most an eighth
// above it, and never above the largest sample.
TEST(LockHoldStats, PercentilesOfKnownSamples) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> samples;
        std::uint64_t true_p50, p50, true_p99, p99, max;
    };
    // For 1 to 100 us, the 50th sample, 50'000, reads as 53'247, the top of its bucket, while the
    // 99th, 99'000, reads as 100'000 because the largest sample caps it. With 99 short holds in
    // 100 the 99th is still short; with 98 it is a long one.
    const std::vector<Case> cases = {
        {"none", {}, 0, 0, 0, 0, 0},
        {"below 8 ns, one bucket each", steps(0, 1, 8), 3, 3, 7, 7, 7},
        {"1 to 100 us", steps(1'000, 1'000, 100), 50'000, 53'247, 99'000, 100'000, 100'000},
        {"a rare long hold under p99", joined(repeated(5'000, 99), {10'000'000}), 5'000, 5'119, 5'000, 5'119,
         10'000'000},
        {"long holds at p99", joined(repeated(5'000, 98), repeated(10'000'000, 2)), 5'000, 5'119, 10'000'000,
         10'000'000, 10'000'000},
        {"all alike", repeated(3'000, 1'000), 3'000, 3'000, 3'000, 3'000, 3'000},
        {"the top bucket", {UINT64_MAX - 5}, UINT64_MAX - 5, UINT64_MAX - 5, UINT64_MAX - 5, UINT64_MAX - 5,
         UINT64_MAX - 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockHoldHistogram histogram;
        for (std::uint64_t ns : c.samples) histogram.record(ns);
        const auto summary = histogram.summary();
        EXPECT_EQ(summary.count, c.samples.size());
        EXPECT_EQ(summary.max_ns, c.max);
        EXPECT_EQ(summary.percentile_ns(0.5), c.p50);
        EXPECT_EQ(summary.percentile_ns(0.99), c.p99);
        EXPECT_EQ(summary.percentile_ns(1.0), c.max);
        for (auto [truth, read] : {std::pair{c.true_p50, c.p50}, std::pair{c.true_p99, c.p99}}) {
            EXPECT_GE(read, truth);
            // The bound is worked out in floating point because an eighth more than the sample
            // near UINT64_MAX would not fit in 64 bits.
            EXPECT_LE(static_cast<double>(read), static_cast<double>(truth) * 1.125);
        }

        // The processor times are written in the same form, beside.
        tw::LockHoldHistogram none;
        // The first summary is written at the top level and the second under "cpu". Swapping them
        // below sends the same samples through both places, so one set of checks serves for the
        // two.
        const tw::Json written = tw::Json::parse(tw::lock_hold_json(summary, none.summary(), 7));
        const tw::Json swapped = tw::Json::parse(tw::lock_hold_json(none.summary(), summary, 8));
        EXPECT_EQ(written["writes"], 7);
        EXPECT_EQ(swapped["writes"], 8);
        EXPECT_EQ(swapped["count"], 0);
        EXPECT_EQ(written["cpu"]["count"], 0);
        EXPECT_TRUE(written["cpu"]["buckets"].empty());
        for (const tw::Json& times : {written, swapped["cpu"]}) {
            EXPECT_EQ(times["count"], c.samples.size());
            EXPECT_DOUBLE_EQ(times["p99_us"].get<double>(), static_cast<double>(c.p99) / 1e3);
            EXPECT_DOUBLE_EQ(times["max_us"].get<double>(), static_cast<double>(c.max) / 1e3);
            std::uint64_t in_buckets = 0;
            // The second element of a bucket is its sample count; the sum shows that no sample is
            // lost or written twice.
            for (const auto& bucket : times["buckets"]) in_buckets += bucket[1].get<std::uint64_t>();
            EXPECT_EQ(in_buckets, c.samples.size());
        }
    }
}

// Every take of the lock is counted once timing is on, and none before;
// its processor time when one thread held it to the end, or from where a
// thread it moved to said it holds it.
TEST(LockHoldStats, EachTakeOfTheStateLockIsCountedWhenTimed) {
    twtest::TempDir dir;
    auto context = twtest::make_context(dir.path(), tw::Json::object(), std::make_shared<tw::IceProvider>());
    const auto before = tw::lock_hold_histogram().summary().count;
    const auto cpu_before = tw::lock_hold_cpu_histogram().summary().count;
    (void)context->server_state.try_lock();
    EXPECT_EQ(tw::lock_hold_histogram().summary().count, before);
    EXPECT_EQ(tw::lock_hold_cpu_histogram().summary().count, cpu_before);
    tw::lock_hold_timing.store(true);
    // Each guard is moved before it goes out of scope, so one take involves two guard objects. It
    // must still count once: three takes add 3, not 6.
    for (int i = 0; i < 3; ++i) {
        auto guard = context->server_state.try_lock();
        ASSERT_TRUE(guard.has_value());
        auto moved = std::move(*guard);
    }
    // Let go on another thread: its processor time only once that thread
    // said it holds it.
    for (const bool said : {false, true}) {
        auto guard = context->server_state.try_lock();
        ASSERT_TRUE(guard.has_value());
        // The join comes before the end of the loop body, so guard outlives the thread's reference
        // to it and the lock is free again for the next round.
        std::thread([&guard, said] {
            auto moved = std::move(*guard);
            if (said) moved.held_here();
        }).join();
    }
    tw::lock_hold_timing.store(false);
    // Three takes on this thread and two handed to another make 5 holds. Processor time is counted
    // for the first three and for the one hand-over that called held_here, which makes 4.
    EXPECT_EQ(tw::lock_hold_histogram().summary().count, before + 5);
    EXPECT_EQ(tw::lock_hold_cpu_histogram().summary().count, cpu_before + 4);

    const auto path = dir.path() / "holds.json";
    ASSERT_TRUE(tw::write_lock_hold_stats(path).has_value());
    const tw::Json written = tw::Json::parse(twtest::read_text(path));
    // The file must carry the totals of the shared histograms, including whatever was counted
    // before this test.
    EXPECT_EQ(written["count"], before + 5);
    EXPECT_EQ(written["cpu"]["count"], cpu_before + 4);
}

TEST(LockHoldStats, OnlyANamedFileTurnsItOn) {
    const auto lookup = [](std::optional<std::string> value) {
        // Stands in for the environment: it answers only to the expected variable name, so asking
        // for another name finds nothing. The value is captured by copy because the returned
        // function outlives the parameter.
        return [value](const std::string& name) { return name == tw::kLockHoldStatsVariable ? value : std::nullopt; };
    };
    EXPECT_FALSE(tw::lock_hold_stats_path(lookup(std::nullopt)).has_value());
    EXPECT_FALSE(tw::lock_hold_stats_path(lookup("")).has_value());
    EXPECT_EQ(tw::lock_hold_stats_path(lookup("/tmp/holds.json")), std::filesystem::path("/tmp/holds.json"));
}

}  // namespace
