#include "base/semaphore.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tw
