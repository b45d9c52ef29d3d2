#pragma once
// Everything mutable about the running community, behind the one fair
// asynchronous `server_state` mutex: the store with the community document,
// and every subsystem's live tables. Whoever holds the lock may touch any of
// it; no table has a lock of its own.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "server/tables.hpp"
#include "store/store.hpp"

namespace tw {

struct ServerState {
    ServerState(Store store, std::shared_ptr<std::atomic<bool>> snapshot_dirty, std::optional<SfuChannel> sfu_channel);

    Store store;
    // Set by every change members must see; the snapshot loop holds it too.
    std::shared_ptr<std::atomic<bool>> snapshot_dirty;
    AccessTables access;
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
    using WriterStart = std::function<void(ServerState& state, const boost::asio::any_io_executor& executor)>;

    // Owns the lock; can move into a blocking-pool job. Its release starts
    // the writer of staged groups when the holder asked for one, then hands
    // the state's outbox over and frees the document states installs
    // replaced, on the releasing thread, after the lock is free.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : guard_(std::move(other.guard_)), state_(std::exchange(other.state_, nullptr)),
              owner_(std::exchange(other.owner_, nullptr)), executor_(std::move(other.executor_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                Guard released(std::move(*this));
                guard_ = std::move(other.guard_);
                state_ = std::exchange(other.state_, nullptr);
                owner_ = std::exchange(other.owner_, nullptr);
                executor_ = std::move(other.executor_);
            }
            return *this;
        }
        ~Guard();
        ServerState& operator*() const { return *state_; }
        ServerState* operator->() const { return state_; }

    private:
        friend class ServerStateLock;
        Guard(AsyncMutexGuard guard, ServerState* state, const ServerStateLock* owner,
              boost::asio::any_io_executor executor)
            : guard_(std::move(guard)), state_(state), owner_(owner), executor_(std::move(executor)) {}
        AsyncMutexGuard guard_;
        ServerState* state_;
        const ServerStateLock* owner_;
        boost::asio::any_io_executor executor_;
    };

    // Waits its turn (first come, first served).
    boost::asio::awaitable<Guard> lock();
    // The lock when it is free; a write staged under it has its writer's
    // waits run on `executor`. Without one, such a write waits for the next
    // holder that has one to start the writer.
    std::optional<Guard> try_lock(boost::asio::any_io_executor executor = {});

    // Set once, before the lock is first taken.
    void set_writer_start(WriterStart start) { writer_start_ = std::move(start); }

private:
    AsyncMutex mutex_;
    ServerState state_;
    WriterStart writer_start_;
};

}  // namespace tw
