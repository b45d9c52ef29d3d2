#pragma once
// A fair mutex for coroutines. Waiters are served strictly in the order they
// arrived, and an unlock hands the lock straight to the next waiter, so a
// newcomer can never overtake a queued one. The guard is an owned value: it
// can move into a blocking-pool job and be released there, on another thread.

#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/release_guard.hpp"
#include "base/wait_list.hpp"

namespace tw {

namespace asio = boost::asio;

class AsyncMutex {
    struct Unlock {
        AsyncMutex* mutex;
        void operator()() const noexcept;
    };

public:
    // Holds the lock until it is destroyed. The mutex must outlive its guards
    // and its waiters.
    using Guard = ReleaseGuard<Unlock>;

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once the caller owns the lock; the waiter resumes on its own
    // executor. A task dropped while it waits leaves the queue, and one
    // dropped after the lock was handed to it passes the lock on. Throws
    // operation_aborted when cancelled through the coroutine's cancellation
    // slot before the lock was handed over.
    asio::awaitable<Guard> lock();

    // The lock when it is free and nobody waits for it.
    std::optional<Guard> try_lock();

private:
    void unlock();
    // Called with mutex_ held: hands the lock to the first waiter, or frees it.
    void release_locked();

    std::mutex mutex_;
    bool locked_ = false;
    detail::WaitList waiters_;
};

using AsyncMutexGuard = AsyncMutex::Guard;

}  // namespace tw
