#include "startup/loops.hpp"

#include <optional>

#include "base/ticker.hpp"

namespace tw {

boost::asio::awaitable<void> snapshot_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool,
                                           SnapshotBroadcast broadcast) {
    const auto& snapshot_dirty = context->snapshot_dirty;
    Ticker ticker(SNAPSHOT_INTERVAL, context->clock);
    while (!context->stopping->load()) {
        co_await ticker.tick();
        // An idle tick costs one atomic read and takes no lock.
        if (!snapshot_dirty->load()) continue;
        std::optional<ServerStateLock::Guard> guard(co_await context->server_state.lock());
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

boost::asio::awaitable<void> housekeeping_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool,
                                               HousekeepingPass pass) {
    Ticker ticker(HOUSEKEEPING_INTERVAL, context->clock);
    while (!context->stopping->load()) {
        co_await ticker.tick();
        std::optional<ServerStateLock::Guard> guard(co_await context->server_state.lock());
        auto job = [guard = std::move(guard), &pass]() mutable {
            auto locked = std::move(*guard);
            guard.reset();
            return pass(*locked);
        };
        co_await run_blocking(pool, std::move(job));
    }
}

}  // namespace tw
