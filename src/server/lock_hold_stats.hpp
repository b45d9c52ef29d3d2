#pragma once
// How long the server-state lock is held: every take, from its guard's
// making to the mutex's release, counted in a fixed histogram of atomics
// (eight buckets to each doubling of nanoseconds, so a percentile read from
// it is at most an eighth above the true one). Beside it, the processor
// time the holding thread spent in each hold that one thread held to its
// release: the work done under the lock, without the time the holder
// waited for a processor, which on a busy machine is most of a long hold.
// Off unless the variable TW_LOCK_HOLD_STATS names a file: then the server
// rewrites that file with both histograms about once a second and when it
// stops cleanly, for a benchmark to read. Off, a take costs one relaxed
// load.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace tw {

inline constexpr const char* kLockHoldStatsVariable = "TW_LOCK_HOLD_STATS";

class LockHoldHistogram {
public:
    // Values below kSub nanoseconds have a bucket each; above, each
    // doubling is split into kSub buckets of equal width.
    static constexpr unsigned kSubBits = 3;
    static constexpr std::uint64_t kSub = std::uint64_t{1} << kSubBits;
    static constexpr std::size_t kBuckets = kSub + (64 - kSubBits) * kSub;

    static std::size_t bucket_of(std::uint64_t ns);
    // The largest value that falls in `bucket`.
    static std::uint64_t bucket_top(std::size_t bucket);

    void record(std::uint64_t ns) noexcept;

    // The counts as read at one moment (each bucket on its own).
    struct Summary {
        std::uint64_t count = 0;
        std::uint64_t max_ns = 0;
        std::array<std::uint64_t, kBuckets> counts{};

        // The nearest-rank percentile (`p` in (0, 1]) as the top of its
        // bucket, never above the largest value seen; 0 with no samples.
        std::uint64_t percentile_ns(double p) const;
    };
    Summary summary() const;

private:
    std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
    std::atomic<std::uint64_t> max_ns_{0};
};

// Set once at start when the variable names a file.
inline std::atomic<bool> lock_hold_timing{false};

// The one histogram of the process.
LockHoldHistogram& lock_hold_histogram();
// The holds' processor time, of those one thread held to the end.
LockHoldHistogram& lock_hold_cpu_histogram();

inline std::uint64_t lock_hold_clock_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The calling thread's processor time.
std::uint64_t thread_cpu_clock_ns();

// When a take began, on the steady clock; 0 when takes are not timed.
inline std::uint64_t lock_hold_start() {
    return lock_hold_timing.load(std::memory_order_relaxed) ? lock_hold_clock_ns() : 0;
}

// The file the variable names; none when it is unset or empty.
std::optional<std::filesystem::path> lock_hold_stats_path(const EnvLookup& env = process_env);

// {"writes", "count", "p50_us", "p99_us", "max_us", "buckets": [[top_us,
// count], ...] for the buckets that hold any, "cpu": the same five of the
// processor times}. `writes` numbers the file's rewrites, so a reader can
// wait for one made after a moment of its own.
std::string lock_hold_json(const LockHoldHistogram::Summary& summary, const LockHoldHistogram::Summary& cpu,
                           std::uint64_t writes);

// Writes the histogram's JSON beside `path` and renames it over `path`, so
// a reader sees one whole rewrite or the one before; nothing is synced.
Result<void> write_lock_hold_stats(const std::filesystem::path& path);

}  // namespace tw
