#pragma once
// A fair counting semaphore for coroutines: work that may run only a few at
// a time across the server waits for a permit without holding a thread.
// Waiters are served strictly in arrival order, and a returned permit goes
// straight to the next waiter, so a newcomer never overtakes a queued one.

#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/release_guard.hpp"
#include "base/wait_list.hpp"

namespace tw {

namespace asio = boost::asio;

class AsyncSemaphore {
    struct ReturnPermit {
        AsyncSemaphore* semaphore;
        void operator()() const noexcept;
    };

public:
    // One permit; it returns when destroyed, on any thread. The semaphore
    // must outlive its permits and its waiters.
    using Permit = ReleaseGuard<ReturnPermit>;

    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Completes once the caller holds a permit; the waiter resumes on its
    // own executor. A task dropped while it waits leaves the queue, and one
    // dropped after a permit was handed to it passes the permit on. Throws
    // operation_aborted when cancelled through the coroutine's cancellation
    // slot before a permit was handed over.
    asio::awaitable<Permit> acquire();

    // A permit when one is free and nobody waits for one.
    std::optional<Permit> try_acquire();

    // Whether somebody waits for a permit now.
    bool has_waiters();

    // Whether a permit is free and nobody waits for one now: try_acquire
    // would succeed, unless somebody takes it first.
    bool looks_free();

private:
    void release();
    // Called with mutex_ held: hands the permit to the first waiter, or
    // makes it available.
    void release_locked();

    std::mutex mutex_;
    std::size_t available_;
    detail::WaitList waiters_;
};

using AsyncSemaphorePermit = AsyncSemaphore::Permit;

}  // namespace tw
