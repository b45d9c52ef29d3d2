#include "base/ticker.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ticker, NextDeadlineSkipsWhatWasMissed) {
    const Clock::time_point d{1000s};
    const auto p = Clock::duration(100ms);
    struct Case {
        Clock::duration late;
        Clock::duration next;
    };
    const Case cases[] = {
        {0ms, 100ms},     // on time
        {99ms, 100ms},    // late, but the next tick is still ahead
        {100ms, 200ms},   // exactly on the next tick: it is skipped
        {250ms, 300ms},   // two missed: one tick now, the next on the grid
        {1000ms, 1100ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_tick_deadline(d, d + c.late, p), d + c.next)
            << "late by " << std::chrono::duration_cast<std::chrono::milliseconds>(c.late).count() << " ms";
    }
}

TEST(Ticker, FirstTickIsImmediate) {
    asio::io_context io;
    int ticks = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Ticker ticker(24h);
            co_await ticker.tick();
            ++ticks;
        },
        asio::detached);
    io.run_for(60s);
    EXPECT_EQ(ticks, 1);
}

// A loop that overruns ten periods gets one late tick, then ticks on the
// original grid again, never a burst of the missed ones. Only lower bounds
// are checked: a timer never fires early, however slow the machine.
TEST(Ticker, SlowLoopSkipsMissedTicks) {
    constexpr auto kPeriod = Clock::duration(20ms);
    asio::io_context io;
    Clock::time_point start, third, fourth;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Ticker ticker(kPeriod);
            start = Clock::now();
            co_await ticker.tick();
            std::this_thread::sleep_for(kPeriod * 10 + kPeriod / 2);
            co_await ticker.tick();
            co_await ticker.tick();
            third = Clock::now();
            co_await ticker.tick();
            fourth = Clock::now();
        },
        asio::detached);
    io.run();
    EXPECT_GE(third - start, kPeriod * 11);
    EXPECT_GE(fourth - start, kPeriod * 12);
}

// On a clock that only the test moves, a tick completes exactly when its
// deadline has come and never before, and a late loop gets one tick, then
// the original grid again.
TEST(Ticker, TicksOnTheClockItIsGiven) {
    constexpr auto kPeriod = std::chrono::milliseconds(100);
    twtest::ManualClock clock;
    const auto start = clock.now();
    std::vector<Clock::duration> ticks;
    asio::io_context io;
    // The waits are the clock's, not the context's: keep the context open.
    auto work = asio::make_work_guard(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Ticker ticker(kPeriod, clock);
            for (int i = 0; i < 4; ++i) {
                co_await ticker.tick();
                ticks.push_back(clock.now() - start);
            }
        },
        asio::detached);
    io.poll();
    ASSERT_EQ(ticks.size(), 1u);  // the first tick is immediate
    clock.advance(kPeriod - std::chrono::milliseconds(1));
    io.poll();
    EXPECT_EQ(ticks.size(), 1u);
    clock.advance(std::chrono::milliseconds(1));
    io.poll();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1], kPeriod);
    // Ten and a half periods late: one tick at once, the next on the grid.
    clock.advance(kPeriod * 10 + kPeriod / 2);
    io.poll();
    ASSERT_EQ(ticks.size(), 3u);
    clock.advance(kPeriod / 2 - std::chrono::milliseconds(1));
    io.poll();
    EXPECT_EQ(ticks.size(), 3u);
    clock.advance(std::chrono::milliseconds(1));
    work.reset();
    io.run();
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks[3], kPeriod * 12);
}

}  // namespace
}  // namespace tw
