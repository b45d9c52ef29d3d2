#include "server/outbound.hpp"

#include <utility>

#include "base/wait_list.hpp"

namespace tw {

bool OutboundQueue::try_push(OutboundMessage message) {
    // The wake-up may resume a task from a blocking-pool thread.
    detail::WakeGuard wake;
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(message));
    if (wake_) wake_();
    return true;
}

std::optional<OutboundMessage> OutboundQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<OutboundMessage> front(std::move(items_.front()));
    items_.pop_front();
    return front;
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
