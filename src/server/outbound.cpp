#include "server/outbound.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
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

OutboundQueue::Push OutboundQueue::push(OutboundMessage message) {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::refused;
    if (const auto* text = std::get_if<OutboundText>(&message);
        text && text->supersedes != Supersedes::nothing && items_.size() >= kSupersedeBacklog)
        drop_superseded(*text);
    if (items_.size() >= capacity_) return Push::refused;
    Item item{std::move(message)};
    if (const auto* text = std::get_if<OutboundText>(&item.message)) {
        item.bytes = text->text->size();
        // Held by nobody else: made for this connection alone.
        item.own = text->text.use_count() == 1;
    }
    if (!fits(item.bytes)) return Push::refused;
    if (item.own) {
        const std::size_t beyond = std::max(own_bytes_ + item.bytes, kOutboundOwnAllowance) - kOutboundOwnAllowance;
        if (beyond > pooled_) {
            if (!pool_.try_take(beyond - pooled_)) return Push::refused;
            pooled_ = beyond;
        }
        own_bytes_ += item.bytes;
    }
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
    if (scheduled_ || !consumer_) return Push::queued;
    scheduled_ = true;
    return Push::wake;
}

void OutboundQueue::drop_superseded(const OutboundText& text) {
    // From the newest back over the states only: at most one such text
    // waits, as each push of it drops the last.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        const auto* waiting = std::get_if<OutboundText>(&it->message);
        if (waiting == nullptr || waiting->supersedes == Supersedes::nothing) return;
        if (waiting->supersedes != text.supersedes || waiting->subject != text.subject) continue;
        bytes_ -= it->bytes;
        if (it->own) {
            own_bytes_ -= it->bytes;
            settle_pool();
        }
        items_.erase(std::next(it).base());
        return;
    }
}

bool OutboundQueue::fits(std::size_t bytes) const {
    return bytes_ == 0 || bytes <= max_bytes_ - std::min(bytes_, max_bytes_);
}

bool OutboundQueue::has_room(std::size_t bytes) const {
    std::lock_guard lock(mutex_);
    return !closed_ && items_.size() < capacity_ && fits(bytes);
}

bool OutboundQueue::try_push(OutboundMessage message) {
    const Push pushed = push(std::move(message));
    if (pushed == Push::wake) wake();
    return pushed != Push::refused;
}

void OutboundQueue::wake() {
    std::shared_ptr<const OutboundConsumer> consumer;
    {
        std::lock_guard lock(mutex_);
        consumer = consumer_;
    }
    if (!consumer) return;
    // The wake-up may come from a blocking-pool thread.
    detail::WakeGuard guard;
    boost::asio::post(consumer->executor, [consumer] { consumer->drain(); });
}

void OutboundQueue::wake_here() {
    std::shared_ptr<const OutboundConsumer> consumer;
    {
        std::lock_guard lock(mutex_);
        consumer = consumer_;
    }
    // Runs the drain right here when the connection's strand is free, as a
    // network thread may: a deferred one would go through the shared queue
    // of handlers and wake other threads to take it.
    if (consumer) boost::asio::dispatch(consumer->executor, [consumer] { consumer->drain(); });
}

boost::asio::any_io_executor OutboundQueue::workers() const {
    std::lock_guard lock(mutex_);
    return consumer_ ? consumer_->workers : boost::asio::any_io_executor();
}

void OutboundQueue::settle_pool() {
    const std::size_t beyond = std::max(own_bytes_, kOutboundOwnAllowance) - kOutboundOwnAllowance;
    if (beyond < pooled_) {
        pool_.give_back(pooled_ - beyond);
        pooled_ = beyond;
    }
}

void OutboundQueue::settle_taken() {
    bytes_ -= taken_.bytes;
    if (taken_.own) {
        own_bytes_ -= taken_.bytes;
        settle_pool();
    }
    taken_ = Item{};
}

