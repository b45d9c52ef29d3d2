#pragma once
// The running server's context: what every request, loop and session of
// `serve` shares. `serve` builds it once, around the opened store; each
// user holds one reference to it instead of a copy of its parts. Nothing in
// it is ever replaced while the server runs: the tables change content, the
// members stay.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/async_mutex.hpp"
#include "base/async_semaphore.hpp"
#include "base/blocking_pool.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/later.hpp"
#include "base/semaphore.hpp"
#include "base/time.hpp"
#include "edge/abuse.hpp"
#include "edge/access.hpp"
#include "edge/connections.hpp"
#include "server/outbound.hpp"
#include "server/state.hpp"
#include "server/tables.hpp"
#include "store/store.hpp"

namespace tw {

// The heartbeat of every WebSocket session: how often it looks at its
// connection, when it pings a quiet client and when it gives up on one that
// never answers.
struct SessionTiming {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds ping_interval{30'000};
    std::chrono::milliseconds pong_timeout{65'000};
};

// Sessions outlive the request that started them, so they hold the context
// by a reference of their own.
struct ServerContext : std::enable_shared_from_this<ServerContext> {
    // The SFU channel is taken from the relay only when its SFU is available
    // at this moment: the server then offers it for its whole life.
    ServerContext(Json config, std::shared_ptr<const IceProvider> ice_provider, std::filesystem::path data_dir,
                  Store store, std::shared_ptr<std::atomic<bool>> snapshot_dirty, BlockingPool& blocking,
                  const MonotonicClock& clock, const WallClock& wall_clock = system_wall_clock());
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // Slots keep their limiter alive, so these two are shared.
    const std::shared_ptr<AccountLimiter> account_limiter;
    const std::shared_ptr<ConnectionAdmission> connection_admission;
    // The configuration as read at start, every member kept.
    const Json config;
    // The issuer's key and names, read from `config` once.
    const TicketIssuer ticket_issuer;
    // Shared with the companion relay's supervisor.
    const std::shared_ptr<const IceProvider> ice_provider;
    // The configuration's directory; every data file lives below it.
    const std::filesystem::path data_dir;
    TrySemaphore image_permits{1};
    TrySemaphore password_permits{2};
    // The server password's attempts (see AccessTables); taken inside the
    // `server_state` lock or alone, never the other way round.
    struct PasswordAttempts {
        std::mutex mutex;
        AccessTables tables;
    } password_attempts;
    TrySemaphore sfu_permits{16};
    // Set once, by the shutdown, which holds it too.
    const std::shared_ptr<std::atomic<bool>> stopping;
    // The store's committed state for readers without the lock. Declared
    // before `server_state`: it is taken from the store before the store
    // moves in there.
    const std::shared_ptr<const CommittedStateShelf> committed_shelf;
    // The store's staged head, for changes made ahead of the lock; the same.
    const std::shared_ptr<const CommittedStateShelf> head_shelf;
    ServerStateLock server_state;
    // Whether a task answers the decided staged writes, whether a group was
    // decided since its pass began, the next group their writer left for it
    // to write, and the queues the last pass reached.
    struct WriterAnswers {
        std::mutex mutex;
        bool waiting = false;
        bool decided = false;
        // Groups the writer decided since the waiting task's pass began.
        std::size_t groups_ahead = 0;
        StagedWrites parked;
        ReachedQueues reached;
    } writer_answers;
    // Always taken before `server_state`, never the other way round.
    AsyncMutex upload_lock;
    TrySemaphore upload_permits{8};
    // Replies of many megabytes (large history pages) are built one at a
    // time, server-wide: each build is a long burst of copying, and several
    // at once starve everyone else's small messages of the machine. The
    // others wait their turn in order, holding no thread.
    AsyncSemaphore large_reply_builds{1};
    // Saves of a connecting member's device made ahead of the lock: each
    // may hold copies of "devices" and "members" until its step has run, so
    // a few at a time; the others wait their turn, holding no thread.
    AsyncSemaphore device_saves_ahead{2};
    // The flag the ServerState holds, read here without the lock.
    const std::shared_ptr<std::atomic<bool>> snapshot_dirty;
    // Where work under the `server_state` lock runs.
    BlockingPool& blocking;
    // The clock of the limits and the loops.
    const MonotonicClock& clock;
    // The time of day the file uploads are stamped and expire by.
    const WallClock& wall_clock;
    // Set before the server serves; fixed from then on.
    SessionTiming session_timing;
};

// Runs `work(ServerState&)` under the `server_state` lock on the blocking
// pool, where the lock is taken when a thread runs it and released when the
// work is done (see run_under_lock).
template <class Work>
boost::asio::awaitable<LockedOutcome<Work>> under_state_guard(ServerContext& context, Work work) {
    co_return co_await run_under_lock(context.server_state, context.blocking, std::move(work));
}

// As under_state_guard, for work that costs a few lookups whatever the size
// of the community: it runs in its turn without a hop to the pool, nor a
// hand-over of the lock of its own (see run_in_turn): on the calling thread,
// where the lock is free or was handed to it, or on its holder's as it lets
// it go.
template <class Work>
boost::asio::awaitable<LockedOutcome<Work>> under_state_guard_here(ServerContext& context, Work work) {
    co_return co_await run_in_turn(context.server_state, std::move(work));
}

struct LockedEntry;

// The access check a dispatcher left to the first locked step of a request
// (see LockedEntry), run once: "Server password required" when the account
// may not use the community. Nothing without an entry.
Result<void> run_locked_entry(const ServerState& state, LockedEntry* entry);

// The same in a step of its own, for a request that has not run it: its
// handler answered, or must refuse, before its first step under the lock.
boost::asio::awaitable<Result<void>> run_locked_entry_alone(ServerContext& context,
                                                            std::shared_ptr<LockedEntry> entry);

// As under_state_guard, for a request's first step under the lock: its
// locked entry runs first, and a refusal there is the step's answer.
template <class Work>
boost::asio::awaitable<LockedOutcome<Work>> under_request_guard(ServerContext& context,
                                                                std::shared_ptr<LockedEntry> entry, Work work) {
    using Answer = std::remove_cvref_t<std::invoke_result_t<Work&, ServerState&>>;
    auto step = [entry = std::move(entry), work = std::move(work)](ServerState& state) mutable -> Answer {
        if (auto entered = run_locked_entry(state, entry.get()); !entered) return fail(std::move(entered.error()));
        return work(state);
    };
    co_return co_await under_state_guard(context, std::move(step));
}

// As under_state_guard, for work that gives its answer through a Later: a
// change it stages answers once decided (under the lock, in staging order),
// so the answer is awaited here without the lock.
template <class Work>
boost::asio::awaitable<typename std::invoke_result_t<Work&, ServerState&>::value_type> answered_under_state_guard(
    ServerContext& context, Work work) {
    auto later = co_await under_state_guard(context, std::move(work));
    if (!later) co_return fail(std::move(later.error()));
    co_return co_await later->take();
}

std::shared_ptr<ServerContext> build_server_context(Json config, std::shared_ptr<const IceProvider> ice_provider,
                                                    std::filesystem::path data_dir, Store store,
                                                    std::shared_ptr<std::atomic<bool>> snapshot_dirty,
                                                    BlockingPool& blocking,
                                                    const MonotonicClock& clock = steady_monotonic_clock(),
                                                    const WallClock& wall_clock = system_wall_clock());

}  // namespace tw
