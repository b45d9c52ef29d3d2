#include "server/outbound.hpp"

#include <algorithm>
#include <utility>

#include "base/wait_list.hpp"

namespace tw {

bool OutboundBytePool::try_take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
        if (bytes > capacity_ - std::min(used, capacity_)) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

void OutboundBytePool::give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

OutboundBytePool& server_outbound_pool() {
    static OutboundBytePool pool(kSlowOutboundBytes);
    return pool;
}

OutboundQueue::~OutboundQueue() { pool_.give_back(pooled_); }

bool OutboundQueue::try_push(OutboundMessage message) {
    // The wake-up may resume a task from a blocking-pool thread.
    detail::WakeGuard wake;
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    Item item{std::move(message)};
    if (const auto* text = std::get_if<OutboundText>(&item.message)) {
        item.bytes = text->text->size();
        // Held by nobody else: made for this connection alone.
        item.own = text->text.use_count() == 1;
    }
    if (bytes_ != 0 && item.bytes > max_bytes_ - std::min(bytes_, max_bytes_)) return false;
    if (item.own) {
        const std::size_t beyond = std::max(own_bytes_ + item.bytes, kOutboundOwnAllowance) - kOutboundOwnAllowance;
        if (beyond > pooled_) {
            if (!pool_.try_take(beyond - pooled_)) return false;
            pooled_ = beyond;
        }
        own_bytes_ += item.bytes;
    }
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
    if (wake_) wake_();
    return true;
}

void OutboundQueue::settle_taken() {
    bytes_ -= taken_.bytes;
    if (taken_.own) {
        own_bytes_ -= taken_.bytes;
        const std::size_t beyond = std::max(own_bytes_, kOutboundOwnAllowance) - kOutboundOwnAllowance;
        if (beyond < pooled_) {
            pool_.give_back(pooled_ - beyond);
            pooled_ = beyond;
        }
    }
    taken_ = Item{};
}

std::optional<OutboundMessage> OutboundQueue::try_pop() {
    std::lock_guard lock(mutex_);
    settle_taken();
    if (items_.empty()) return std::nullopt;
    Item front = std::move(items_.front());
    items_.pop_front();
    std::optional<OutboundMessage> message(std::move(front.message));
    // Counted until the next take: it is being written meanwhile.
    taken_.bytes = front.bytes;
    taken_.own = front.own;
    return message;
}

void OutboundQueue::written() {
    std::lock_guard lock(mutex_);
    settle_taken();
}

bool OutboundQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

void OutboundQueue::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void OutboundQueue::close() {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    taken_ = Item{};
    bytes_ = own_bytes_ = 0;
    pool_.give_back(std::exchange(pooled_, 0));
    // Destroyed after the lock is let go, with `dropped`.
    dropped = std::move(wake_);
    wake_ = nullptr;
}

bool OutboundQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool queue_message(const ConnectionSender& sender, OutboundMessage message) {
    if (sender.queue->try_push(std::move(message))) return true;
    sender.send_failed->store(true);
    return false;
}

OutboundMessage outbound_message_of(const Json& message) {
    if (message.is_object()) {
        if (auto code = unsigned_integer(field(message, "_close"))) {
            // Producers use codes below 65,536; a larger one keeps its low bits.
            return OutboundClose{static_cast<std::uint16_t>(*code), std::string(str_field(message, "reason"))};
        }
    }
    return OutboundText{std::make_shared<const SharedText>(json_compact(message))};
}

bool send_to_connection(const ConnectionSender& sender, const Json& message) {
    return queue_message(sender, outbound_message_of(message));
}

}  // namespace tw
