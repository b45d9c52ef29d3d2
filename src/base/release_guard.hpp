#pragma once
// A move-only guard that gives something back exactly once when it goes: a
// permit to its semaphore, a lock to its mutex, a slot to its limiter.
// `Release` holds what giving back needs and does it in its call operator,
// which must not throw. A moved-from guard gives nothing back.

#include <optional>
#include <utility>

namespace tw {

template <class Release>
class ReleaseGuard {
public:
    explicit ReleaseGuard(Release release) : release_(std::move(release)) {}
    ReleaseGuard(ReleaseGuard&& other) noexcept : release_(std::exchange(other.release_, std::nullopt)) {}
    ReleaseGuard& operator=(ReleaseGuard&& other) noexcept {
        if (this != &other) {
            give_back();
            release_ = std::exchange(other.release_, std::nullopt);
        }
        return *this;
    }
    ReleaseGuard(const ReleaseGuard&) = delete;
    ReleaseGuard& operator=(const ReleaseGuard&) = delete;
    ~ReleaseGuard() { give_back(); }

private:
    void give_back() noexcept {
        if (auto release = std::exchange(release_, std::nullopt)) (*release)();
    }

    std::optional<Release> release_;
};

}  // namespace tw
