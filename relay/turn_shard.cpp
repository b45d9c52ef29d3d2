// A shard's own work: reading its UDP listener, sweeping what has expired,
// releasing allocations, and handing packets between allocations of the
// relay itself.

#include "relay/turn_shard.hpp"

namespace tw::relay {
namespace {

constexpr auto kSweepPeriod = std::chrono::seconds(1);

}  // namespace

// The short circuit keeps a packet that its own bucket refuses from drawing on the total, so a
// flooding allocation cannot spend the shared budget on packets that are dropped anyway.
bool TurnServer::Impl::Shard::fits_budget(Allocation& allocation, std::size_t bytes) {
    return allocation.bucket.take(bytes) && server_.total().take(bytes);
}

void TurnServer::Impl::Shard::deliver(const std::shared_ptr<Allocation>& to, const udp::endpoint& from,
                                      stun::ByteView payload) {
    // An allocation is touched only on its own shard's thread, so it is called directly just when
    // that is this thread; otherwise the packet is copied and queued.
    if (to->shard.index == index) return to->from_peer(from, payload);
    auto& handover = handovers_[to->shard.index];
    if (!handover) handover = std::make_unique<Handover>();
    // An offset stays right when the buffer grows and moves, where a pointer would not. Payloads
    // of 100 and 50 bytes give the entries (0, 100) and (100, 50).
    handover->entries.push_back({to, from, handover->payloads.size(), payload.size()});
    handover->payloads.insert(handover->payloads.end(), payload.begin(), payload.end());
    if (!hand_over_posted_) {
        hand_over_posted_ = true;
        asio::post(io, [this, keep = keep()] { hand_over(); });
    }
}

void TurnServer::Impl::Shard::hand_over() {
    hand_over_posted_ = false;
    for (std::size_t target = 0; target < handovers_.size(); ++target) {
        if (!handovers_[target]) continue;
        // Moving the batch out leaves the slot null, so the next deliver starts a fresh one while
        // the other thread reads this one.
        asio::post(server_.shard(target).io, [keep = keep(), handover = std::move(handovers_[target])] {
            for (const auto& entry : handover->entries) {
                // The allocation may have been released while the packet waited. The entry still
                // keeps the object alive, so the closed socket is what tells.
                if (!entry.to->relay.is_open()) continue;
                entry.to->from_peer(entry.from, {handover->payloads.data() + entry.offset, entry.length});
            }
        });
    }
}

void TurnServer::Impl::Shard::start() {
    error_code ignored;
    listener.non_blocking(true, ignored);
    wait_listener();
    sweep();
}

void TurnServer::Impl::Shard::wait_listener() {
    listener.async_wait(udp::socket::wait_read, [this, keep = keep()](error_code ec) {
        if (!ec) drain_listener();
    });
}

// A batch at a time; a listener with still more waiting lets the thread's
// other sockets have their turn first.
void TurnServer::Impl::Shard::drain_listener() {
    for (int read = 0; read < kReadsPerTurn; ++read) {
        const std::size_t n = batch.read(listener.native_handle());
        for (std::size_t i = 0; i < n; ++i) on_client_message(Origin{nullptr, batch.from(i)}, nullptr, batch.data(i));
        // A short batch means the socket is drained. Eight full ones, 256 datagrams, end the turn
        // and repost instead.
        if (n < kBatch) return wait_listener();
    }
    asio::post(io, [this, keep = keep()] { drain_listener(); });
}

void TurnServer::Impl::Shard::sweep() {
    const auto now = Clock::now();
    for (auto it = allocations_.begin(); it != allocations_.end();) {
        Allocation& a = *it->second;
        if (a.expires <= now) {
            // The iterator steps on before release erases the element it pointed to.
            release(it++);
            continue;
        }
        std::erase_if(a.permissions, [&](const auto& p) { return p.second <= now; });
        std::erase_if(a.channels, [&](const auto& c) {
            if (c.second.expires > now) return false;
            // Keeps both maps in step, so no peer points at a channel that is gone.
            a.peer_channels.erase(c.second.peer);
            return true;
        });
        ++it;
    }
    sweep_.expires_after(kSweepPeriod);
    // A strong pointer here would keep the server alive for good, as each sweep arms the next.
    sweep_.async_wait([this, self = server_.weak_from_this()](error_code ec) {
        if (ec) return;
        if (const auto s = self.lock()) sweep();
    });
}

// The port leaves the owned ones before the socket closes: once closed it
// may go to another allocation at once, on another thread.
void TurnServer::Impl::Shard::release(std::map<Origin, std::shared_ptr<Allocation>>::iterator it) {
    Allocation& a = *it->second;
    server_.set_local(a.port, nullptr);
    server_.allocator().release(a.credential.tag, a.port);
    error_code ignored;
    a.relay.close(ignored);
    // This comes last because `a` refers into the element.
    allocations_.erase(it);
}

void TurnServer::Impl::Shard::release_all() {
    while (!allocations_.empty()) release(allocations_.begin());
}

void TurnServer::Impl::Shard::on_connection_closed(const Origin& origin) {
    if (const auto it = allocations_.find(origin); it != allocations_.end()) release(it);
}

}  // namespace tw::relay
