#include "startup/loops.hpp"

#include <optional>

#include "base/ticker.hpp"
#include "platform/memory.hpp"

namespace tw {

boost::asio::awaitable<void> snapshot_loop(std::shared_ptr<std::atomic<bool>> stopping,
                                           std::shared_ptr<ServerStateLock> server_state,
                                           std::shared_ptr<std::atomic<bool>> snapshot_dirty, BlockingPool& pool,
                                           SnapshotBroadcast broadcast) {
    Ticker ticker(SNAPSHOT_INTERVAL);
    while (!stopping->load()) {
        co_await ticker.tick();
        // An idle tick costs one atomic read and takes no lock.
        if (!snapshot_dirty->load()) continue;
        std::optional<ServerStateLock::Guard> guard(co_await server_state->lock());
        // Someone else may have sent the snapshot while this loop waited.
        if (!snapshot_dirty->load()) continue;
        auto job = [guard = std::move(guard), &snapshot_dirty, &broadcast]() mutable {
            auto locked = std::move(*guard);
            guard.reset();
            // Cleared before the broadcast begins, so a change made during
            // it is sent at a later tick.
            if (snapshot_dirty->exchange(false)) broadcast(*locked);
        };
        // The outcome, a fault included, is dropped; the lock went with the job.
        co_await run_blocking(pool, std::move(job));
    }
}

boost::asio::awaitable<void> housekeeping_loop(SharedState shared, BlockingPool& pool, HousekeepingPass pass) {
    Ticker ticker(HOUSEKEEPING_INTERVAL);
    while (!shared.stopping->load()) {
        co_await ticker.tick();
        std::optional<ServerStateLock::Guard> guard(co_await shared.server_state->lock());
        auto job = [guard = std::move(guard), &pass]() mutable {
            auto locked = std::move(*guard);
            guard.reset();
            return pass(*locked);
        };
        co_await run_blocking(pool, std::move(job));
    }
}

boost::asio::awaitable<void> memory_release_loop(std::shared_ptr<std::atomic<bool>> stopping, BlockingPool& pool) {
    Ticker ticker(MEMORY_RELEASE_INTERVAL);
    while (!stopping->load()) {
        co_await ticker.tick();
        co_await run_blocking(pool, [] { release_free_memory(); });
    }
}

}  // namespace tw
