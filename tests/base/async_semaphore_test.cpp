#include "base/semaphore.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async_semaphore.hpp"
#include "base/blocking_pool.hpp"
#include "support/dropped_waiter.hpp"

namespace tw {
namespace {

TEST(TrySemaphore, PermitsRunOutAndReturnOnceEach) {
    TrySemaphore semaphore(2);
    auto first = semaphore.try_acquire();
    auto second = semaphore.try_acquire();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(semaphore.try_acquire());

    // A move hands the permit over; only the last holder returns it.
    std::optional<SemaphorePermit> moved(std::move(*first));
    first.reset();
    EXPECT_FALSE(semaphore.try_acquire());
    moved.reset();
    auto third = semaphore.try_acquire();
    ASSERT_TRUE(third);
    EXPECT_FALSE(semaphore.try_acquire());

    // Assigning over a permit returns the one it held.
    *second = std::move(*third);
    third.reset();
    EXPECT_TRUE(semaphore.try_acquire());
    second.reset();
    auto a = semaphore.try_acquire();
    auto b = semaphore.try_acquire();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(semaphore.try_acquire());
}

TEST(TrySemaphore, ConcurrentHoldersNeverExceedThePermits) {
    constexpr std::size_t kPermits = 3;
    TrySemaphore semaphore(kPermits);
    std::atomic<std::size_t> holders = 0;
    std::atomic<std::size_t> most = 0;
    std::atomic<long> granted = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (auto permit = semaphore.try_acquire()) {
                    const auto now = ++holders;
                    std::size_t seen = most;
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    ++granted;
                    --holders;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most, kPermits);
    EXPECT_GT(granted, 0);

    std::vector<SemaphorePermit> all;
    while (auto permit = semaphore.try_acquire()) all.push_back(std::move(*permit));
    EXPECT_EQ(all.size(), kPermits);
}

// Raises `most` to `now` when it is larger.
void note_most(std::atomic<std::size_t>& most, std::size_t now) {
    std::size_t seen = most;
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
}

TEST(AsyncSemaphore, WaitersGetPermitsInArrivalOrderAndNeverMoreHoldThemThanThereAre) {
    constexpr std::size_t kPermits = 3;
    constexpr int kWaiters = 48;
    asio::io_context io;
    BlockingPool pool(8);
    AsyncSemaphore semaphore(kPermits);
    std::vector<AsyncSemaphorePermit> held;
    while (auto permit = semaphore.try_acquire()) held.push_back(std::move(*permit));
    ASSERT_EQ(held.size(), kPermits);

    // The waiters run on one thread, so they queue in spawn order and resume
    // in the order the permits were handed to them; each holds its permit
    // across work on a pool thread, where the holders overlap and give
    // their permits back.
    std::vector<int> order;
    std::atomic<std::size_t> holders = 0;
    std::atomic<std::size_t> most = 0;
    for (int i = 0; i < kWaiters; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto permit = co_await semaphore.acquire();
                order.push_back(i);
                note_most(most, ++holders);
                auto work = [&holders, i, p = std::move(permit)]() mutable {
                    for (int k = 0; k < 1000; ++k) std::this_thread::yield();
                    --holders;
                    // Given back on the pool thread, before or after the
                    // waiter resumes.
                    if (i % 2 == 0) {
                        auto given_back = std::move(p);
                    }
                };
                co_await run_blocking(pool, std::move(work));
            },
            asio::detached);
    }
    // A newcomer never overtakes the queue, even with a permit free.
    asio::post(io, [&] {
        held.pop_back();
        EXPECT_FALSE(semaphore.try_acquire());
        held.clear();
    });
    io.run();
    pool.shutdown();

    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_LE(most, kPermits);
    std::vector<AsyncSemaphorePermit> all;
    while (auto permit = semaphore.try_acquire()) all.push_back(std::move(*permit));
    EXPECT_EQ(all.size(), kPermits);
}

// A waiter's context that is destroyed drops the waiter: whether it was still
// queued or had just been handed a permit, the next waiter must get one.
TEST(AsyncSemaphore, DroppedWaiterNeverStrandsAPermit) {
    AsyncSemaphore semaphore(1);
    twtest::expect_dropped_waiter_strands_nothing([&] { return semaphore.try_acquire(); },
                                                  [&] { return semaphore.acquire(); });
}

}  // namespace
}  // namespace tw
