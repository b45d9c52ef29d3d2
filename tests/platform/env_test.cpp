/*
 * Checks how the worker count follows from an environment variable, first through a lookup passed
 * in and then through the real process environment. An unset variable falls back to the processor
 * count, while an empty or zero value is refused.
 */
#include "platform/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace tw {
namespace {

TEST(Environment, WorkerCountFollowsTheVariable) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of 1.
    const std::size_t processors = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    struct Case {
        std::optional<std::string> value;
        std::optional<std::size_t> workers;  // none: refused
    };
    const Case cases[] = {
        {std::nullopt, processors},
        {"+3", 3},
        {"12", 12},
        {"", std::nullopt},
        {"0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const std::string& name) {
            // Answers for this one name only, so a lookup under another name would find nothing.
            return name == kWorkerThreadsVariable ? c.value : std::nullopt;
        };
        auto workers = worker_count_from_environment(lookup);
        EXPECT_EQ(workers ? std::optional(*workers) : std::nullopt, c.workers) << c.value.value_or("(unset)");
    }
}

TEST(Environment, ProcessEnvironmentIsReadAsItStands) {
    ::unsetenv(kWorkerThreadsVariable);
    EXPECT_EQ(process_env(kWorkerThreadsVariable), std::nullopt);
    auto fallback = worker_count_from_environment();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, std::max<std::size_t>(std::thread::hardware_concurrency(), 1));

    ::setenv(kWorkerThreadsVariable, "+3", 1);
    EXPECT_EQ(process_env(kWorkerThreadsVariable), "+3");
    // Results are kept and checked only after the variable is unset again, so a failed assertion
    // cannot leave it set for later tests.
    auto set = worker_count_from_environment();
    ::setenv(kWorkerThreadsVariable, "", 1);
    EXPECT_EQ(process_env(kWorkerThreadsVariable), "");
    auto empty = worker_count_from_environment();
    ::unsetenv(kWorkerThreadsVariable);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, 3u);
    EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace tw
