#pragma once
// One network thread's part of the TURN service (a shard): the clients its
// UDP listener receives from and the connections handed to it, with their
// allocations, each of which relays between its client and its peers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/crypto.hpp"
#include "relay/credentials.hpp"
#include "relay/endpoint.hpp"
#include "relay/limits.hpp"
#include "relay/stun.hpp"
#include "relay/turn_impl.hpp"
#include "relay/turn_transport.hpp"

namespace tw::relay {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

// Transaction ids of Data indications are drawn from the random source this
// many at a time, not once per relayed packet.
inline constexpr std::size_t kIdsPerDraw = 256;

// A client's transport: the connection (none for UDP) and its address. One
// allocation at most exists per origin.
struct Origin {
    const void* connection = nullptr;
    udp::endpoint remote;
    bool operator<(const Origin& other) const {
        return std::tie(connection, remote) < std::tie(other.connection, other.remote);
    }
};

struct Channel {
    udp::endpoint peer;
    Clock::time_point expires;
};

// Random transaction ids for the Data indications one thread sends.
class TransactionIds {
public:
    stun::TransactionId next() {
        if (used_ == kIdsPerDraw) {
            random_fill(pool_.data(), pool_.size());
            used_ = 0;
        }
        stun::TransactionId id;
        std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_++ * id.size()), id.size(), id.begin());
        return id;
    }

private:
    std::array<std::uint8_t, kIdsPerDraw * sizeof(stun::TransactionId)> pool_{};
    std::size_t used_ = kIdsPerDraw;
};

// What one network thread serves: the clients its UDP listener receives
// from and the connections handed to it, with their allocations. Only that
// thread touches it.
class TurnServer::Impl::Shard {
public:
    Shard(Impl& server, std::size_t index, asio::io_context& io, udp::socket& listener, std::size_t shards)
        : index(index),
          io(io),
          listener(listener),
          outbox(io, listener),
          server_(server),
          sweep_(io),
          random_(std::random_device{}()),
          handovers_(shards) {}

    void start();
    // One message from a client: a STUN message or a ChannelData frame.
    void on_client_message(const Origin& origin, const std::shared_ptr<Link>& link, stun::ByteView bytes);
    // A client's connection ended: so does its allocation.
    void on_connection_closed(const Origin& origin);
    bool allocated(const Origin& origin) const { return allocations_.contains(origin); }
    void release_all();

    // The allocation's bucket first, then the total one; no waiting.
    bool fits_budget(Allocation& allocation, std::size_t bytes);
    const PeerPolicy& policy() const { return server_.policy(); }
    std::shared_ptr<Allocation> local_allocation(const udp::endpoint& peer) const {
        return server_.local_allocation(peer);
    }
    std::shared_ptr<Impl> keep() { return server_.shared_from_this(); }
    // A relayed packet from `from` for the relay's own allocation `to`.
    void deliver(const std::shared_ptr<Allocation>& to, const udp::endpoint& from, stun::ByteView payload);

    const std::size_t index;
    asio::io_context& io;
    udp::socket& listener;
    Outbox outbox;
    DatagramBatch batch;
    TransactionIds ids;
    // Frames built for sending, in one buffer used again and again.
    Bytes scratch;

private:
    void wait_listener();
    void drain_listener();
    void sweep();

    void answer(const Origin& origin, const std::shared_ptr<Link>& link, const Bytes& reply);
    void on_request(const Origin& origin, const std::shared_ptr<Link>& link, const stun::Message& request);
    void on_send(const Origin& origin, const stun::Message& indication);
    void on_channel_data(const Origin& origin, stun::ByteView bytes);
    void allocate(const Origin& origin, const std::shared_ptr<Link>& link, const stun::Message& request,
                  const std::string& username, const Credential& credential);
    void release(std::map<Origin, std::shared_ptr<Allocation>>::iterator it);

    // Packets for allocations of other threads, handed to each of those a
    // batch at a time once this thread has handled what is ready.
    struct Handover {
        struct Entry {
            std::shared_ptr<Allocation> to;
            udp::endpoint from;
            std::size_t offset = 0;
            std::size_t length = 0;
        };
        Bytes payloads;
        std::vector<Entry> entries;
    };
    void hand_over();

    Impl& server_;
    asio::steady_timer sweep_;
    std::mt19937 random_;
    std::map<Origin, std::shared_ptr<Allocation>> allocations_;
    // By the index of the thread they go to.
    std::vector<std::unique_ptr<Handover>> handovers_;
    bool hand_over_posted_ = false;
};

struct TurnServer::Impl::Allocation : std::enable_shared_from_this<Allocation> {
    explicit Allocation(Shard& shard) : shard(shard), relay(shard.io) {}

    Shard& shard;
    std::shared_ptr<Link> link;
    std::string username;
    Credential credential;
    udp::socket relay;
    std::uint16_t port = 0;
    TokenBucket bucket{kAllocationRate, kAllocationBurst};
    Clock::time_point expires;
    // The Allocate that made it, answered again when retransmitted.
    stun::TransactionId transaction{};
    Bytes allocate_reply;
    std::map<std::uint32_t, Clock::time_point> permissions;
    std::map<std::uint16_t, Channel> channels;
    // The channel of each peer that has one (a peer has at most one), for
    // the packets that come from it.
    std::map<udp::endpoint, std::uint16_t> peer_channels;

    bool has_permission(const udp::endpoint& peer, Clock::time_point now) const {
        const auto it = permissions.find(peer.address().to_v4().to_uint());
        return it != permissions.end() && it->second > now;
    }

    void send_to_peer(const udp::endpoint& peer, stun::ByteView payload) {
        const auto now = Clock::now();
        if (!has_permission(peer, now) || !shard.policy().allowed(to_address(peer))) return;
        if (!shard.fits_budget(*this, payload.size())) return;
        // From this allocation's relayed address, on the same public address.
        if (const auto local = shard.local_allocation(peer)) return shard.deliver(local, {peer.address(), port}, payload);
        error_code ignored;
        relay.send_to(asio::buffer(payload.data(), payload.size()), peer, 0, ignored);
    }

    void wait() {
        relay.async_wait(udp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec || !self->relay.is_open()) return;
            self->drain();
        });
    }

    void drain() {
        for (int read = 0; read < kReadsPerTurn; ++read) {
            const std::size_t n = shard.batch.read(relay.native_handle());
            for (std::size_t i = 0; i < n && relay.is_open(); ++i) from_peer(shard.batch.from(i), shard.batch.data(i));
            if (!relay.is_open()) return;
            if (n < kBatch) return wait();
        }
        asio::post(shard.io, [self = shared_from_this()] {
            if (self->relay.is_open()) self->drain();
        });
    }

    void from_peer(const udp::endpoint& from, stun::ByteView payload) {
        const auto now = Clock::now();
        if (!has_permission(from, now) || !shard.policy().allowed(to_address(from))) return;
        if (!shard.fits_budget(*this, payload.size())) return;
        if (const auto bound = peer_channels.find(from); bound != peer_channels.end()) {
            const auto channel = channels.find(bound->second);
            if (channel != channels.end() && channel->second.expires > now) {
                stun::build_channel_data(shard.scratch, channel->first, payload, link->stream());
                link->send(shard.scratch);
                return;
            }
        }
        stun::Builder indication(stun::method::data, stun::Class::indication, shard.ids.next(), std::move(shard.scratch));
        indication.add_xor_address(stun::attr::xor_peer_address, to_address(from));
        indication.add(stun::attr::data, payload);
        shard.scratch = indication.take();
        link->send(shard.scratch);
    }
};

}  // namespace tw::relay
