#pragma once
// The monotonic clock of the admission and rate limits, behind a seam so
// tests can walk through refills and windows without sleeping.

#include <chrono>

namespace tw {

using SteadyTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual SteadyTime now() const = 0;
};

// std::chrono::steady_clock.
const MonotonicClock& steady_monotonic_clock();

}  // namespace tw
