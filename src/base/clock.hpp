#pragma once
// The monotonic clock of the limits, windows and tickers, behind a seam so
// tests can walk through refills, windows and periods without sleeping.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tw {

using SteadyTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual SteadyTime now() const = 0;
    // Completes once now() has reached `deadline`, on the calling coroutine's
    // executor. Always suspends, even for a deadline that has passed.
    virtual boost::asio::awaitable<void> wait_until(SteadyTime deadline) const = 0;
};

// std::chrono::steady_clock, waited on with asio's steady timer.
const MonotonicClock& steady_monotonic_clock();

}  // namespace tw
