#pragma once
// A counting semaphore that is only ever tried: a missing permit is an
// immediate refusal, never a wait.

#include <atomic>
#include <cstddef>
#include <optional>

namespace tw {

class TrySemaphore;

// One permit; it returns to its semaphore when destroyed. The semaphore must
// outlive its permits.
class SemaphorePermit {
public:
    SemaphorePermit(SemaphorePermit&& other) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit();

private:
    friend class TrySemaphore;
    explicit SemaphorePermit(TrySemaphore* semaphore) : semaphore_(semaphore) {}
    void release() noexcept;
    TrySemaphore* semaphore_;
};

class TrySemaphore {
public:
    explicit TrySemaphore(std::size_t permits) : available_(permits) {}
    TrySemaphore(const TrySemaphore&) = delete;
    TrySemaphore& operator=(const TrySemaphore&) = delete;

    std::optional<SemaphorePermit> try_acquire();

private:
    friend class SemaphorePermit;
    std::atomic<std::size_t> available_;
};

}  // namespace tw
