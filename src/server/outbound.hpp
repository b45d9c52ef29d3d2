#pragma once
// Outbound delivery to live connections. Every connection has one bounded
// queue of messages that its session writes to the socket; anybody holding
// the server-state lock may push to it without ever waiting. A client that
// stops reading fills its queue, which marks the connection failed, and its
// session closes it; nobody else is slowed down. A queue is bounded in
// messages and in bytes (the message being written counts until its writer
// is done with it, also after the queue closed), and the bytes made for one connection alone beyond a small
// allowance draw on one server-wide pool: slow readers together cannot hold
// more than it.
//
// Public API
//   OutboundMessage       a Text (shared text) or a Close (code and reason)
//   OutboundQueue         the many-producer, one-consumer queue of a session
//   OutboundBytePool      the server-wide bound on bytes queued for slow readers
//   OutboundConsumer      where and how a queue's consumer is woken
//   DeliveryBatch         many pushes, one hand-off per share of network work
//   DeliveryOutbox        pushes decided under the server lock, made after
//                         its release, in order
//   ReachedQueues         the queues some pushes reached
//   queue_message         try-push of a prepared message (a batch of one)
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
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/json.hpp"
#include "base/shared_text.hpp"

namespace tw {

inline constexpr std::size_t kOutboundQueueCapacity = 128;
// Bytes one connection may have queued and in writing; a single message may
// exceed it when nothing else is waiting.
inline constexpr std::size_t kOutboundQueueBytes = 32 * 1024 * 1024;
// Bytes of texts made for one connection alone that it may hold without
// drawing on the server-wide pool. Texts shared by several connections
// (broadcasts) cost their memory once and never draw on it.
inline constexpr std::size_t kOutboundOwnAllowance = 1024 * 1024;
inline constexpr std::size_t kSlowOutboundBytes = 128 * 1024 * 1024;
// Messages waiting in a queue before a newer state takes the place of an
// older one (see OutboundText::supersedes): a client that keeps up reads
// every state; one this far behind reads the newest in place of those it
// has not read.
inline constexpr std::size_t kSupersedeBacklog = 8;

// Bytes drawn by queues past their allowance; never waits.
class OutboundBytePool {
public:
    explicit OutboundBytePool(std::size_t capacity) : capacity_(capacity) {}
    OutboundBytePool(const OutboundBytePool&) = delete;
    OutboundBytePool& operator=(const OutboundBytePool&) = delete;
    bool try_take(std::size_t bytes);
    void give_back(std::size_t bytes);
    std::size_t used() const { return used_.load(); }

private:
    std::atomic<std::size_t> used_{0};
    std::size_t capacity_;
};

// The server's pool, of kSlowOutboundBytes.
OutboundBytePool& server_outbound_pool();

// Messages that state the whole of something, so that a newer one makes an
// older one still waiting in the same queue worth nothing: who is in which
// call ("voicePresence"), and one call session's own state ("voiceState").
enum class Supersedes : std::uint8_t { nothing, voice_presence, voice_state };

// One text, shared by every queue that carries it.
struct OutboundText {
    SharedTextPtr text;
    // A text of a kind other than `nothing`, pushed while at least
    // kSupersedeBacklog messages wait, takes the place of an older one of
    // its kind and `subject` that waits with only such state texts behind
    // it: the older one goes, the newer one joins the end. Every other message keeps its place among the states, so the
    // client reads the same sequence of them and, between two of them, the
    // newest states. A client that reads slowly then gets the newest state
    // once rather than every state it missed, and a burst of changes cannot
    // fill its queue with states nobody needs any more.
    Supersedes supersedes = Supersedes::nothing;
    std::string subject{};
};

struct OutboundClose {
    std::uint16_t code = 0;
    std::string reason;
};

using OutboundMessage = std::variant<OutboundText, OutboundClose>;

// Where a queue's consumer runs: `drain` runs on `executor` (the
// connection's strand) and takes what the queue holds until it is empty or
// the socket is full. `workers` is the plain executor of the network
// threads, where a batch hands over its wake-ups.
struct OutboundConsumer {
    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor workers;
    std::function<void()> drain;
};

// Producers push from any thread and never wait; the one consumer takes
// messages in order. It is woken once when a push finds it idle, and is idle
// again once try_pop has found the queue empty: pushes made while it is
// draining wake nobody.
class OutboundQueue {
public:
    explicit OutboundQueue(std::size_t capacity = kOutboundQueueCapacity, std::size_t max_bytes = kOutboundQueueBytes,
                           OutboundBytePool& pool = server_outbound_pool())
        : capacity_(capacity), max_bytes_(max_bytes), pool_(pool) {}
    ~OutboundQueue();
    OutboundQueue(const OutboundQueue&) = delete;
    OutboundQueue& operator=(const OutboundQueue&) = delete;

