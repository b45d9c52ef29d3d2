#include "server/context.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::Json;
using twtest::make_context;

TEST(ServerContext, SfuChannelOnlyWhenTheSfuIsUpAtStart) {
    for (bool up : {false, true}) {
        twtest::TempDir dir;
        auto ice = std::make_shared<tw::IceProvider>();
        ice->local_relay = std::make_shared<tw::RelayHandle>();
        ice->local_relay->sfu = tw::SfuChannel{nullptr, std::make_shared<std::atomic<bool>>(up)};
        auto context = make_context(dir.path(), Json::object(), ice);
        auto state = context->server_state.try_lock();
        EXPECT_EQ((*state)->voice.sfu_channel.has_value(), up);
    }
}

// Work left for the lock while it is held runs under it, in the order left,
// as the holder lets it go, and its callers are woken after the release, in
// the same order; left while the lock is free, it runs at once.
TEST(ServerContext, TurnsLeftToTheHolderRunInOrderAsItLetsGo) {
    twtest::TempDir dir;
    auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    tw::ServerStateLock& lock = context->server_state;
    std::vector<int> ran;
    std::vector<int> woken;
    auto turn = [&](int n) {
        return [&ran, &woken, &lock, n](tw::ServerState&) -> tw::ServerStateLock::Wake {
            // Under the lock: nobody else can take it meanwhile.
            EXPECT_FALSE(lock.try_lock().has_value());
            ran.push_back(n);
            return [&woken, &lock, n] {
                EXPECT_TRUE(lock.try_lock().has_value());
                woken.push_back(n);
            };
        };
    };
    {
        auto held = lock.try_lock();
        ASSERT_TRUE(held);
        for (int n = 1; n <= 3; ++n) lock.leave_turn(turn(n), {});
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
    lock.leave_turn(turn(4), {});
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(woken, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(lock.try_lock().has_value());
}

// Many turns left at once are run a few to a hold: the lock is let go, and
// the callers of the first woken, before the later ones run.
TEST(ServerContext, ManyTurnsLeftAtOnceRunAFewToAHold) {
    twtest::TempDir dir;
    auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    tw::ServerStateLock& lock = context->server_state;
    constexpr int kTurns = 40;
    std::vector<int> ran, woken, woken_before_run;
    {
        auto held = lock.try_lock();
        ASSERT_TRUE(held);
        for (int n = 1; n <= kTurns; ++n)
            lock.leave_turn(
                [&, n](tw::ServerState&) -> tw::ServerStateLock::Wake {
                    ran.push_back(n);
                    woken_before_run.push_back(static_cast<int>(woken.size()));
                    return [&woken, n] { woken.push_back(n); };
                },
                {});
    }
    std::vector<int> all(kTurns);
    for (int n = 1; n <= kTurns; ++n) all[n - 1] = n;
    EXPECT_EQ(ran, all);
    EXPECT_EQ(woken, all);
    EXPECT_EQ(woken_before_run.front(), 0);
    EXPECT_GT(woken_before_run.back(), 0) << "every turn ran in the one hold";
    EXPECT_TRUE(lock.try_lock().has_value());
}

// Work for the lock on the blocking pool takes the lock on the pool's
// thread: while that thread is busy the lock stays free for everyone else.
// The work then runs under the lock; queued behind a holder (held when the
// work was asked for, or taken before its job ran), it runs once the holder
// lets go. Either way the lock is free again after it.
TEST(ServerContext, WorkForTheLockOnThePoolTakesItOnlyOnceAThreadRunsIt) {
    // One worker and one thread of the pool: what each runs next is known.
    auto built = tw::Runtime::build(1, 1);
    ASSERT_TRUE(built);
    auto& runtime = **built;
    twtest::TempDir dir;
    auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(), Json::object(),
                                tw::steady_monotonic_clock(), tw::system_wall_clock(), runtime.blocking());
    tw::ServerStateLock& lock = context->server_state;
    // Waits for the worker to run everything posted before: a task started
    // before this has posted its job and waits for it.
    auto worker_caught_up = [&runtime] {
        std::promise<void> reached;
        boost::asio::post(runtime.io(), [&reached] { reached.set_value(); });
        reached.get_future().wait();
    };
    auto start = [&](std::promise<tw::Result<int>>& outcome, int value) {
        boost::asio::co_spawn(
            runtime.io(),
            [&lock, &runtime, &outcome, value]() -> boost::asio::awaitable<void> {
                auto work = [&lock, value](tw::ServerState&) {
                    EXPECT_FALSE(lock.try_lock().has_value()) << "the work runs under the lock";
                    return value;
                };
                outcome.set_value(co_await tw::run_under_lock(lock, runtime.blocking(), work));
            },
            boost::asio::detached);
    };
    // Keeps the pool's one thread busy until the promise returned is kept.
    auto occupy_pool = [&runtime] {
        auto go_on = std::make_shared<std::promise<void>>();
        std::promise<void> busy;
        runtime.blocking().post([&busy, go_on] {
            busy.set_value();
            go_on->get_future().wait();
        });
        busy.get_future().wait();
        return go_on;
    };
    // While a holder has the lock: the work queues for it and has not run.
    auto queued_behind = [&lock](std::future<tw::Result<int>>& outcome) {
        ASSERT_TRUE(twtest::eventually([&lock] { return lock.has_waiters(); }, std::chrono::seconds(30)));
        EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    };
    auto ran_and_let_go = [&lock](std::future<tw::Result<int>>& outcome, int value) {
        auto done = outcome.get();
        ASSERT_TRUE(done);
        EXPECT_EQ(*done, value);
        EXPECT_TRUE(lock.try_lock().has_value());
    };

    // The pool's one thread is busy: the work's job waits, the lock does not.
    auto go_on = occupy_pool();
    std::promise<tw::Result<int>> first;
    start(first, 1);
    worker_caught_up();
    EXPECT_TRUE(lock.try_lock().has_value()) << "the lock is free while the job waits for a thread";
    go_on->set_value();
    auto first_done = first.get_future();
    ran_and_let_go(first_done, 1);

    // Held when the job runs: the work waits its turn behind the holder.
    std::promise<tw::Result<int>> second;
    auto second_done = second.get_future();
    {
        auto held = lock.try_lock();
        ASSERT_TRUE(held);
        start(second, 2);
        queued_behind(second_done);
    }
    ran_and_let_go(second_done, 2);

    // Free when called, taken before the job runs: the job finds it held,
    // and the work queues for it and runs once the holder lets go.
    auto go_on_again = occupy_pool();
    std::promise<tw::Result<int>> third;
    auto third_done = third.get_future();
    start(third, 3);
    worker_caught_up();
    {
        auto held = lock.try_lock();
        ASSERT_TRUE(held);
        go_on_again->set_value();
        queued_behind(third_done);
    }
    ran_and_let_go(third_done, 3);
}

TEST(ServerContext, ReleasingTheContextUnlocksTheInstance) {
    twtest::TempDir dir;
    {
        auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
        EXPECT_FALSE(tw::FileLock::try_lock(dir.path() / "community.lock").has_value());
    }
    EXPECT_TRUE(tw::FileLock::try_lock(dir.path() / "community.lock").has_value());
}

}  // namespace
