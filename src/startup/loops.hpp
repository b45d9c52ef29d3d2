#pragma once
// The periodic tasks of a running server. The snapshot loop sends every
// connection a fresh picture of the community when something members see
// has changed; the housekeeping loop runs the housekeeping pass once a
// second, stages a purge of a few rows of removed rooms for the store's
// writer and, when rooms were removed, ends their uploads. Both do their
// work under the `server_state` lock in the blocking pool, skip missed
// ticks, and end at their next look at `stopping`. The
// memory loop gives freed memory back to the system every few seconds; it
// takes no lock, nor does the loop that rewrites the lock hold times' file
// for a benchmark.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "server/context.hpp"

namespace tw {

inline constexpr std::chrono::milliseconds kSnapshotInterval{75};
inline constexpr std::chrono::milliseconds kHousekeepingInterval{1000};
// Rows of removed rooms each housekeeping pass has the store's writer
// purge: a room of 1,000 events leaves the file within about 16 s, each
// purge writing a few dozen pages.
inline constexpr std::size_t kRemovedRowsPerPass = 64;
// Short enough that memory is back soon after a burst ends, long enough that
// walking the allocator's arenas costs nothing worth measuring.
inline constexpr std::chrono::milliseconds kMemoryReleaseInterval{5000};
inline constexpr std::chrono::milliseconds kLockHoldStatsInterval{1000};

// Sends every live connection its snapshot; runs under the lock.
using SnapshotBroadcast = std::function<void(ServerState&)>;
// The housekeeping pass; runs under the lock. Its error is reported and the
// loop goes on.
using HousekeepingPass = std::function<Result<void>(ServerState&)>;

// Each loop ticks on the context's clock.
boost::asio::awaitable<void> snapshot_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool,
                                           SnapshotBroadcast broadcast);

boost::asio::awaitable<void> housekeeping_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool,
                                               HousekeepingPass pass);

// The body of the one-second housekeeping: the removal of expired temporary
// rooms is staged, and members see them go as soon as it is durable rather
// than at the snapshot loop's next tick. Time comes from `clock`, so tests
// walk it by hand.
Result<void> housekeeping_pass(ServerState& state, const WallClock& clock);

// Rewrites the lock hold times' file (server/lock_hold_stats.hpp) in the
// blocking pool at every tick, without the lock, until `stopping`.
boost::asio::awaitable<void> lock_hold_stats_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool,
                                                  std::filesystem::path path);

// Runs release_free_memory in the blocking pool at every tick: it locks each
// arena in turn while it walks it, which is no work for an I/O thread.
boost::asio::awaitable<void> memory_release_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool);

}  // namespace tw
