#include "startup/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <thread>

#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tw::Json;
using twtest::make_context;

// Runs a loop until it ends, and reports whether it did within `limit`.
bool ends_within(std::future<void>& f, std::chrono::milliseconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
}

std::future<void> spawn(tw::Runtime& runtime, asio::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::co_spawn(runtime.io(), std::move(task), [done](std::exception_ptr) { done->set_value(); });
    return f;
}

TEST(Loops, SnapshotsAreSentOnlyWhenSomethingChanged) {
    auto runtime = std::move(*tw::Runtime::build(2));
    twtest::TempDir dir;
    auto shared = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    auto& dirty = shared->snapshot_dirty;
    std::atomic<int> broadcasts{0};
    auto loop = spawn(*runtime, tw::snapshot_loop(shared, runtime->blocking(),
                                                  [&](tw::ServerState& state) {
                                                      EXPECT_EQ(state.snapshot_dirty.get(), dirty.get());
                                                      ++broadcasts;
                                                  }));
    // Idle ticks take no lock: a held lock does not hold the loop up.
    {
        auto held = shared->server_state.try_lock();
        ASSERT_TRUE(held.has_value());
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(broadcasts, 0);
    // Many changes between two ticks make one broadcast.
    for (int i = 0; i < 50; ++i) dirty->store(true);
    while (dirty->load()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(broadcasts, 1);
    // A change that finds the flag already cleared by someone else under the
    // lock sends nothing.
    {
        auto held = shared->server_state.try_lock();
        dirty->store(true);
        std::this_thread::sleep_for(200ms);
        dirty->store(false);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(broadcasts, 1);
    shared->stopping->store(true);
    EXPECT_TRUE(ends_within(loop, 5s));
}

TEST(Loops, HousekeepingTakesTheLockEveryTickAndSurvivesFaults) {
    auto runtime = std::move(*tw::Runtime::build(2));
    twtest::TempDir dir;
    auto shared = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    std::atomic<int> passes{0};
    auto loop = spawn(*runtime, tw::housekeeping_loop(shared, runtime->blocking(), [&](tw::ServerState&) -> tw::Result<void> {
        if (++passes % 2 == 0) throw std::runtime_error("fault in a pass");
        return tw::fail("the pass failed");
    }));
    while (passes < 3) std::this_thread::sleep_for(20ms);
    shared->stopping->store(true);
    EXPECT_TRUE(ends_within(loop, 5s));
}

TEST(Loops, StoppingBeforeTheStartEndsBothAtOnce) {
    auto runtime = std::move(*tw::Runtime::build(1));
    twtest::TempDir dir;
    auto shared = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    shared->snapshot_dirty->store(true);
    shared->stopping->store(true);
    bool touched = false;
    auto held = shared->server_state.try_lock();
    auto snapshots = spawn(*runtime, tw::snapshot_loop(shared, runtime->blocking(),
                                                       [&](tw::ServerState&) { touched = true; }));
    auto housekeeping = spawn(*runtime, tw::housekeeping_loop(shared, runtime->blocking(), [&](tw::ServerState&) {
        touched = true;
        return tw::Result<void>{};
    }));
    // Neither waits for the held lock.
    EXPECT_TRUE(ends_within(snapshots, 5s));
    EXPECT_TRUE(ends_within(housekeeping, 5s));
    EXPECT_FALSE(touched);
}

}  // namespace
