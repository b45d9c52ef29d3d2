// The termination signals: the first SIGINT or SIGTERM is caught once, and
// from then on both end the process as they do by default.

#include <gtest/gtest.h>
#include <signal.h>

#include "base/runtime.hpp"
#include "platform/signals.hpp"

namespace {

namespace asio = boost::asio;

void* current_handler(int signal_number) {
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    return reinterpret_cast<void*>(action.sa_handler);
}

TEST(TerminationSignals, FirstSignalIsCaughtThenDefaultsReturn) {
    auto runtime = std::move(*tw::Runtime::build(1));
    for (int signal_number : {SIGTERM, SIGINT}) {
        auto signals = tw::TerminationSignals::install();
        ASSERT_TRUE(signals.has_value());
        EXPECT_NE(current_handler(SIGINT), reinterpret_cast<void*>(SIG_DFL));
        EXPECT_NE(current_handler(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
        int caught = 0;
        auto done = runtime->block_on([&]() -> asio::awaitable<tw::Result<void>> {
            raise(signal_number);
            caught = co_await signals->wait();
            co_return tw::Result<void>{};
        });
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(caught, signal_number);
        EXPECT_EQ(current_handler(SIGINT), reinterpret_cast<void*>(SIG_DFL));
        EXPECT_EQ(current_handler(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
    }
}

TEST(TerminationSignals, BrokenPipesAreIgnored) {
    tw::ignore_broken_pipe_signal();
    EXPECT_EQ(current_handler(SIGPIPE), reinterpret_cast<void*>(SIG_IGN));
}

}  // namespace