    enum class Push { refused, queued, wake };
    // Refused, and the message is dropped, when the queue is full (in
    // messages or bytes) or closed, or the server-wide pool cannot cover it.
    // A text that supersedes first drops the waiting one it replaces (never
    // the one being written).
    // `wake` when the consumer was idle: the caller must wake it (wake()).
    Push push(OutboundMessage message);
    // push, waking the consumer itself when needed; false when refused.
    bool try_push(OutboundMessage message);
    // Whether a text of `bytes` would now fit within the connection's own
    // bounds (the pool aside): lets a producer skip building a large text
    // the queue would refuse.
    bool has_room(std::size_t bytes) const;
    // The message taken counts against the bounds until written() or the
    // next take. Finding the queue empty makes the consumer idle.
    std::optional<OutboundMessage> try_pop();
    // The writer holds nothing more of the message taken last; it has let
    // go of its text first.
    void written();
    bool empty() const;
    // The consumer stopped with messages left, to wait for its socket: until
    // it takes from the queue again, those wait for the client, not for it.
    void consumer_waits();
    // At least `messages` messages wait for the consumer itself: its wake-up
    // is on its way, it is taking them, or it has not started. One that
    // waits for its socket is not behind; its client is.
    bool consumer_behind(std::size_t messages = 1) const;

    // Sets where the consumer runs; wakes it when messages already wait.
    void set_consumer(OutboundConsumer consumer);
    // Posts the consumer's drain to its executor; nothing once closed. From
    // any thread.
    void wake();
    // As wake(), from a task running on a network thread outside any strand:
    // the drain runs at once when the connection's strand is free.
    void wake_here();
    // Where a batch hands this queue's wake-up over; empty once closed.
    boost::asio::any_io_executor workers() const;

    // The consumer has gone: later pushes are refused, what waits is
    // dropped, and the wake-up too. The message taken last stays counted
    // until written(), as its writer may still hold it.
    void close();
    bool closed() const;

private:
    struct Item {
        OutboundMessage message;
        std::size_t bytes = 0;
        bool own = false;
    };
    // A message of `bytes` is within the byte bound. Under the lock.
    bool fits(std::size_t bytes) const;
    // Gives back what the message taken last held. Under the lock.
    void settle_taken();
    // Gives the pool back what the own bytes no longer need. Under the lock.
    void settle_pool();
    // Drops the waiting text that `text` replaces, if there is one. Under
    // the lock.
    void drop_superseded(const OutboundText& text);

    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t capacity_;
    std::size_t max_bytes_;
    OutboundBytePool& pool_;
    // Queued and in writing; of those, made for this connection alone; and
    // what was drawn from the pool for them.
    std::size_t bytes_ = 0;
    std::size_t own_bytes_ = 0;
    std::size_t pooled_ = 0;
    Item taken_;
    bool closed_ = false;
    // A wake-up is pending or the consumer is draining.
    bool scheduled_ = false;
    // Set by consumer_waits(), until the next take.
    bool consumer_waits_ = false;
    std::shared_ptr<const OutboundConsumer> consumer_;
};

// One connection's delivery handles, as its table entry and its session
// hold them.
struct ConnectionSender {
    std::shared_ptr<OutboundQueue> queue;
    // Set by the first refused push, never cleared.
    std::shared_ptr<std::atomic<bool>> send_failed;
};

// The queues of the connections some pushes or answers reached: each on its
// own, or whole lists of recipients as their makers share them (a room's
// viewers), which cost nothing to add under the lock and are walked only
// when the queues are looked at.
struct ReachedQueues {
    std::vector<std::shared_ptr<OutboundQueue>> queues;
    std::vector<std::shared_ptr<const std::vector<ConnectionSender>>> lists;

    void push_back(std::shared_ptr<OutboundQueue> queue) { queues.push_back(std::move(queue)); }
    void add(std::shared_ptr<const std::vector<ConnectionSender>> list) {
        if (list) lists.push_back(std::move(list));
    }
    // The lists' queues join the others, each queue once in `queues`.
    void spread();
};

// Pushes to many connections and wakes their consumers together: when the
// batch is flushed (or destroyed) a network thread gets one task that runs
// the drains of its share of the connections (a few hundred; a larger batch
// is split among the threads), instead of one task and wake-up per
// connection. Each push is made at once, with the bounds and
// failure rules of queue_message, so a message is never held by the batch
// itself; only the wake-ups wait for the flush. Meant to be filled while the
// server lock is held and flushed after it is released (the flush only
// posts, never waits, never writes):
//
//     DeliveryBatch batch;
//     { auto state = co_await lock(); for (...) batch.push(sender, text); }
//     batch.flush();
//
// Not shared between threads; any thread may flush.
class DeliveryBatch {
public:
    DeliveryBatch() = default;
    ~DeliveryBatch() { flush(); }
    DeliveryBatch(const DeliveryBatch&) = delete;
    DeliveryBatch& operator=(const DeliveryBatch&) = delete;
    DeliveryBatch(DeliveryBatch&&) = default;
    DeliveryBatch& operator=(DeliveryBatch&&) = delete;

