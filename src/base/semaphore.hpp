#pragma once
// A counting semaphore that is only ever tried: a missing permit is an
// immediate refusal, never a wait.

#include <atomic>
#include <cstddef>
#include <optional>

#include "base/release_guard.hpp"

namespace tw {

class TrySemaphore {
    struct ReturnPermit {
        TrySemaphore* semaphore;
        void operator()() const noexcept;
    };

public:
    // One permit; it returns to its semaphore when destroyed. The semaphore
    // must outlive its permits.
    using Permit = ReleaseGuard<ReturnPermit>;

    explicit TrySemaphore(std::size_t permits) : available_(permits) {}
    TrySemaphore(const TrySemaphore&) = delete;
    TrySemaphore& operator=(const TrySemaphore&) = delete;

    std::optional<Permit> try_acquire();

private:
    std::atomic<std::size_t> available_;
};

using SemaphorePermit = TrySemaphore::Permit;

}  // namespace tw
