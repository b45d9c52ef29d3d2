#pragma once
// A bounded queue from many producers to one consumer coroutine. Producers
// never wait: a full or closed queue refuses the item at once. The consumer
// awaits the next item and, once the queue is closed, still receives what was
// queued before it learns of the close.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/wait_list.hpp"

namespace tw {

namespace asio = boost::asio;

// The queue must outlive the coroutine that waits in pop().
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // False, and the value is dropped, when the queue is full or closed.
    bool try_push(T value) {
        detail::WakeGuard wake;
        std::lock_guard lock(mutex_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        consumer_.wake_front();
        return true;
    }

    // The next item; nothing once the queue is closed and drained. Throws
    // operation_aborted when cancelled through the coroutine's cancellation
    // slot.
    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    std::optional<T> item(std::move(items_.front()));
                    items_.pop_front();
                    co_return item;
                }
                if (closed_) co_return std::nullopt;
            }
            bool woken = co_await consumer_.wait(mutex_, [this] { return items_.empty() && !closed_; });
            if (!woken) detail::throw_wait_cancelled();
        }
    }

    // Refuses every later push and wakes the consumer.
    void close() {
        detail::WakeGuard wake;
        std::lock_guard lock(mutex_);
        closed_ = true;
        consumer_.wake_all();
    }

    // Closes the queue and drops the items still waiting in it.
    void close_and_clear() {
        std::deque<T> dropped;
        {
            detail::WakeGuard wake;
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
            consumer_.wake_all();
        }
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    detail::WaitList consumer_;
};

}  // namespace tw
