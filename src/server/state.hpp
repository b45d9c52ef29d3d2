#pragma once
// Everything mutable about the running community, behind the one fair
// asynchronous `server_state` mutex: the store with the community document,
// and every subsystem's live tables. Whoever holds the lock may touch any of
// it; no table has a lock of its own.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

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
};

// The `server_state` handle: the ServerState behind its fair mutex.
class ServerStateLock {
public:
    explicit ServerStateLock(ServerState state) : state_(std::move(state)) {}
    ServerStateLock(const ServerStateLock&) = delete;
    ServerStateLock& operator=(const ServerStateLock&) = delete;

    // Owns the lock; can move into a blocking-pool job. Its release hands
    // the state's outbox over, on the releasing thread, after the lock is
    // free.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : guard_(std::move(other.guard_)), state_(std::exchange(other.state_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                Guard released(std::move(*this));
                guard_ = std::move(other.guard_);
                state_ = std::exchange(other.state_, nullptr);
            }
            return *this;
        }
        ~Guard();
        ServerState& operator*() const { return *state_; }
        ServerState* operator->() const { return state_; }

    private:
        friend class ServerStateLock;
        Guard(AsyncMutexGuard guard, ServerState* state) : guard_(std::move(guard)), state_(state) {}
        AsyncMutexGuard guard_;
        ServerState* state_;
    };

    // Waits its turn (first come, first served).
    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    AsyncMutex mutex_;
    ServerState state_;
};

}  // namespace tw
