#pragma once
// A fair mutex for coroutines: a semaphore of one permit. Waiters are served
// strictly in the order they arrived, and an unlock hands the lock straight
// to the next waiter, so a newcomer can never overtake a queued one. The
// guard is an owned value: it can move into a blocking-pool job and be
// released there, on another thread.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_semaphore.hpp"

namespace tw {

class AsyncMutex {
public:
    // Holds the lock until it is destroyed. The mutex must outlive its guards
    // and its waiters.
    using Guard = AsyncSemaphorePermit;

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once the caller owns the lock; the waiter resumes on its own
    // executor. A task dropped while it waits leaves the queue, and one
    // dropped after the lock was handed to it passes the lock on. Throws
    // operation_aborted when cancelled through the coroutine's cancellation
    // slot before the lock was handed over.
    boost::asio::awaitable<Guard> lock() { return permit_.acquire(); }

    // The lock when it is free and nobody waits for it.
    std::optional<Guard> try_lock() { return permit_.try_acquire(); }

    // Whether somebody waits for the lock now.
    bool has_waiters() { return permit_.has_waiters(); }

    // Whether the lock is free and nobody waits for it now.
    bool looks_free() { return permit_.looks_free(); }

private:
    AsyncSemaphore permit_{1};
};

using AsyncMutexGuard = AsyncMutex::Guard;

}  // namespace tw
