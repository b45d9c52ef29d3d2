#include "base/ticker.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw {

struct Ticker::Timer {
    explicit Timer(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
};

// A zero or negative period would divide by zero when skipping.
Ticker::Ticker(Clock::duration period) : period_(std::max(period, Clock::duration(1))) {}

Ticker::~Ticker() = default;

asio::awaitable<void> Ticker::tick() {
    if (!timer_) {
        timer_ = std::make_unique<Timer>(co_await asio::this_coro::executor);
        deadline_ = Clock::now();
    }
    timer_->timer.expires_at(deadline_);
    co_await timer_->timer.async_wait(asio::use_awaitable);
    deadline_ = next_tick_deadline(deadline_, Clock::now(), period_);
}

Ticker::Clock::time_point next_tick_deadline(Ticker::Clock::time_point deadline,
                                             Ticker::Clock::time_point now,
                                             Ticker::Clock::duration period) {
    auto next = deadline + period;
    if (now < next) return next;
    return deadline + period * ((now - deadline) / period + 1);
}

}  // namespace tw
