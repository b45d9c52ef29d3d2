// The two background loops on a clock that only the test moves: each tick is
// one `advance`, and the test waits until the loop is back at its ticker, so
// nothing sleeps through a period.

#include "startup/loops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

namespace asio = boost::asio;
using tw::Json;

class Loops : public ::testing::Test {
protected:
    // Declared first, so the runtime and the context go before the clock.
    twtest::ManualClock clock;
    // Declared before the contexts, whose blocking work (the store's writer
    // among it) runs on its pool: its end waits for that work before its
    // threads and executors go.
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(2));
    twtest::TempDir dir;
    std::shared_ptr<tw::ServerContext> context =
        twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(), Json::object(), clock,
                             tw::system_wall_clock(), runtime->blocking());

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

// The rows of a removed room leave the file a few per tick, each purge
// after the pass has let the lock go: one that someone else holds while the
// purge runs does not hold it up.
TEST_F(Loops, RemovedRoomsRowsLeaveWhileOthersHoldTheLock) {
    const std::string kept = "0c000000-0000-4000-8000-000000000001";
    const std::string temporary = "0c000000-0000-4000-8000-000000000002";
    twtest::TempDir rooms_dir;
    // A temporary room whose parent is gone goes at the first pass.
    auto community = twtest::make_context(
        rooms_dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
        {{"rooms", Json::array({Json{{"id", kept}, {"type", "text"}, {"name", "kept"}},
                                Json{{"id", temporary}, {"type", "call"}, {"name", "tmp"},
                                     {"temporaryParentId", "gone"}, {"temporaryCreatedAt", 0}}})},
         {"members", Json::array({Json{{"id", "tw_a"}}})}},
        clock, tw::system_wall_clock(), runtime->blocking());
    tw::Store* store = nullptr;
    {
        auto state = community->server_state.try_lock();
        ASSERT_TRUE(state.has_value());
        store = &(*state)->store;
        for (int n = 1; n <= 100; ++n)
            ASSERT_TRUE(twtest::store_event(*store, Json{{"id", "e-" + std::to_string(n)}, {"roomId", temporary},
                                                         {"kind", "message"}, {"senderId", "tw_a"}, {"sequence", n}}));
        ASSERT_TRUE(twtest::store_event(*store, Json{{"id", "e-kept"}, {"roomId", kept}, {"kind", "message"},
                                                     {"senderId", "tw_a"}, {"sequence", 1}}));
    }
    const auto event_rows = [&] {
        auto writing = store->write_lock();
        auto statement = store->connection().prepare("SELECT count(*) FROM events");
        EXPECT_TRUE(statement && statement->step_one_row());
        return statement->column_int64(0).value_or(-1);
    };

    std::optional<tw::ServerStateLock::Guard> taken;
    std::promise<void> lock_taken;
    std::atomic<bool> queue_for_lock{false};
    const twtest::FixedWallClock wall{std::chrono::milliseconds(1'800'000'000'000)};
    auto loop = spawn(tw::housekeeping_loop(community, runtime->blocking(), [&](tw::ServerState& state) {
        auto passed = tw::housekeeping_pass(state, wall);
        // Queued behind the pass, this takes the lock once the pass is done.
        if (queue_for_lock.exchange(false))
            asio::co_spawn(
                runtime->io(),
                [&]() -> asio::awaitable<void> { taken.emplace(co_await community->server_state.lock()); },
                [&](std::exception_ptr) { lock_taken.set_value(); });
        return passed;
    }));
    // The first tick stages the room's removal; its rows leave a few per tick
    // once it is installed (the store's writer commits it meanwhile).
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    const auto installed = [&] {
        auto state = community->server_state.try_lock();
        // Nothing staged is left either: no purge is on its way.
        return state && (*state)->store.document().lists.items(tw::LongList::rooms).size() == 1 && (*state)->store.staged().empty();
    };
    ASSERT_TRUE(twtest::eventually(installed));
    // The store's writer purges once the pass has let the lock go.
    const auto rows_become = [&](std::int64_t rows) {
        twtest::eventually([&] { return event_rows() == rows; });
        return event_rows();
    };
    if (event_rows() == 101) tick(tw::kHousekeepingInterval);
    EXPECT_EQ(rows_become(1 + 100 - static_cast<std::int64_t>(tw::kRemovedRowsPerPass)),
              1 + 100 - static_cast<std::int64_t>(tw::kRemovedRowsPerPass));

    // Held here, the store's write mutex keeps the purge from starting
    // until the lock has gone to someone else.
    auto writing = store->write_lock();
    queue_for_lock = true;
    clock.advance(tw::kHousekeepingInterval);
    ASSERT_EQ(lock_taken.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(taken.has_value());
    writing.unlock();
    // The rows leave while the lock is still held elsewhere. The loop may
    // then wait for the lock (for the removed rooms' uploads, once their
    // removal was answered) before it sleeps again.
    EXPECT_EQ(rows_become(1), 1);
    taken.reset();
    ASSERT_TRUE(clock.wait_for_sleepers(1));

    community->stopping->store(true);
    clock.advance(tw::kHousekeepingInterval);
    EXPECT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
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