std::optional<OutboundMessage> OutboundQueue::try_pop() {
    std::lock_guard lock(mutex_);
    settle_taken();
    consumer_waits_ = false;
    if (items_.empty()) {
        scheduled_ = false;
        return std::nullopt;
    }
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

void OutboundQueue::consumer_waits() {
    std::lock_guard lock(mutex_);
    consumer_waits_ = true;
}

bool OutboundQueue::consumer_behind(std::size_t messages) const {
    std::lock_guard lock(mutex_);
    return items_.size() >= std::max<std::size_t>(messages, 1) && !consumer_waits_;
}

void OutboundQueue::set_consumer(OutboundConsumer consumer) {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        consumer_ = std::make_shared<const OutboundConsumer>(std::move(consumer));
        waiting = !items_.empty() && !scheduled_;
        scheduled_ = scheduled_ || waiting;
    }
    if (waiting) wake();
}

void OutboundQueue::close() {
    std::shared_ptr<const OutboundConsumer> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    // The message being written stays in memory until its writer lets it
    // go, so it stays counted until written(): a closing connection's frame
    // must not leave room in the pool for another slow reader's.
    bytes_ = taken_.bytes;
    own_bytes_ = taken_.own ? taken_.bytes : 0;
    settle_pool();
    // Destroyed after the lock is let go, with `dropped`.
    dropped = std::move(consumer_);
}

bool OutboundQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void ReachedQueues::spread() {
    for (const auto& list : lists)
        for (const ConnectionSender& sender : *list) queues.push_back(sender.queue);
    lists.clear();
    std::sort(queues.begin(), queues.end());
    queues.erase(std::unique(queues.begin(), queues.end()), queues.end());
}

bool queue_message(const ConnectionSender& sender, OutboundMessage message) {
    if (sender.queue->try_push(std::move(message))) return true;
    sender.send_failed->store(true);
    return false;
}

bool DeliveryBatch::push(const ConnectionSender& sender, OutboundMessage message, bool answered) {
    if (answered) answered_.push_back(sender.queue.get());
    switch (sender.queue->push(std::move(message))) {
        case OutboundQueue::Push::refused:
            sender.send_failed->store(true);
            return false;
        case OutboundQueue::Push::wake:
            woken_.push_back(sender.queue);
            return true;
        case OutboundQueue::Push::queued:
            // Its wake-up may wait in a share posted before, behind a room's
            // worth of other sockets: it is drained with the answers, and
            // that wake-up finds it done.
            if (answered) woken_.push_back(sender.queue);
            return true;
    }
    return true;
}

namespace {
// A network thread runs up to this many drains of one batch; a batch of 500
// goes to two.
constexpr std::size_t kDrainsPerShare = 256;

// Whether the calling thread is one of the network threads behind
// `workers`, outside any handler that a drain could not run within.
bool runs_here(const boost::asio::any_io_executor& workers) {
    const auto* io = workers.target<boost::asio::io_context::executor_type>();
    return io != nullptr && io->running_in_this_thread();
}
}  // namespace

