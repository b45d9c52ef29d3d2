#include "base/wait_list.hpp"

#include <chrono>
#include <shared_mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tw::detail {

namespace {

// The gate of the pool this thread belongs to, if any.
thread_local WakeGate* thread_gate = nullptr;
// Wake-ups nest (a waiter destroyed while another is being woken passes its
// grant on), and the thread that drops tasks wakes others from inside its
// exclusive hold: neither may lock the gate a second time.
thread_local int wake_depth = 0;
thread_local bool dropping_tasks = false;

}  // namespace

void WakeGate::adopt_thread() { thread_gate = this; }

WakeGuard::WakeGuard() : gate_(!dropping_tasks && wake_depth == 0 ? thread_gate : nullptr) {
    if (gate_) gate_->mutex_.lock_shared();
    ++wake_depth;
}

WakeGuard::~WakeGuard() {
    --wake_depth;
    if (gate_) gate_->mutex_.unlock_shared();
}

DropTasksGuard::DropTasksGuard(WakeGate& gate) : gate_(gate) {
    gate_.mutex_.lock();
    dropping_tasks = true;
}

DropTasksGuard::~DropTasksGuard() {
    dropping_tasks = false;
    gate_.mutex_.unlock();
}

struct WaitList::Node {
    Node(WaitList& list, std::mutex& mutex, const asio::any_io_executor& executor,
         std::function<void()> on_abandon)
        : list(list), mutex(mutex), timer(executor, asio::steady_timer::time_point::max()),
          on_abandon(std::move(on_abandon)) {}

    // A frame destroyed while suspended still sits in the list, or holds a
    // wake-up it never consumed.
    ~Node() {
        if (settled) return;
        WakeGuard wake;
        std::lock_guard lock(mutex);
        if (queued) {
            list.unlink(this);
        } else if (woken && on_abandon) {
            on_abandon();
        }
    }

    WaitList& list;
    std::mutex& mutex;
    asio::steady_timer timer;
    std::function<void()> on_abandon;
    Node* prev = nullptr;
    Node* next = nullptr;
    bool queued = false;
    bool woken = false;
    // Set by the coroutine itself once it has resumed and taken its outcome.
    bool settled = false;
};

void WaitList::push_back(Node* node) {
    node->prev = tail_;
    node->next = nullptr;
    if (tail_) {
        tail_->next = node;
    } else {
        head_ = node;
    }
    tail_ = node;
    node->queued = true;
}

void WaitList::unlink(Node* node) {
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        head_ = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        tail_ = node->prev;
    }
    node->prev = node->next = nullptr;
    node->queued = false;
}

asio::awaitable<bool> WaitList::wait(std::mutex& mutex, std::function<bool()> must_wait,
                                     std::function<void()> on_abandon) {
    Node node(*this, mutex, co_await asio::this_coro::executor, std::move(on_abandon));
    // The decision and the start of the wait happen under the owner's mutex,
    // so a wake-up can neither slip in between nor touch the timer while the
    // wait is being set up.
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&](auto handler) {
            std::lock_guard lock(mutex);
            if (must_wait()) {
                push_back(&node);
            } else {
                node.woken = true;
                node.timer.expires_at(asio::steady_timer::time_point::min());
            }
            node.timer.async_wait(std::move(handler));
        },
        token);

    std::lock_guard lock(mutex);
    node.settled = true;
    if (node.queued) {
        // Cancelled through the coroutine's cancellation slot.
        unlink(&node);
        co_return false;
    }
    co_return true;
}

bool WaitList::wake_front() {
    Node* node = head_;
    if (!node) return false;
    unlink(node);
    node->woken = true;
    node->timer.cancel();
    return true;
}

void WaitList::wake_all() {
    while (wake_front()) {
    }
}

void throw_wait_cancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tw::detail
