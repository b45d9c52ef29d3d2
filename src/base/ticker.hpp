#pragma once
// A periodic tick for a coroutine's loop. When the loop falls behind, the
// ticks it missed are skipped rather than delivered in a burst: the next tick
// falls on the next multiple of the period after the late one.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"

namespace tw {

namespace asio = boost::asio;

class Ticker {
public:
    using Duration = SteadyTime::duration;

    // Ticks on `clock`, which must outlive the ticker.
    explicit Ticker(Duration period, const MonotonicClock& clock = steady_monotonic_clock());
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // Completes at the next tick; the first tick completes at once. Waits on
    // the calling coroutine's executor, and always suspends, even for a tick
    // that is already due. One coroutine ticks at a time.
    asio::awaitable<void> tick();

private:
    const MonotonicClock& clock_;
    Duration period_;
    std::optional<SteadyTime> deadline_;
};

// The deadline after a tick that was due at `deadline` and taken at `now`:
// one period later, or when that has passed too, the next multiple of the
// period after `now`.
SteadyTime next_tick_deadline(SteadyTime deadline, SteadyTime now, Ticker::Duration period);

}  // namespace tw
