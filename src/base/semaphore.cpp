#include "base/semaphore.hpp"

#include <utility>

namespace tw {

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
    if (TrySemaphore* semaphore = std::exchange(semaphore_, nullptr)) {
        semaphore->available_.fetch_add(1, std::memory_order_release);
    }
}

std::optional<SemaphorePermit> TrySemaphore::try_acquire() {
    std::size_t available = available_.load(std::memory_order_relaxed);
    while (available > 0) {
        if (available_.compare_exchange_weak(available, available - 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return SemaphorePermit(this);
        }
    }
    return std::nullopt;
}

}  // namespace tw
