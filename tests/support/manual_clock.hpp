#pragma once
// A monotonic clock that only moves when a test moves it, wall clocks
// stopped at one instant or moved by hand, and a helper for numbered keys.

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/time.hpp"

namespace twtest {

// Coroutines that wait on it (tickers, loops) resume on their own executors
// once `advance` has carried the time past their deadlines; a test can wait
// until they are back, so nothing sleeps through a period. A coroutine still
// waiting when the clock goes is dropped with it, so tests end their loops
// first.
class ManualClock final : public tw::MonotonicClock {
public:
    tw::SteadyTime now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    boost::asio::awaitable<void> wait_until(tw::SteadyTime deadline) const override {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this, deadline](auto handler) {
                auto executor = boost::asio::get_associated_executor(handler);
                {
                    std::lock_guard lock(mutex_);
                    sleepers_.emplace_back(deadline, std::move(executor), std::move(handler));
                }
                wake_due();
            },
            boost::asio::use_awaitable);
    }

    void advance(std::chrono::nanoseconds d) {
        {
            std::lock_guard lock(mutex_);
            now_ += d;
        }
        wake_due();
    }

    // Waits (a few seconds at most) until `count` coroutines wait on the
    // clock; false when they never came.
    bool wait_for_sleepers(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_.size() == count; });
    }

private:
    struct Sleeper {
        Sleeper(tw::SteadyTime d, boost::asio::any_io_executor e, boost::asio::any_completion_handler<void()> h)
            : deadline(d), executor(std::move(e)), handler(std::move(h)) {}
        tw::SteadyTime deadline;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };

    // Boost 1.81's any_completion_handler cannot be move-assigned, so the
    // sleepers are only ever spliced between lists, never moved.
    void wake_due() const {
        std::list<Sleeper> due;
        {
            std::lock_guard lock(mutex_);
            for (auto it = sleepers_.begin(); it != sleepers_.end();) {
                auto next = std::next(it);
                if (it->deadline <= now_) due.splice(due.end(), sleepers_, it);
                it = next;
            }
        }
        changed_.notify_all();
        for (auto& sleeper : due) boost::asio::post(sleeper.executor, std::move(sleeper.handler));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::list<Sleeper> sleepers_;
    tw::SteadyTime now_ = tw::SteadyTime{} + std::chrono::hours(1000);
};

// A wall clock stopped at one instant.
class FixedWallClock final : public tw::WallClock {
public:
    explicit FixedWallClock(std::chrono::milliseconds since_epoch) : now_(since_epoch) {}
    FixedWallClock(std::int64_t unix_seconds, int millis)
        : now_(std::chrono::seconds(unix_seconds) + std::chrono::milliseconds(millis)) {}
    tw::SystemTime now() const override { return now_; }

private:
    tw::SystemTime now_;
};

// A wall clock that only moves when a test moves it.
class ManualWallClock final : public tw::WallClock {
public:
    explicit ManualWallClock(std::chrono::milliseconds since_epoch) : now_(since_epoch) {}
    tw::SystemTime now() const override { return now_; }
    void advance(std::chrono::milliseconds d) { now_ += d; }

private:
    tw::SystemTime now_;
};

// Builds "prefix" + n without the temporary that trips g++ 12's -Wrestrict.
inline std::string numbered(std::string_view prefix, long n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

}  // namespace twtest
