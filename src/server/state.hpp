#pragma once
// Everything mutable about the running community, behind the one fair
// asynchronous `server_state` mutex: the store with the community document,
// and every subsystem's live tables. Only a holder of the lock changes them.
// A few parts are shared beyond it, each safe on its own: the store's writer
// reads the staged writes and commits them without the lock (see
// store/store.hpp); `snapshot_dirty` is an atomic the snapshot loop reads
// first without it; a connection's outbound queue is drained by its socket,
// and the SFU channel's flags are set by the relay's request loop. The
// server password's attempts live beside the lock, in the context. The lock
// itself publishes how many members are online as it is released, for
// readers that must never wait for it (the public "/health").

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_mutex.hpp"
#include "base/blocking_pool.hpp"
#include "base/later.hpp"
#include "server/lock_hold_stats.hpp"
#include "server/tables.hpp"
#include "store/store.hpp"

namespace tw {

struct ServerState {
    ServerState(Store store, std::shared_ptr<std::atomic<bool>> snapshot_dirty, std::optional<SfuChannel> sfu_channel);

    Store store;
    // Set by every change members must see; the snapshot loop holds it too.
    std::shared_ptr<std::atomic<bool>> snapshot_dirty;
    RealtimeTables realtime;
    AdministrationTables administration;
    MessagingTables messaging;
    VoiceTables voice;
    ActivitiesTables activities;
    ApiTables api;
    FilesTables files;
    // Pushes to many connections, handed over when the lock is released.
    // Held by pointer, so the state can move into its lock.
    std::unique_ptr<DeliveryOutbox> outbox = std::make_unique<DeliveryOutbox>();
    // Set when a write was staged while no writer of staged groups ran: the
    // holder's release of the lock starts one.
    bool store_writer_wanted = false;
};

// The `server_state` handle: the ServerState behind its fair mutex.
class ServerStateLock {
public:
    explicit ServerStateLock(ServerState state) : state_(std::move(state)) {}
    ServerStateLock(const ServerStateLock&) = delete;
    ServerStateLock& operator=(const ServerStateLock&) = delete;

    // Starts the writer of staged groups for a holder that staged a write
    // while none ran; the writer's waits for the lock run on `executor`.
    // Called under the lock, it claims the writer's first group there and
    // returns the hand-off of that group to a thread, made once the lock is
    // let go: a wake-up may cost the waker its processor for a while.
    using WriterStart = std::function<std::move_only_function<void()>(ServerState& state,
                                                                      const boost::asio::any_io_executor& executor)>;

    // Owns the lock; can move into a blocking-pool job. Its release first
    // runs the turns left to it (see run_in_turn), then claims the first
    // group for the writer of staged groups when the holder or a turn asked
    // for one and counts the members online again when the connections
    // changed; after the lock is free it hands that group to the pool, hands
    // the state's outbox over and frees the document states installs
    // replaced, on the releasing thread; turns left meanwhile
    // are run the same way while the lock stays free. When hold times are
    // kept, the time from its making (or its taking again for turns left)
    // to the mutex's release is counted then, and the holding thread's
    // processor time when one thread held it to the end, from its making or
    // from held_here (server/lock_hold_stats.hpp).
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : guard_(std::move(other.guard_)), state_(std::exchange(other.state_, nullptr)),
              owner_(std::exchange(other.owner_, nullptr)), executor_(std::move(other.executor_)),
              taken_ns_(std::exchange(other.taken_ns_, 0)), cpu_taken_ns_(other.cpu_taken_ns_),
              taken_on_(other.taken_on_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                Guard released(std::move(*this));
                guard_ = std::move(other.guard_);
                state_ = std::exchange(other.state_, nullptr);
                owner_ = std::exchange(other.owner_, nullptr);
                executor_ = std::move(other.executor_);
                taken_ns_ = std::exchange(other.taken_ns_, 0);
                cpu_taken_ns_ = other.cpu_taken_ns_;
                taken_on_ = other.taken_on_;
            }
            return *this;
        }
        ~Guard();
        ServerState& operator*() const { return *state_; }
        ServerState* operator->() const { return state_; }
        // The hold goes on on the calling thread (a job the guard moved
        // into): its processor time is counted from here.
        void held_here() {
            if (taken_ns_ == 0) return;
            cpu_taken_ns_ = thread_cpu_clock_ns();
            taken_on_ = std::this_thread::get_id();
        }

