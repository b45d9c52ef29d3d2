#include "base/ticker.hpp"

#include <algorithm>

namespace tw {

// A zero or negative period would divide by zero when skipping.
Ticker::Ticker(Duration period, const MonotonicClock& clock)
    : clock_(clock), period_(std::max(period, Duration(1))) {}

asio::awaitable<void> Ticker::tick() {
    if (!deadline_) deadline_ = clock_.now();
    co_await clock_.wait_until(*deadline_);
    deadline_ = next_tick_deadline(*deadline_, clock_.now(), period_);
}

SteadyTime next_tick_deadline(SteadyTime deadline, SteadyTime now, Ticker::Duration period) {
    auto next = deadline + period;
    if (now < next) return next;
    return deadline + period * ((now - deadline) / period + 1);
}

}  // namespace tw
