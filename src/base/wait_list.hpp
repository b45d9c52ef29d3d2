#pragma once
// The parking machinery behind the async primitives: a FIFO of suspended
// coroutines that other threads wake, and the gate that keeps those wake-ups
// away from an io_context while it drops its pending handlers.

#include <functional>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>

namespace tw::detail {

namespace asio = boost::asio;

// The runtime's workers wake tasks freely: the runtime's shutdown joins them
// before it drops any task. The threads of a blocking pool go on running
// while tasks are dropped (a running job may be waiting for exactly that),
// and asio destroys a context's pending handlers without locking its queue,
// so their wake-ups (posting a completion, cancelling the timer a task waits
// on) pass the pool's gate, which the shutdown holds exclusively for that
// span. No other thread may wake the runtime's tasks.
class WakeGate {
public:
    WakeGate() = default;
    WakeGate(const WakeGate&) = delete;
    WakeGate& operator=(const WakeGate&) = delete;

    // Makes the calling thread's wake-ups pass this gate from now on.
    void adopt_thread();

private:
    friend class WakeGuard;
    friend class DropTasksGuard;
    std::shared_mutex mutex_;
};

// Held by a thread while it wakes a task; a no-op except on a thread that
// adopted a gate. Reentrant, and on the thread that drops tasks too, whose
// dropped tasks may wake others.
class WakeGuard {
public:
    WakeGuard();
    ~WakeGuard();
    WakeGuard(const WakeGuard&) = delete;
    WakeGuard& operator=(const WakeGuard&) = delete;

private:
    WakeGate* gate_;
};

class DropTasksGuard {
public:
    explicit DropTasksGuard(WakeGate& gate);
    ~DropTasksGuard();
    DropTasksGuard(const DropTasksGuard&) = delete;
    DropTasksGuard& operator=(const DropTasksGuard&) = delete;

private:
    WakeGate& gate_;
};

// Coroutines suspended in arrival order. Each waits on a timer of its own
// executor, so the executor's context owns the suspended coroutine: a context
// that shuts down drops it like any other pending task, and the waiter leaves
// the list as its frame is destroyed. Every member but `wait` must be called
// with the owner's mutex held, and `wake_front` / `wake_all` also under a
// WakeGuard taken before that mutex.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Suspends the calling coroutine at the back of the list when
    // `must_wait`, evaluated under `mutex`, says so; otherwise returns at
    // once. Returns false when the wait was cancelled rather than woken.
    // `on_abandon` runs (under `mutex` and a WakeGuard) when a woken waiter is
    // destroyed before it resumed, so the owner can pass on what the wake-up
    // granted; it must outlive the wait.
    asio::awaitable<bool> wait(std::mutex& mutex, std::function<bool()> must_wait,
                               std::function<void()> on_abandon = {});

    // Wakes the waiter that arrived first; false when there is none.
    bool wake_front();
    void wake_all();
    bool empty() const { return head_ == nullptr; }

private:
    struct Node;
    void push_back(Node* node);
    void unlink(Node* node);
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
};

// Throws the operation_aborted error that asio gives a cancelled wait.
[[noreturn]] void throw_wait_cancelled();

}  // namespace tw::detail