    // As queue_message, with the wake-up left for flush(). An `answered`
    // connection, one that waits for an answer among its messages, is
    // written to before the others, also when an earlier batch woke it and
    // that wake-up has not run yet.
    bool push(const ConnectionSender& sender, OutboundMessage message, bool answered = false);
    // Hands the wake-ups over; the batch is empty and usable again. On a
    // network thread, the answered connections are drained right here (into
    // `here` instead, for the caller to drain once it is done), the others
    // on the network threads the flush posts them to.
    void flush(std::vector<std::shared_ptr<OutboundQueue>>* here = nullptr);

private:
    std::vector<std::shared_ptr<OutboundQueue>> woken_;
    std::vector<const OutboundQueue*> answered_;
};

// Messages whose recipients are chosen under the server lock and that reach
// their queues only after it is released, so that the lock holder never
// spends its time on them. Entries are handed over strictly in the order
// they were added, by one thread at a time: whoever finds another thread
// handing over leaves its entries to it. Two lock holders in a row can
// therefore never put their messages into one queue out of order.
class DeliveryOutbox {
public:
    DeliveryOutbox() = default;
    DeliveryOutbox(const DeliveryOutbox&) = delete;
    DeliveryOutbox& operator=(const DeliveryOutbox&) = delete;

    // One message, shared, for each of `recipients` in turn. Under the
    // server lock.
    void add(OutboundMessage message, std::vector<ConnectionSender> recipients);
    // The same for a list of recipients kept by its maker, which it no
    // longer changes: adding costs the same whatever its length. A message
    // that tells a state whose latest version alone matters is `latest`: it
    // replaces what still waits of the same list's earlier such messages, so
    // a burst of changes that outruns the hand-over sends the last state
    // rather than every one.
    void add(OutboundMessage message, std::shared_ptr<const std::vector<ConnectionSender>> recipients,
             bool latest = false);
    // The answer to a request of `requester`'s, after what was added before
    // it for that connection; the connection is written to ahead of the
    // other recipients of the same hand-over, so that a sender waits for
    // its own messages only, not for a room's worth of others. Under the
    // server lock.
    void add_answer(OutboundMessage message, ConnectionSender requester);
    // Texts that differ per recipient but are made of parts shared by all
    // of them: the lock holder chooses the recipients and the parts, and
    // `build` writes each recipient's text and pushes it into the batch it
    // is given at the hand-over, in order with the other entries. Under
    // the server lock; `build` runs after its release.
    void add_built(std::move_only_function<void(DeliveryBatch&)> build);
    // A message of its own for each recipient, in the order given. Under
    // the server lock.
    using Addressed = std::pair<ConnectionSender, OutboundMessage>;
    void add_each(std::vector<Addressed> messages);
    // Messages that `make` writes from what the lock holder gave it alone
    // (nothing the lock guards), pushed in their place at the hand-over
    // like a build's. They may be made on any thread once the lock is let
    // go: the thread that held it makes those of its hold (make_taken)
    // before it hands over, so that holders who let go one after the other
    // make theirs at once rather than one after the other at the hand-over;
    // the hand-over makes those nobody has begun, and waits for those being
    // made. Under the server lock; `make` must not throw.
    void add_made(std::move_only_function<std::vector<Addressed>()> make);
    class Making;
    // The messages added with add_made since the last call, for the holder
    // to make once it lets the lock go. Under the server lock.
    std::vector<std::shared_ptr<Making>> take_made();
    // Makes each of `taken`, or waits for the thread making it. After the
    // lock's release.
    static void make_taken(const std::vector<std::shared_ptr<Making>>& taken);
    // Pushes what waits, as DeliveryBatch does, then hands the wake-ups
    // over; returns at once when nothing waits or another thread is at it.
    // On a network thread, the answered connections get theirs first, up to
    // the first message built here, and are drained before the others are
    // pushed to; elsewhere they lead the first task handed to the network
    // threads, which carries the others' wake-ups too. After the lock's
    // release, from any thread; never waits for a socket.
    void hand_over();

private:
    struct Entry {
        OutboundMessage message;
        std::vector<ConnectionSender> recipients;
        bool answer = false;
        std::move_only_function<void(DeliveryBatch&)> build;
        // Further recipients, in a list the entry shares with its maker.
        std::shared_ptr<const std::vector<ConnectionSender>> shared;
        bool latest = false;
    };
    void add_entry(Entry entry);
    std::mutex mutex_;
    std::vector<Entry> entries_;
    // Added with add_made during the current hold; guarded by the server
    // lock, not by mutex_.
    std::vector<std::shared_ptr<Making>> made_;
    bool handing_over_ = false;
    // Entries wait: lets the many releases with nothing to hand over skip
    // the mutex.
    std::atomic<bool> waiting_{false};
};

// Queues `message`; a full or closed queue sets `send_failed` and the
// message is dropped. Never waits. A batch of one.
bool queue_message(const ConnectionSender& sender, OutboundMessage message);

// An object whose "_close" is an unsigned integer becomes a Close with that
// code and its "reason" text (empty unless text); anything else goes out as
// its compact JSON text. Then as queue_message.
bool send_to_connection(const ConnectionSender& sender, const Json& message);

// The message `send_to_connection` would queue for `message`.
OutboundMessage outbound_message_of(const Json& message);

}  // namespace tw
