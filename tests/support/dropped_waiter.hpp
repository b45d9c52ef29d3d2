#pragma once
// The check every waiting primitive owes: a waiter whose io_context is
// destroyed is dropped, whether it was still queued or had just been handed
// what it waited for, and the next waiter gets it all the same.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace twtest {

// Sets a flag when the coroutine frame holding it is destroyed.
struct OnDrop {
    explicit OnDrop(bool& flag) : flag(&flag) {}
    ~OnDrop() { *flag = true; }
    bool* flag;
};

// `try_take()` returns an optional holder, free now or empty; `take()` an
// awaitable of a holder.
template <class TryTake, class Take>
void expect_dropped_waiter_strands_nothing(TryTake try_take, Take take) {
    namespace asio = boost::asio;
    for (bool handed_over_first : {false, true}) {
        SCOPED_TRACE(handed_over_first ? "dropped after the hand-over" : "dropped while queued");
        auto holder = try_take();
        ASSERT_TRUE(holder);

        std::optional<asio::io_context> doomed(std::in_place);
        bool doomed_took = false;
        bool doomed_dropped = false;
        asio::co_spawn(
            *doomed,
            [&]() -> asio::awaitable<void> {
                OnDrop drop(doomed_dropped);
                auto held = co_await take();
                doomed_took = true;
            },
            asio::detached);
        doomed->poll();

        asio::io_context survivor;
        bool survivor_took = false;
        asio::co_spawn(
            survivor,
            [&]() -> asio::awaitable<void> {
                auto held = co_await take();
                survivor_took = true;
            },
            asio::detached);
        survivor.poll();

        if (handed_over_first) holder.reset();
        doomed.reset();
        if (!handed_over_first) holder.reset();
        survivor.run();

        EXPECT_TRUE(doomed_dropped);
        EXPECT_FALSE(doomed_took);
        EXPECT_TRUE(survivor_took);
        EXPECT_TRUE(try_take());
    }
}

}  // namespace twtest
