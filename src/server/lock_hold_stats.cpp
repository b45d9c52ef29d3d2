#include "server/lock_hold_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <system_error>

#include <time.h>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace tw {

std::size_t LockHoldHistogram::bucket_of(std::uint64_t ns) {
    if (ns < kSub) return static_cast<std::size_t>(ns);
    const unsigned doubling = 63u - static_cast<unsigned>(std::countl_zero(ns));
    const unsigned shift = doubling - kSubBits;
    const std::uint64_t sub = (ns >> shift) - kSub;
    return static_cast<std::size_t>(kSub + shift * kSub + sub);
}

std::uint64_t LockHoldHistogram::bucket_top(std::size_t bucket) {
    if (bucket < kSub) return bucket;
    const std::uint64_t shift = (bucket - kSub) / kSub;
    const std::uint64_t sub = (bucket - kSub) % kSub;
    return ((kSub + sub) << shift) + ((std::uint64_t{1} << shift) - 1);
}

void LockHoldHistogram::record(std::uint64_t ns) noexcept {
    counts_[bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t seen = max_ns_.load(std::memory_order_relaxed);
    while (ns > seen && !max_ns_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

LockHoldHistogram::Summary LockHoldHistogram::summary() const {
    Summary summary;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        summary.counts[b] = counts_[b].load(std::memory_order_relaxed);
        summary.count += summary.counts[b];
    }
    summary.max_ns = max_ns_.load(std::memory_order_relaxed);
    return summary;
}

std::uint64_t LockHoldHistogram::Summary::percentile_ns(double p) const {
    if (count == 0) return 0;
    const auto wanted = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count)));
    const std::uint64_t rank = std::clamp<std::uint64_t>(wanted, 1, count);
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        seen += counts[b];
        if (seen >= rank) return std::min(bucket_top(b), max_ns);
    }
    return max_ns;
}

LockHoldHistogram& lock_hold_histogram() {
    static LockHoldHistogram histogram;
    return histogram;
}

LockHoldHistogram& lock_hold_cpu_histogram() {
    static LockHoldHistogram histogram;
    return histogram;
}

std::uint64_t thread_cpu_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<std::filesystem::path> lock_hold_stats_path(const EnvLookup& env) {
    auto value = env(kLockHoldStatsVariable);
    if (!value || value->empty()) return std::nullopt;
    return std::filesystem::path(*value);
}

namespace {

Json summary_json(const LockHoldHistogram::Summary& summary) {
    const auto us = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e3; };
    Json buckets = Json::array();
    for (std::size_t b = 0; b < LockHoldHistogram::kBuckets; ++b)
        if (summary.counts[b] != 0) buckets.push_back(Json::array({us(LockHoldHistogram::bucket_top(b)), summary.counts[b]}));
    return Json{{"count", summary.count},
                {"p50_us", us(summary.percentile_ns(0.5))},
                {"p99_us", us(summary.percentile_ns(0.99))},
                {"max_us", us(summary.max_ns)},
                {"buckets", std::move(buckets)}};
}

}  // namespace

std::string lock_hold_json(const LockHoldHistogram::Summary& summary, const LockHoldHistogram::Summary& cpu,
                           std::uint64_t writes) {
    Json written = summary_json(summary);
    written["writes"] = writes;
    written["cpu"] = summary_json(cpu);
    return written.dump();
}

Result<void> write_lock_hold_stats(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> writes{0};
    const std::string text =
        lock_hold_json(lock_hold_histogram().summary(), lock_hold_cpu_histogram().summary(), writes.fetch_add(1) + 1);
    auto temporary = path;
    temporary += ".";
    temporary += new_uuid_v4();
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text << '\n';
        if (!out.flush()) return fail("Could not write " + temporary.string());
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return fail("Could not replace " + path.string());
    }
    return {};
}

}  // namespace tw
