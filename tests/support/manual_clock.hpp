#pragma once
// A monotonic clock that only moves when a test moves it, and a helper for
// numbered keys.

#include <chrono>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "base/clock.hpp"

namespace twtest {

class ManualClock final : public tw::MonotonicClock {
public:
    tw::SteadyTime now() const override { return now_; }
    void advance(std::chrono::nanoseconds d) { now_ += d; }

private:
    tw::SteadyTime now_ = tw::SteadyTime{} + std::chrono::hours(1000);
};

// A wall clock stopped at one instant.
class FixedWallClock final : public tw::WallClock {
public:
    explicit FixedWallClock(std::chrono::milliseconds since_epoch) : now_(since_epoch) {}
    FixedWallClock(std::int64_t unix_seconds, int millis)
        : now_(std::chrono::seconds(unix_seconds) + std::chrono::milliseconds(millis)) {}
    tw::SystemTime now() const override { return now_; }

private:
    tw::SystemTime now_;
};

// Builds "prefix" + n without the temporary that trips g++ 12's -Wrestrict.
inline std::string numbered(std::string_view prefix, long n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

}  // namespace twtest
