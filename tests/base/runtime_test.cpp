#include "base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, ParseWorkerCount) {
    struct Case {
        std::string value;
        std::optional<std::size_t> count;
    };
    const Case cases[] = {
        {"4", 4},
        {"+4", 4},
        {"1", 1},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"-1", std::nullopt},
        {"4a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++4", std::nullopt},
        {" 4", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_worker_count(c.value);
        if (c.count) {
            ASSERT_TRUE(parsed) << '"' << c.value << '"';
            EXPECT_EQ(*parsed, *c.count);
        } else {
            ASSERT_FALSE(parsed) << '"' << c.value << '"';
            EXPECT_NE(parsed.error().message.find("TESSELLWIND_WORKER_THREADS"), std::string::npos);
            EXPECT_NE(parsed.error().message.find('"' + c.value + '"'), std::string::npos) << parsed.error().message;
        }
    }
    // Bytes that are not text are shown escaped, never echoed raw.
    auto binary = parse_worker_count("4\xff\n");
    ASSERT_FALSE(binary);
    EXPECT_NE(binary.error().message.find("\"4\\xff\\x0a\""), std::string::npos) << binary.error().message;
}

TEST(Runtime, BlockOnReturnsTheBodysOutcome) {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    Runtime& rt = **runtime;

    EXPECT_TRUE(rt.block_on([]() -> asio::awaitable<Result<void>> { co_return Result<void>{}; }));

    auto refused = rt.block_on([]() -> asio::awaitable<Result<void>> { co_return fail("Another process owns this instance"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Another process owns this instance");

    auto thrown = rt.block_on([]() -> asio::awaitable<Result<void>> {
        throw std::runtime_error("unexpected");
        co_return Result<void>{};
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "Unexpected internal failure");
    EXPECT_EQ(thrown.error().causes, std::vector<std::string>{"unexpected"});

    rt.shutdown();
    EXPECT_FALSE(rt.block_on([]() -> asio::awaitable<Result<void>> { co_return Result<void>{}; }));
}

TEST(Runtime, AHandlerThatThrowsDoesNotStopTheWorker) {
    auto runtime = Runtime::build(1);
    ASSERT_TRUE(runtime);
    asio::post((*runtime)->io(), [] { throw std::runtime_error("handler failed"); });
    EXPECT_TRUE((*runtime)->block_on([]() -> asio::awaitable<Result<void>> { co_return Result<void>{}; }));
}

// Fires a promise when the frame holding it is destroyed.
struct OnDrop {
    explicit OnDrop(std::promise<void>& p) : promise(&p) {}
    OnDrop(OnDrop&& other) noexcept : promise(std::exchange(other.promise, nullptr)) {}
    ~OnDrop() {
        if (promise) promise->set_value();
    }
    std::promise<void>* promise;
};

bool fired(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

// At shutdown every pending task is dropped without resuming, before the
// running blocking job is waited for (that job here ends only once it sees a
// task dropped); a queued blocking job never runs.
TEST(Runtime, ShutdownDropsTasksThenWaitsForTheRunningBlockingJob) {
    auto runtime = Runtime::build(2, 1);
    ASSERT_TRUE(runtime);
    Runtime& rt = **runtime;

    std::promise<void> sleeper_parked, sleeper_dropped, waiter_dropped, queued_dropped, job_started;
    auto sleeper_gone = sleeper_dropped.get_future();
    auto waiter_gone = waiter_dropped.get_future();
    auto queued_gone = queued_dropped.get_future();
    std::atomic<bool> sleeper_resumed = false, waiter_resumed = false, queued_ran = false;
    std::atomic<bool> job_saw_drop = false, job_finished = false;

    auto started = rt.block_on([&]() -> asio::awaitable<Result<void>> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&, executor]() -> asio::awaitable<void> {
                OnDrop drop(sleeper_dropped);
                asio::steady_timer timer(executor, 24h);
                sleeper_parked.set_value();
                co_await timer.async_wait(asio::use_awaitable);
                sleeper_resumed = true;
            },
            asio::detached);
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                OnDrop drop(waiter_dropped);
                co_await run_blocking(rt.blocking(), [&] {
                    job_started.set_value();
                    job_saw_drop = sleeper_gone.wait_for(60s) == std::future_status::ready;
                    job_finished = true;
                });
                waiter_resumed = true;
            },
            asio::detached);
        co_return Result<void>{};
    });
    ASSERT_TRUE(started);
    // The waiter's job holds the pool's one thread until the sleeper is
    // dropped, so the next job can only queue.
    sleeper_parked.get_future().wait();
    job_started.get_future().wait();
    rt.blocking().post([&, drop = OnDrop(queued_dropped)] { queued_ran = true; });

    rt.shutdown();

    EXPECT_TRUE(fired(sleeper_gone));
    EXPECT_FALSE(sleeper_resumed);
    EXPECT_TRUE(job_saw_drop) << "the running job was waited for before tasks were dropped";
    EXPECT_TRUE(job_finished);
    EXPECT_TRUE(fired(waiter_gone));
    EXPECT_FALSE(waiter_resumed);
    EXPECT_TRUE(fired(queued_gone));
    EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace tw