void DeliveryBatch::flush(std::vector<std::shared_ptr<OutboundQueue>>* here) {
    // Only this flush's answers count: a queue freed meanwhile may come back
    // at the same address.
    std::vector<const OutboundQueue*> answered = std::exchange(answered_, {});
    if (woken_.empty()) return;
    std::vector<std::shared_ptr<OutboundQueue>> woken = std::move(woken_);
    woken_.clear();
    // Connections waiting for an answer first; each queue's own order is
    // already set, only the order of the drains changes.
    std::size_t answers = 0;
    if (!answered.empty()) {
        std::sort(answered.begin(), answered.end());
        const auto others =
            std::stable_partition(woken.begin(), woken.end(), [&](const std::shared_ptr<OutboundQueue>& queue) {
                return std::binary_search(answered.begin(), answered.end(), queue.get());
            });
        // Each answered connection once, though woken by a push and its answer.
        std::sort(woken.begin(), others);
        const auto unique = std::unique(woken.begin(), others);
        answers = static_cast<std::size_t>(std::distance(woken.begin(), unique));
        woken.erase(unique, others);
    }
    // The flush may run on a blocking-pool thread.
    detail::WakeGuard guard;
    // The connections that wait for an answer are drained right here when
    // this is a network thread (as when the writer of staged groups answered
    // on the thread that staged the envelope): handed over, they would wait
    // for another thread's wake-up. Only they: the holder that let the lock
    // go goes on once they are written, and the other recipients (a room's
    // worth, for each answer) are written meanwhile on the threads they are
    // posted to.
    std::size_t first = 0;
    std::vector<std::shared_ptr<OutboundQueue>> mine;
    if (answers > 0 && runs_here(woken.front()->workers())) {
        mine.assign(std::make_move_iterator(woken.begin()), std::make_move_iterator(woken.begin() + answers));
        first = answers;
    }
    // One task per share, each running its drains on its network thread one
    // after the other, without a task or a wake-up of their own. A share is
    // large: several threads writing to many sockets at once contend in the
    // kernel and for the readers' wake-ups, and cost far more CPU per frame
    // than one thread that writes a few hundred frames alone.
    // Read once: the C library reads it from a file on every call.
    static const std::size_t threads = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    const std::size_t rest = woken.size() - first;
    const std::size_t shares = std::min(threads, (rest + kDrainsPerShare - 1) / kDrainsPerShare);
    const std::size_t per_share = shares == 0 ? 0 : (rest + shares - 1) / shares;
    for (std::size_t begin = first; begin < woken.size(); begin += per_share) {
        const std::size_t end = std::min(begin + per_share, woken.size());
        boost::asio::any_io_executor workers;
        for (std::size_t i = begin; i < end && !workers; ++i) workers = woken[i]->workers();
        if (!workers) continue;
        std::vector<std::shared_ptr<OutboundQueue>> share(std::make_move_iterator(woken.begin() + begin),
                                                          std::make_move_iterator(woken.begin() + end));
        boost::asio::post(workers, [share = std::move(share)] {
            for (const auto& queue : share) queue->wake_here();
        });
    }
    if (here != nullptr) {
        here->insert(here->end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
        return;
    }
    for (const auto& queue : mine) queue->wake_here();
}

void DeliveryOutbox::add(OutboundMessage message, std::vector<ConnectionSender> recipients) {
    if (!recipients.empty()) add_entry({std::move(message), std::move(recipients), false, nullptr, nullptr, false});
}

void DeliveryOutbox::add(OutboundMessage message, std::shared_ptr<const std::vector<ConnectionSender>> recipients,
                         bool latest) {
    if (recipients && !recipients->empty())
        add_entry({std::move(message), {}, false, nullptr, std::move(recipients), latest});
}

void DeliveryOutbox::add_answer(OutboundMessage message, ConnectionSender requester) {
    add_entry({std::move(message), {std::move(requester)}, true, nullptr, nullptr, false});
}

void DeliveryOutbox::add_built(std::move_only_function<void(DeliveryBatch&)> build) {
    add_entry({OutboundMessage{}, {}, false, std::move(build), nullptr, false});
}

void DeliveryOutbox::add_each(std::vector<Addressed> messages) {
    if (messages.empty()) return;
    add_built([messages = std::move(messages)](DeliveryBatch& batch) {
        for (const auto& [recipient, message] : messages) batch.push(recipient, message);
    });
}

// Messages made once, by whichever thread comes first; a thread that finds
// them being made waits for them.
class DeliveryOutbox::Making {
public:
    explicit Making(std::move_only_function<std::vector<Addressed>()> make) : make_(std::move(make)) {}

    const std::vector<Addressed>& messages() {
        std::call_once(made_, [this] {
            try {
                messages_ = make_();
            } catch (...) {
                // Nobody waits forever for messages that could not be made.
                log_failure("outbound messages", std::current_exception());
            }
        });
        return messages_;
    }

private:
    // Kept until the entry goes: what the maker holds (a state's copy it
    // replaced) is let go after the hand-over, not while others wait.
    std::move_only_function<std::vector<Addressed>()> make_;
    std::once_flag made_;
    std::vector<Addressed> messages_;
};

void DeliveryOutbox::add_made(std::move_only_function<std::vector<Addressed>()> make) {
    auto making = std::make_shared<Making>(std::move(make));
    made_.push_back(making);
    add_built([making = std::move(making)](DeliveryBatch& batch) {
        for (const auto& [recipient, message] : making->messages()) batch.push(recipient, message);
    });
}

std::vector<std::shared_ptr<DeliveryOutbox::Making>> DeliveryOutbox::take_made() { return std::exchange(made_, {}); }

void DeliveryOutbox::make_taken(const std::vector<std::shared_ptr<Making>>& taken) {
    for (const auto& making : taken) making->messages();
}

void DeliveryOutbox::add_entry(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    waiting_.store(true, std::memory_order_release);
}

void DeliveryOutbox::hand_over() {
    if (!waiting_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mutex_);
    if (handing_over_) return;
    handing_over_ = true;
    std::vector<std::shared_ptr<OutboundQueue>> here;
    while (!entries_.empty()) {
        std::vector<Entry> entries = std::exchange(entries_, {});
        waiting_.store(false, std::memory_order_relaxed);
        lock.unlock();
        // A later state for the same list replaces an earlier one.
        std::vector<const std::vector<ConnectionSender>*> replaced;
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            if (!entry->latest) continue;
            if (std::find(replaced.begin(), replaced.end(), entry->shared.get()) != replaced.end())
                entry->shared.reset();
            else
                replaced.push_back(entry->shared.get());
        }
        // On a network thread, the connections answered before the first
        // entry built at the hand-over get what comes for them up to it
        // first, in its order, and are drained at once: an answer does not
        // wait for a room's worth of other pushes to be queued. Everything
        // else follows in order, so each queue still gets its messages as
        // they were added. Elsewhere (the store's writer answers on the
        // blocking pool) the answers cannot be written here: they go first
        // in the task that takes the pushes to a network thread, so that
        // one wake-up carries both instead of each waking a thread of its
        // own.
        const auto built = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return bool(e.build); });
        std::vector<const OutboundQueue*> answered;
        for (auto entry = entries.begin(); entry != built; ++entry)
            if (entry->answer)
                for (const ConnectionSender& recipient : entry->recipients) answered.push_back(recipient.queue.get());
        if (!answered.empty() && !runs_here(answered.front()->workers())) answered.clear();
        std::sort(answered.begin(), answered.end());
        auto first = [&](const ConnectionSender& recipient) {
            return std::binary_search(answered.begin(), answered.end(), recipient.queue.get());
        };
        auto push_each = [](DeliveryBatch& batch, const Entry& entry, const auto& take) {
            for (const ConnectionSender& recipient : entry.recipients)
                if (take(recipient)) batch.push(recipient, entry.message, entry.answer);
            if (entry.shared)
                for (const ConnectionSender& recipient : *entry.shared)
                    if (take(recipient)) batch.push(recipient, entry.message, entry.answer);
        };
        if (!answered.empty()) {
            DeliveryBatch answers;
            for (auto entry = entries.begin(); entry != built; ++entry) push_each(answers, *entry, first);
            answers.flush();
        }
        DeliveryBatch batch;
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            if (entry->build) {
                // What was pushed before goes out before the build: an
                // answer among it waits for the builds ahead of it, not for
                // those behind it.
                batch.flush();
                entry->build(batch);
            }
            const bool before_built = entry < built;
            push_each(batch, *entry, [&](const ConnectionSender& recipient) { return !before_built || !first(recipient); });
        }
        batch.flush(&here);
        entries.clear();
        lock.lock();
    }
    handing_over_ = false;
    lock.unlock();
    // Written once the hand-over is left to whoever comes next: entries
    // added meanwhile do not wait for these sockets.
    for (const auto& queue : here) queue->wake_here();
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
