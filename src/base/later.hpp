#pragma once
// A value given once, on any thread, and taken by the coroutine that awaits
// it: the answer of work that another thread finishes later (a change the
// store's writer makes durable). Copies share the one value.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/wait_list.hpp"

namespace tw {

template <class T>
class Later {
public:
    using value_type = T;

    Later() : slot_(std::make_shared<Slot>()) {}

    // One given already.
    static Later ready(T value) {
        Later later;
        later.give(std::move(value));
        return later;
    }

    // The first value given stays; later ones are dropped. The waiters
    // resume on their own executors.
    void give(T value) const {
        detail::WakeGuard wake;
        std::lock_guard lock(slot_->mutex);
        if (slot_->value) return;
        slot_->value.emplace(std::move(value));
        slot_->waiters.wake_all();
    }

    bool given() const {
        std::lock_guard lock(slot_->mutex);
        return slot_->value.has_value();
    }

    // The value taken out when it was given, without waiting.
    std::optional<T> try_take() const {
        std::lock_guard lock(slot_->mutex);
        if (!slot_->value) return std::nullopt;
        return std::move(*slot_->value);
    }

    // Completes with the value once it is given, at once when it was; for
    // the one waiter, which takes the value out. A task dropped while it
    // waits leaves the list. Throws operation_aborted when cancelled through
    // the coroutine's cancellation slot before the value came.
    boost::asio::awaitable<T> take() const {
        const std::shared_ptr<Slot> slot = slot_;
        {
            std::lock_guard lock(slot->mutex);
            if (slot->value) co_return std::move(*slot->value);
        }
        const bool woken =
            co_await slot->waiters.wait(slot->mutex, [&slot] { return !slot->value.has_value(); });
        if (!woken) detail::throw_wait_cancelled();
        std::lock_guard lock(slot->mutex);
        co_return std::move(*slot->value);
    }

private:
    struct Slot {
        mutable std::mutex mutex;
        std::optional<T> value;
        detail::WaitList waiters;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace tw
