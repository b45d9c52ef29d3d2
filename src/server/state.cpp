#include "server/state.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/uuid.hpp"
#include "server/connection_table.hpp"

namespace tw {

void queue_sfu_leave(const SfuChannel& channel, std::string_view peer, std::string_view session) {
    Json request = {{"id", new_uuid_v4()}, {"op", "leave"}, {"peer", peer}, {"session", session}};
    auto reply = std::make_shared<SfuReplySlot>();
    reply->waiting = false;
    if (!channel.requests->try_send(SfuRequest(std::move(request), std::move(reply)))) channel.available->store(false);
}

ServerState::ServerState(Store store_in, std::shared_ptr<std::atomic<bool>> dirty, std::optional<SfuChannel> sfu)
    : store(std::move(store_in)), snapshot_dirty(std::move(dirty)) {
    voice.sfu_channel = std::move(sfu);
}

ServerStateLock::Guard::~Guard() {
    if (state_ == nullptr) return;
    for (;;) {
        // The turns run are let go after the lock, as the holder's own work
        // is, and their callers woken once their messages are handed over.
        auto turns = owner_->run_turns(*state_, executor_);
        std::move_only_function<void()> start_writer;
        if (state_->store_writer_wanted && owner_->writer_start_ && executor_) {
            state_->store_writer_wanted = false;
            start_writer = owner_->writer_start_(*state_, executor_);
        }
        if (const std::uint64_t version = state_->realtime.connections.version();
            version != owner_->online_counted_) {
            owner_->online_members_.store(member_connections(state_->realtime).connections_of.size(),
                                          std::memory_order_release);
            owner_->online_counted_ = version;
        }
        {
            DeliveryOutbox& outbox = *state_->outbox;
            const auto made = outbox.take_made();
            const auto replaced = state_->store.take_replaced();
            const std::uint64_t released_ns = taken_ns_ != 0 ? lock_hold_clock_ns() : 0;
            const bool held_here = taken_ns_ != 0 && taken_on_ == std::this_thread::get_id();
            const std::uint64_t cpu_released_ns = held_here ? thread_cpu_clock_ns() : 0;
            { AsyncMutexGuard released(std::move(guard_)); }
            if (taken_ns_ != 0) lock_hold_histogram().record(released_ns - taken_ns_);
            if (held_here) lock_hold_cpu_histogram().record(cpu_released_ns - cpu_taken_ns_);
            if (start_writer) start_writer();
            DeliveryOutbox::make_taken(made);
            outbox.hand_over();
        }
        for (auto& [turn, wake] : turns) wake();
        // Turns left after the last look find the lock free, or went to
        // whoever has it now: they are run here while it stays free.
        if (!owner_->turns_left()) return;
        auto again = owner_->mutex_.try_lock();
        if (!again) return;
        guard_ = std::move(*again);
        taken_ns_ = lock_hold_start();
        held_here();
    }
}

void ServerStateLock::leave_turn(Turn turn, boost::asio::any_io_executor executor) {
    {
        std::lock_guard lock(turns_mutex_);
        turns_.emplace_back(std::move(turn), executor);
    }
    // Let go meanwhile, its holder may have looked before: nobody else would
    // run it. Taken here, the lock's release runs it.
    try_lock(std::move(executor));
}

std::vector<std::pair<ServerStateLock::Turn, ServerStateLock::Wake>> ServerStateLock::run_turns(
    ServerState& state, boost::asio::any_io_executor& executor) {
    // At most this many in one hold: turns left while these run wait for the
    // next, so that a hold never grows with the connections that left one.
    constexpr std::size_t kTurnsPerHold = 16;
    std::vector<std::pair<Turn, boost::asio::any_io_executor>> turns;
    {
        std::lock_guard lock(turns_mutex_);
        const std::size_t count = std::min(turns_.size(), kTurnsPerHold);
        turns.reserve(count);
        std::move(turns_.begin(), turns_.begin() + static_cast<std::ptrdiff_t>(count), std::back_inserter(turns));
        turns_.erase(turns_.begin(), turns_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    std::vector<std::pair<Turn, Wake>> ran;
    if (turns.empty()) return ran;
    if (!executor) executor = turns.front().second;
    ran.reserve(turns.size());
    for (auto& [turn, unused] : turns) {
        Wake wake = turn(state);
        ran.emplace_back(std::move(turn), std::move(wake));
    }
    return ran;
}

bool ServerStateLock::turns_left() {
    std::lock_guard lock(turns_mutex_);
    return !turns_.empty();
}

boost::asio::awaitable<ServerStateLock::Guard> ServerStateLock::lock() {
    AsyncMutexGuard guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &state_, this, co_await boost::asio::this_coro::executor);
}

std::optional<ServerStateLock::Guard> ServerStateLock::try_lock(boost::asio::any_io_executor executor) {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &state_, this, std::move(executor));
}

}  // namespace tw