    private:
        friend class ServerStateLock;
        Guard(AsyncMutexGuard guard, ServerState* state, ServerStateLock* owner,
              boost::asio::any_io_executor executor)
            : guard_(std::move(guard)), state_(state), owner_(owner), executor_(std::move(executor)),
              taken_ns_(lock_hold_start()) {
            held_here();
        }
        AsyncMutexGuard guard_;
        ServerState* state_;
        ServerStateLock* owner_;
        boost::asio::any_io_executor executor_;
        // When the lock was taken, for its hold time (server/lock_hold_stats.hpp);
        // 0 when takes are not timed.
        std::uint64_t taken_ns_ = 0;
        // The holding thread's processor time then, and that thread.
        std::uint64_t cpu_taken_ns_ = 0;
        std::thread::id taken_on_;
    };

    // Waits its turn (first come, first served).
    boost::asio::awaitable<Guard> lock();
    // The lock when it is free; a write staged under it has its writer's
    // waits run on `executor`. Without one, such a write waits for the next
    // holder that has one to start the writer.
    std::optional<Guard> try_lock(boost::asio::any_io_executor executor = {});

    // Whether somebody waits for the lock now: a holder may leave work that
    // several holders in a row would each repeat to the last of them.
    bool has_waiters() { return mutex_.has_waiters(); }
    // Whether the lock is free and nobody waits for it now.
    bool looks_free() { return mutex_.looks_free(); }

    // Set once, before the lock is first taken.
    void set_writer_start(WriterStart start) { writer_start_ = std::move(start); }

    // Work for the lock left to its holder while it is held and nobody
    // queues for it (see run_in_turn): run in the order left, under the lock,
    // as the holder lets it go; run here at once when it was let go
    // meanwhile. A staged write's writer waits run on `executor`. A turn
    // gives back what is done once the lock is let go and the outbox handed
    // over (its caller's wake-up).
    using Wake = std::move_only_function<void()>;
    using Turn = std::move_only_function<Wake(ServerState& state)>;
    void leave_turn(Turn turn, boost::asio::any_io_executor executor);

    // The members with a live connection as the lock was last released;
    // read without it.
    std::size_t online_members() const { return online_members_.load(std::memory_order_acquire); }

private:
    // Runs the first turns left (a few at most, so that one hold stays
    // short), under the lock, and gives them back with their wake-ups, both
    // for after it; lends the first one's executor to a holder without one.
    std::vector<std::pair<Turn, Wake>> run_turns(ServerState& state, boost::asio::any_io_executor& executor);
    bool turns_left();

    AsyncMutex mutex_;
    ServerState state_;
    WriterStart writer_start_;
    std::mutex turns_mutex_;
    std::vector<std::pair<Turn, boost::asio::any_io_executor>> turns_;
    std::atomic<std::size_t> online_members_{0};
    // The connections' version `online_members_` counts; under the lock.
    std::uint64_t online_counted_ = 0;
};

// What work under the lock gives: its Result, or its value as a Result.
template <class Work>
using LockedOutcome =
    typename detail::BlockingOutcome<std::remove_cvref_t<std::invoke_result_t<Work&, ServerState&>>>::type;

// Runs `work(ServerState&)` under the lock, for work that costs a few
// lookups whatever the size of the community, without a hand-over of the
// lock of its own: at once on the calling thread when the lock is free;
// behind those who queue for the lock, in their order, when some do; else,
// while a holder has it, by that holder as it lets it go, before anyone who
// queues later. Each hand-over of the lock waits for the wake-up of the
// task it goes to; work left to the holder does not, and the caller is
// woken with the outcome after the release. A throw is the failure.
template <class Work>
boost::asio::awaitable<LockedOutcome<Work>> run_in_turn(ServerStateLock& lock, Work work) {
    using Out = LockedOutcome<Work>;
    const auto executor = co_await boost::asio::this_coro::executor;
    std::optional<ServerStateLock::Guard> guard = lock.try_lock(executor);
    if (!guard && lock.has_waiters()) {
        ServerStateLock::Guard waited = co_await lock.lock();
        guard.emplace(std::move(waited));
    }
    if (guard) {
        auto bound = [&work, &guard]() { return work(**guard); };
        auto outcome = detail::invoke_blocking<Out>(bound);
        guard.reset();
        co_return outcome;
    }
    Later<Out> done;
    lock.leave_turn(
        [work = std::move(work), done](ServerState& state) mutable -> ServerStateLock::Wake {
            auto bound = [&work, &state]() { return work(state); };
            return [done, outcome = detail::invoke_blocking<Out>(bound)]() mutable { done.give(std::move(outcome)); };
        },
        executor);
    co_return co_await done.take();
}

// Runs `work(ServerState&)` under the lock on a thread of `pool`, where the
// lock is released as soon as the work is done. When the lock is free as it
// is called, it is taken on that thread once the thread runs, if it is
// still free: the lock does not wait for the pool to wake a thread, which on
// a busy machine can take a while. Otherwise the caller queues for it, and
// the guard it is handed moves into a job of the pool (the pool may destroy
// a finished job only after the caller has gone on, by when the state may be
// gone): waiting in line, a hop to the pool first would only add one. A
// throw is the failure.
template <class Work>
boost::asio::awaitable<LockedOutcome<Work>> run_under_lock(ServerStateLock& lock, BlockingPool& pool, Work work) {
    using Out = LockedOutcome<Work>;
    const auto executor = co_await boost::asio::this_coro::executor;
    // Nothing when the lock was not free; `work` stays in this frame, which
    // waits for the job.
    auto when_free = [&lock, &work, executor]() -> std::optional<Out> {
        std::optional<ServerStateLock::Guard> guard = lock.try_lock(executor);
        if (!guard) return std::nullopt;
        auto bound = [&work, &guard]() { return work(**guard); };
        auto outcome = detail::invoke_blocking<Out>(bound);
        guard.reset();
        return outcome;
    };
    if (lock.looks_free()) {
        auto done = co_await run_blocking(pool, std::move(when_free));
        if (!done) co_return fail(std::move(done.error()));
        if (*done) co_return std::move(**done);
    }
    std::optional<ServerStateLock::Guard> guard(co_await lock.lock());
    auto job = [guard = std::move(guard), work = std::move(work)]() mutable {
        auto locked = std::move(*guard);
        guard.reset();
        locked.held_here();
        return work(*locked);
    };
    co_return co_await run_blocking(pool, std::move(job));
}

}  // namespace tw
