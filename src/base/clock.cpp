#include "base/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw {

namespace {

class SteadyClock final : public MonotonicClock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> wait_until(SteadyTime deadline) const override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

const MonotonicClock& steady_monotonic_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace tw
