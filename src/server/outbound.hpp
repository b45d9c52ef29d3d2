#pragma once
// Outbound delivery to live connections. Every connection has one bounded
// queue of messages that its session writes to the socket; anybody holding
// the server-state lock may push to it without ever waiting. A client that
// stops reading fills its queue, which marks the connection failed, and its
// session closes it; nobody else is slowed down.
//
// Public API
//   OutboundMessage       a Text (shared text) or a Close (code and reason)
//   OutboundQueue         the many-producer, one-consumer queue of a session
//   queue_message         try-push of a prepared message
//   send_to_connection    try-push of a JSON value ("_close" objects close)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "base/shared_text.hpp"

namespace tw {

inline constexpr std::size_t kOutboundQueueCapacity = 128;

// One text, shared by every queue that carries it.
struct OutboundText {
    SharedTextPtr text;
};

struct OutboundClose {
    std::uint16_t code = 0;
    std::string reason;
};

using OutboundMessage = std::variant<OutboundText, OutboundClose>;

// Producers push from any thread and never wait; the one consumer takes
// messages in order and learns of new ones through its wake-up.
class OutboundQueue {
public:
    explicit OutboundQueue(std::size_t capacity = kOutboundQueueCapacity) : capacity_(capacity) {}
    OutboundQueue(const OutboundQueue&) = delete;
    OutboundQueue& operator=(const OutboundQueue&) = delete;

    // False, and the message is dropped, when the queue is full or closed.
    bool try_push(OutboundMessage message);
    std::optional<OutboundMessage> try_pop();
    bool empty() const;

    // Runs after every accepted push, on the producer's thread with the
    // queue's lock held: it may only hand the news on (post a wake-up), not
    // touch the queue.
    void set_wake(std::function<void()> wake);

    // The consumer has gone: later pushes are refused, and the wake-up is
    // dropped.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::deque<OutboundMessage> items_;
    std::size_t capacity_;
    bool closed_ = false;
    std::function<void()> wake_;
};

// One connection's delivery handles, as its table entry and its session
// hold them.
struct ConnectionSender {
    std::shared_ptr<OutboundQueue> queue;
    // Set by the first refused push, never cleared.
    std::shared_ptr<std::atomic<bool>> send_failed;
};

// Queues `message`; a full or closed queue sets `send_failed` and the
// message is dropped. Never waits.
bool queue_message(const ConnectionSender& sender, OutboundMessage message);

// An object whose "_close" is an unsigned integer becomes a Close with that
// code and its "reason" text (empty unless text); anything else goes out as
// its compact JSON text. Then as queue_message.
bool send_to_connection(const ConnectionSender& sender, const Json& message);

// The message `send_to_connection` would queue for `message`.
OutboundMessage outbound_message_of(const Json& message);

}  // namespace tw
