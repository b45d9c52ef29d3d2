/*
 * Checks a bounded queue whose producers push without waiting and whose consumer is a coroutine
 * awaiting pop. A push is refused when the queue is full or closed, while pop hands out what is
 * left after close and then gives an empty optional, which ends the consumer's loop. The later
 * tests push or close from other threads to check that a parked consumer wakes.
 */
#include "base/bounded_queue.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(BoundedQueue, FullAndClosedQueuesRefuseAndTheConsumerDrainsAfterClose) {
    asio::io_context io;
    BoundedQueue<std::string> queue(3);
    EXPECT_TRUE(queue.try_push("a"));
    EXPECT_TRUE(queue.try_push("b"));
    EXPECT_TRUE(queue.try_push("c"));
    EXPECT_FALSE(queue.try_push("full"));
    EXPECT_FALSE(queue.closed());
    queue.close();
    EXPECT_TRUE(queue.closed());
    EXPECT_FALSE(queue.try_push("closed"));

    std::vector<std::string> received;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await queue.pop()) received.push_back(*item);
            ended = true;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(ended);
}

TEST(BoundedQueue, ParkedConsumerIsWokenByProducersOnOtherThreads) {
    asio::io_context io;
    // The 20000 items far exceed the capacity of 128, so producers can find the queue full and
    // have to retry.
    BoundedQueue<std::pair<int, int>> queue(128);
    constexpr int kProducers = 4;
    constexpr int kItems = 5000;

    std::vector<std::vector<int>> received(kProducers);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await queue.pop()) received[item->first].push_back(item->second);
            ended = true;
        },
        asio::detached);
    std::thread consumer([&] { io.run(); });

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                // Producers never wait in the queue; this test retries a
                // refused push so that every item arrives.
                while (!queue.try_push({p, i})) std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers) t.join();
    // Closing has to wait for the producers: a closed queue refuses every push, so one still
    // retrying would spin forever.
    queue.close();
    consumer.join();

    EXPECT_TRUE(ended);
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(received[p].size(), std::size_t{kItems});
        // Order is checked per producer only; nothing is asserted about how the four interleave.
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[p][i], i) << "producer " << p;
    }
}

TEST(BoundedQueue, CloseWakesAParkedConsumer) {
    asio::io_context io;
    BoundedQueue<int> queue(1);
    // The outer optional tells whether pop has completed, the inner one whether it gave an item.
    std::optional<std::optional<int>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await queue.pop(); }, asio::detached);
    // Runs the coroutine until it parks on the empty queue, so close has a waiter to wake.
    io.poll();
    ASSERT_FALSE(result);

    std::thread closer([&] { queue.close(); });
    closer.join();
    io.run();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace tw
