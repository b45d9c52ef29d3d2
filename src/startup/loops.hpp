#pragma once
// The two periodic tasks of a running server. The snapshot loop sends every
// connection a fresh picture of the community when something members see
// has changed; the housekeeping loop runs the housekeeping pass once a
// second. Both do their work under the `server_state` lock in the blocking
// pool, skip missed ticks, and end at their next look at `stopping`.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/error.hpp"
#include "server/context.hpp"

namespace tw {

inline constexpr std::chrono::milliseconds kSnapshotInterval{75};
inline constexpr std::chrono::milliseconds kHousekeepingInterval{1000};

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

}  // namespace tw
