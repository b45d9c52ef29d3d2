#include "startup/loops.hpp"

#include <utility>

#include "activities/room_game_messages.hpp"
#include "activities/watch_together.hpp"
#include "administration/temporary_rooms.hpp"
#include "base/log.hpp"
#include "base/ticker.hpp"
#include "media/files.hpp"
#include "platform/memory.hpp"
#include "realtime/broadcast.hpp"
#include "server/lock_hold_stats.hpp"
#include "server/store_writer.hpp"
#include "voice/voice.hpp"

namespace tw {

boost::asio::awaitable<void> snapshot_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool,
                                           SnapshotBroadcast broadcast) {
    const auto& snapshot_dirty = context->snapshot_dirty;
    Ticker ticker(kSnapshotInterval, context->clock);
    while (!context->stopping->load()) {
        co_await ticker.tick();
        // An idle tick costs one atomic read and takes no lock.
        if (!snapshot_dirty->load()) continue;
        auto send = [&snapshot_dirty, &broadcast](ServerState& state) {
            // Cleared before the broadcast begins, so a change made during
            // it is sent at a later tick; someone else may have sent the
            // snapshot while this loop waited for the lock.
            if (snapshot_dirty->exchange(false)) broadcast(state);
        };
        // A fault is reported and the loop goes on; the lock went with the job.
        if (auto sent = co_await run_under_lock(context->server_state, pool, std::move(send)); !sent)
            log_failure("snapshot loop", sent.error());
    }
}

boost::asio::awaitable<void> housekeeping_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool,
                                               HousekeepingPass pass) {
    Ticker ticker(kHousekeepingInterval, context->clock);
    while (!context->stopping->load()) {
        co_await ticker.tick();
        bool orphans = false;
        auto run = [&pass, &orphans](ServerState& state) {
            auto passed = pass(state);
            // Rooms removed since the last look, by this pass or otherwise,
            // may have left uploads behind.
            orphans = std::exchange(state.files.orphaned_uploads_due, false);
            // The store's writer deletes a few of their rows, without the
            // lock: its commit syncs the disk.
            stage_row_purge(state, kRemovedRowsPerPass);
            return passed;
        };
        if (auto passed = co_await run_under_lock(context->server_state, pool, std::move(run)); !passed)
            log_failure("housekeeping loop", passed.error());
        if (orphans)
            if (auto ended = co_await end_orphaned_uploads(*context); !ended)
                log_failure("housekeeping loop", ended.error());
    }
}

Result<void> housekeeping_pass(ServerState& state, const WallClock& clock) {
    const std::int64_t now_ms = unix_millis(clock.now());
    reap_temporary_rooms(state, now_ms, [](ServerState& state, const Result<bool>& removed) {
        if (!removed) return;
        // The rooms' uploads end at the housekeeping loop's next look.
        state.files.orphaned_uploads_due = true;
        // The change goes out at once; the snapshot loop owes nothing more.
        state.snapshot_dirty->store(false);
        broadcast_snapshot(state);
    });
    sweep_voice_sessions(state, now_ms);
    // Phase deadlines and players who left the call.
    sweep_room_games(state, voice_session_active, now_ms);
    sweep_watch_together(state, now_ms);
    return {};
}

boost::asio::awaitable<void> lock_hold_stats_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool,
                                                  std::filesystem::path path) {
    Ticker ticker(kLockHoldStatsInterval, context->clock);
    while (!context->stopping->load()) {
        co_await ticker.tick();
        auto job = [&path] { return write_lock_hold_stats(path); };
        if (auto written = co_await run_blocking(pool, std::move(job)); !written)
            log_failure("lock hold stats", written.error());
    }
}

boost::asio::awaitable<void> memory_release_loop(std::shared_ptr<ServerContext> context, BlockingPool& pool) {
    Ticker ticker(kMemoryReleaseInterval, context->clock);
    while (!context->stopping->load()) {
        co_await ticker.tick();
        auto job = [] { release_free_memory(); };
        co_await run_blocking(pool, std::move(job));
    }
}

}  // namespace tw
