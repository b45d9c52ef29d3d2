#pragma once
// A periodic tick for a coroutine's loop. When the loop falls behind, the
// ticks it missed are skipped rather than delivered in a burst: the next tick
// falls on the next multiple of the period after the late one.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tw {

namespace asio = boost::asio;

class Ticker {
public:
    using Clock = std::chrono::steady_clock;

    explicit Ticker(Clock::duration period);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // Completes at the next tick; the first tick completes at once. Waits on
    // the calling coroutine's executor, and always suspends, even for a tick
    // that is already due. One coroutine ticks at a time.
    asio::awaitable<void> tick();

private:
    struct Timer;
    std::unique_ptr<Timer> timer_;
    Clock::duration period_;
    Clock::time_point deadline_{};
};

// The deadline after a tick that was due at `deadline` and taken at `now`:
// one period later, or when that has passed too, the next multiple of the
// period after `now`.
Ticker::Clock::time_point next_tick_deadline(Ticker::Clock::time_point deadline,
                                             Ticker::Clock::time_point now,
                                             Ticker::Clock::duration period);

}  // namespace tw
