/*
 * Checks that BlockingPool runs jobs on its own threads and that run_blocking brings their outcome
 * back to the awaiting coroutine. Coroutine tests drive an io_context on the test thread, so
 * resuming there can be told apart from work in the pool. The growth and shutdown tests block jobs
 * until released, which fixes what is running and what is queued. OnDrop objects in closures or a
 * coroutine frame make the destruction of unfinished work visible.
 */
#include "base/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using twtest::eventually;

// Sets a flag when destroyed, unless moved from.
struct OnDrop {
    explicit OnDrop(std::atomic<bool>& flag) : flag(&flag) {}
    // Nulling the source leaves one owner of the flag, so moving a closure into the pool does not
    // count as a drop.
    OnDrop(OnDrop&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
    ~OnDrop() {
        if (flag) *flag = true;
    }
    std::atomic<bool>* flag;
};

// The lambda may hold task and out by reference because io.run() finishes it before this function
// returns. A task that throws leaves out empty, since detached discards the exception, and value()
// then throws std::bad_optional_access.
template <class T>
T run_on_io(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    // A context that has run out of work stays stopped, so without this a second call on the same
    // io would leave run at once with out still empty.
    io.restart();
    io.run();
    return std::move(out.value());
}

TEST(BlockingPool, RunBlockingRunsInThePoolAndResumesOnTheCallersThread) {
    asio::io_context io;
    BlockingPool pool;
    const auto caller = std::this_thread::get_id();
    std::thread::id resumed_on;
    // The coroutine reads its captures through this temporary closure, which lives until the full
    // expression ends, after run_on_io has returned.
    auto ran_on = run_on_io(io, [&]() -> asio::awaitable<Result<std::thread::id>> {
        auto id = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
        resumed_on = std::this_thread::get_id();
        co_return id;
    }());
    ASSERT_TRUE(ran_on);
    EXPECT_NE(*ran_on, caller);
    EXPECT_EQ(resumed_on, caller);
}

TEST(BlockingPool, RunBlockingTurnsEveryOutcomeIntoAResult) {
    asio::io_context io;
    BlockingPool pool;

    auto value = run_on_io(io, run_blocking(pool, [] { return 7; }));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);

    auto nothing = run_on_io(io, run_blocking(pool, [] {}));
    EXPECT_TRUE(nothing);

    // A job that already returns a Result gives that Result, not a nested one.
    auto refused = run_on_io(io, run_blocking(pool, []() -> Result<int> { return fail("Room limit reached"); }));
    static_assert(std::is_same_v<decltype(refused), Result<int>>);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Room limit reached");

    auto thrown = run_on_io(io, run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "Unexpected internal failure");
    EXPECT_EQ(thrown.error().causes, std::vector<std::string>{"disk on fire"});

    auto odd = run_on_io(io, run_blocking(pool, [] { throw 42; }));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "Unexpected internal failure");
}

TEST(BlockingPool, AThrowingJobLeavesThePoolWorking) {
    BlockingPool pool(1);
    ASSERT_TRUE(pool.post([] { throw std::runtime_error("job failed"); }));
    std::promise<void> later;
    ASSERT_TRUE(pool.post([&] { later.set_value(); }));
    EXPECT_EQ(later.get_future().wait_for(60s), std::future_status::ready);
}

TEST(BlockingPool, GrowsOnDemandToItsMaximumAndShrinksWhenIdle) {
    BlockingPool pool(3, 50ms);
    EXPECT_EQ(pool.thread_count(), 0u);

    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    bool release = false;
    std::atomic<int> done = 0;
    for (int i = 0; i < 6; ++i) {
        pool.post([&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            // Waiting gives up the mutex, so other jobs can enter and be counted. Of the 6 jobs, 3
            // block here and the rest stay queued until release is set.
            changed.wait(lock, [&] { return release; });
            --running;
            ++done;
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return running == 3; }));
    }
    EXPECT_EQ(pool.thread_count(), 3u);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(eventually([&] { return done == 6; }));
    // most is a plain int, but done reaches 6 only after every job has updated it, and the atomic
    // read orders those writes before this one.
    EXPECT_EQ(most, 3);
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "idle threads did not end";

    // A pool that shrank to nothing starts a thread again.
    std::promise<void> again;
    pool.post([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(60s), std::future_status::ready);
}

TEST(BlockingPool, ShutdownWaitsForTheRunningJobAndDropsQueuedOnes) {
    BlockingPool pool(1);
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> running_finished = false;
    pool.post([&, gate = release.get_future()] {
        started.set_value();
        gate.wait();
        running_finished = true;
    });
    // The pool's single thread is now held at the gate, so the next job has to stay queued.
    started.get_future().wait();

    std::atomic<bool> queued_ran = false;
    std::atomic<bool> queued_dropped = false;
    pool.post([&, drop = OnDrop(queued_dropped)] { queued_ran = true; });

    std::atomic<bool> shutdown_returned = false;
    std::thread stopper([&] {
        pool.shutdown();
        shutdown_returned = true;
    });
    // The flag is set by destroying the queued closure while the gate is still shut, so shutdown
    // must discard the queue before the running job ends.
    ASSERT_TRUE(eventually([&] { return queued_dropped.load(); }));
    EXPECT_FALSE(shutdown_returned) << "shutdown returned while a job was still running";
    release.set_value();
    stopper.join();

    EXPECT_TRUE(running_finished);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(pool.thread_count(), 0u);

    std::atomic<bool> late_dropped = false;
    EXPECT_FALSE(pool.post([drop = OnDrop(late_dropped)] {}));
    EXPECT_TRUE(late_dropped);
}

TEST(BlockingPool, RunBlockingOnAShutPoolDropsTheCoroutine) {
    asio::io_context io;
    BlockingPool pool;
    pool.shutdown();
    std::atomic<bool> job_ran = false;
    std::atomic<bool> resumed = false;
    std::atomic<bool> dropped = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Lives in the coroutine frame, so dropped being set while resumed stays false shows
            // the frame was destroyed at its suspension point.
            OnDrop drop(dropped);
            co_await run_blocking(pool, [&] { job_ran = true; });
            resumed = true;
        },
        asio::detached);
    io.run();
    EXPECT_FALSE(job_ran);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace tw
