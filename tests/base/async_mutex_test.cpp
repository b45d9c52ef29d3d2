#include "base/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "support/dropped_waiter.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Runs an io_context on several threads until it runs out of work.
class Threads {
public:
    Threads(asio::io_context& io, int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([&io] { io.run(); });
    }
    ~Threads() { join(); }
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

TEST(AsyncMutex, WaitersAcquireInArrivalOrderAcrossThreads) {
    asio::io_context io;
    BlockingPool pool(8);
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    // Every waiter starts on one strand, so they queue in spawn order; the
    // strand's handlers still run on any of the context's threads.
    constexpr int kWaiters = 64;
    auto strand = asio::make_strand(io);
    std::vector<int> order;
    for (int i = 0; i < kWaiters; ++i) {
        asio::co_spawn(
            strand,
            [&, i]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
                switch (i % 4) {
                case 0:
                    break;
                case 1:
                {
                    // Released on a pool thread, before this coroutine resumes.
                    auto release = [g = std::move(guard)]() mutable { auto released = std::move(g); };
                    co_await run_blocking(pool, std::move(release));
                    break;
                }
                case 2:
                    // Released on a pool thread at some later point.
                    pool.post([g = std::move(guard)] {});
                    break;
                case 3:
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    break;
                }
            },
            asio::detached);
    }
    std::promise<void> queued;
    asio::post(strand, [&] { queued.set_value(); });

    Threads threads(io, 4);
    queued.get_future().wait();
    EXPECT_FALSE(mutex.try_lock()) << "a newcomer overtook the queue";
    holder.reset();
    threads.join();
    pool.shutdown();

    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ContentionLosesNoWakeUpAndKeepsTheCounterExact) {
    asio::io_context io;
    BlockingPool pool(16);
    AsyncMutex mutex;
    long counter = 0;  // deliberately not atomic: the mutex alone protects it
    constexpr int kTasks = 200;
    constexpr int kRounds = 25;
    std::atomic<int> finished = 0;

    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            io,
            [&, t]() -> asio::awaitable<void> {
                for (int r = 0; r < kRounds; ++r) {
                    if ((t + r) % 7 == 0) {
                        if (auto guard = mutex.try_lock()) {
                            ++counter;
                            continue;
                        }
                    }
                    auto guard = co_await mutex.lock();
                    const long seen = counter;
                    // Hold the lock across a suspension; the coroutine may
                    // come back on another thread.
                    if ((t + r) % 3 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    if ((t + r) % 5 == 0) {
                        auto write = [&counter, seen, g = std::move(guard)]() mutable {
                            counter = seen + 1;
                            auto released = std::move(g);
                        };
                        co_await run_blocking(pool, std::move(write));
                    } else {
                        counter = seen + 1;
                    }
                }
                ++finished;
            },
            asio::detached);
    }

    std::promise<void> done;
    std::thread runner([&] {
        Threads threads(io, 4);
        threads.join();
        done.set_value();
    });
    // A lost wake-up leaves a waiter parked for good; don't hang on it.
    if (done.get_future().wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "tasks still waiting for the mutex; " << finished << " of " << kTasks << " finished";
        io.stop();
    }
    runner.join();
    pool.shutdown();
    EXPECT_EQ(finished, kTasks);
    EXPECT_EQ(counter, long{kTasks} * kRounds);
}

// A waiter's context that is destroyed drops the waiter: whether it was still
// queued or had just been handed the lock, the next waiter must get it.
TEST(AsyncMutex, DroppedWaiterNeverStrandsTheLock) {
    AsyncMutex mutex;
    twtest::expect_dropped_waiter_strands_nothing([&] { return mutex.try_lock(); }, [&] { return mutex.lock(); });
}

TEST(AsyncMutex, CancelledWaiterThrowsAndLeavesTheQueue) {
    asio::io_context io;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    asio::cancellation_signal cancel;
    std::exception_ptr cancelled_error;
    bool cancelled_locked = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            cancelled_locked = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled_error = e; }));
    bool next_locked = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            next_locked = true;
        },
        asio::detached);
    io.poll();

    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_FALSE(cancelled_locked);
    ASSERT_TRUE(cancelled_error);
    try {
        std::rethrow_exception(cancelled_error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }

    holder.reset();
    io.run();
    EXPECT_TRUE(next_locked);
}

}  // namespace
}  // namespace tw
