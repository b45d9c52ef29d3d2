// The two background loops on a clock that only the test moves: each tick is
// one `advance`, and the test waits until the loop is back at its ticker, so
// nothing sleeps through a period.

#include "startup/loops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>

#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

namespace asio = boost::asio;
using tw::Json;

class Loops : public ::testing::Test {
protected:
    // Declared first, so the runtime and the context go before the clock.
    twtest::ManualClock clock;
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(2));
    twtest::TempDir dir;
    std::shared_ptr<tw::ServerContext> context = twtest::make_context(
        dir.path(), Json::object(), std::make_shared<tw::IceProvider>(), Json::object(), clock);

    std::future<void> spawn(asio::awaitable<void> task) {
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        asio::co_spawn(runtime->io(), std::move(task), [done](std::exception_ptr) { done->set_value(); });
        return ended;
    }

    // Moves the clock by `period` and waits until the loop waits for its
    // next tick again.
    void tick(tw::SteadyTime::duration period) {
        clock.advance(period);
        ASSERT_TRUE(clock.wait_for_sleepers(1));
    }

    // Sets `stopping` and lets the loop see it at its next tick.
    void stop(std::future<void>& loop, tw::SteadyTime::duration period) {
        context->stopping->store(true);
        clock.advance(period);
        EXPECT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
};

TEST_F(Loops, SnapshotsAreSentOnlyWhenSomethingChanged) {
    auto& dirty = *context->snapshot_dirty;
    std::atomic<int> broadcasts{0};
    auto loop = spawn(tw::snapshot_loop(context, runtime->blocking(), [&](tw::ServerState& state) {
        EXPECT_EQ(state.snapshot_dirty.get(), context->snapshot_dirty.get());
        ++broadcasts;
    }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Idle ticks take no lock: a held lock does not hold the loop up.
    {
        auto held = context->server_state.try_lock();
        ASSERT_TRUE(held.has_value());
        for (int i = 0; i < 3; ++i) tick(tw::kSnapshotInterval);
    }
    EXPECT_EQ(broadcasts, 0);
    // Many changes between two ticks make one broadcast, which clears the flag.
    for (int i = 0; i < 50; ++i) dirty.store(true);
    tick(tw::kSnapshotInterval);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_FALSE(dirty.load());
    tick(tw::kSnapshotInterval);
    EXPECT_EQ(broadcasts, 1);
    // A change that someone else has sent under the lock by the time the
    // loop looks (before or after it waited for the lock) sends nothing.
    {
        auto held = context->server_state.try_lock();
        ASSERT_TRUE(held.has_value());
        dirty.store(true);
        clock.advance(tw::kSnapshotInterval);
        dirty.store(false);
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(broadcasts, 1);
    stop(loop, tw::kSnapshotInterval);
}

TEST_F(Loops, HousekeepingTakesTheLockEveryTickAndSurvivesFaults) {
    std::atomic<int> passes{0};
    auto loop = spawn(tw::housekeeping_loop(context, runtime->blocking(), [&](tw::ServerState&) -> tw::Result<void> {
        if (++passes % 2 == 0) throw std::runtime_error("fault in a pass");
        return tw::fail("the pass failed");
    }));
    // The first tick is at once.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(passes, 1);
    for (int i = 2; i <= 4; ++i) {
        tick(tw::kHousekeepingInterval);
        EXPECT_EQ(passes, i);
    }
    // A tick whose lock is held waits for it, and then passes.
    {
        auto held = context->server_state.try_lock();
        ASSERT_TRUE(held.has_value());
        clock.advance(tw::kHousekeepingInterval);
        EXPECT_EQ(passes, 4);
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(passes, 5);
    stop(loop, tw::kHousekeepingInterval);
}

TEST_F(Loops, StoppingBeforeTheStartEndsBothAtOnce) {
    context->stopping->store(true);
    context->snapshot_dirty->store(true);
    std::atomic<bool> touched{false};
    auto held = context->server_state.try_lock();
    auto snapshots =
        spawn(tw::snapshot_loop(context, runtime->blocking(), [&](tw::ServerState&) { touched = true; }));
    auto housekeeping = spawn(tw::housekeeping_loop(context, runtime->blocking(), [&](tw::ServerState&) {
        touched = true;
        return tw::Result<void>{};
    }));
    // Neither waits for the held lock, nor for a tick.
    EXPECT_EQ(snapshots.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(housekeeping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(touched);
}

}  // namespace
