#include "base/async_semaphore.hpp"

namespace tw {

void AsyncSemaphore::ReturnPermit::operator()() const noexcept { semaphore->release(); }

asio::awaitable<AsyncSemaphorePermit> AsyncSemaphore::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (available_ != 0 && waiters_.empty()) {
            --available_;
            co_return Permit(ReturnPermit{this});
        }
    }
    bool handed_over = co_await waiters_.wait(
        mutex_,
        [this] {
            // Returned between the first look and the wait, with nobody ahead.
            if (available_ == 0 || !waiters_.empty()) return true;
            --available_;
            return false;
        },
        [this] { release_locked(); });
    if (!handed_over) detail::throw_wait_cancelled();
    co_return Permit(ReturnPermit{this});
}

std::optional<AsyncSemaphorePermit> AsyncSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return Permit(ReturnPermit{this});
}

bool AsyncSemaphore::has_waiters() {
    std::lock_guard lock(mutex_);
    return !waiters_.empty();
}

bool AsyncSemaphore::looks_free() {
    std::lock_guard lock(mutex_);
    return available_ > 0 && waiters_.empty();
}

void AsyncSemaphore::release() {
    detail::WakeGuard wake;
    std::lock_guard lock(mutex_);
    release_locked();
}

void AsyncSemaphore::release_locked() {
    // The permit stays taken while it passes to a waiter, so nobody barges in.
    if (!waiters_.wake_front()) ++available_;
}

}  // namespace tw
