#include "base/semaphore.hpp"

namespace tw {

void TrySemaphore::ReturnPermit::operator()() const noexcept {
    semaphore->available_.fetch_add(1, std::memory_order_release);
}

std::optional<SemaphorePermit> TrySemaphore::try_acquire() {
    std::size_t available = available_.load(std::memory_order_relaxed);
    while (available > 0) {
        if (available_.compare_exchange_weak(available, available - 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return SemaphorePermit(ReturnPermit{this});
        }
    }
    return std::nullopt;
}

}  // namespace tw
