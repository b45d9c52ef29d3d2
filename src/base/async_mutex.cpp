#include "base/async_mutex.hpp"

namespace tw {

void AsyncMutex::Unlock::operator()() const noexcept { mutex->unlock(); }

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    {
        std::lock_guard lock(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(Unlock{this});
        }
    }
    bool handed_over = co_await waiters_.wait(
        mutex_,
        [this] {
            // Freed between the first look and the wait: take it.
            if (locked_) return true;
            locked_ = true;
            return false;
        },
        [this] { release_locked(); });
    if (!handed_over) detail::throw_wait_cancelled();
    co_return Guard(Unlock{this});
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(Unlock{this});
}

void AsyncMutex::unlock() {
    detail::WakeGuard wake;
    std::lock_guard lock(mutex_);
    release_locked();
}

void AsyncMutex::release_locked() {
    // The lock stays taken while it passes to a waiter, so nobody barges in.
    if (!waiters_.wake_front()) locked_ = false;
}

}  // namespace tw
