#pragma once
// The TURN service's state, shared by its pieces: the settings, the nonces,
// the limits and the peer policy, the listeners with their places, and the
// shards, one per network thread, that hold the allocations
// (turn_shard.hpp). Its requests are turn_requests.cpp's, its streams
// turn_streams.cpp's.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "relay/credentials.hpp"
#include "relay/limits.hpp"
#include "relay/network.hpp"
#include "relay/turn.hpp"
#include "relay/turn_places.hpp"

namespace tw::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

class TurnServer::Impl : public std::enable_shared_from_this<TurnServer::Impl> {
public:
    class Shard;
    struct Allocation;

    Impl(NetworkThreads& threads, TurnSettings settings, udp::socket& udp_listener, tcp::acceptor& tcp_listener,
         tcp::acceptor& tls_listener, asio::ssl::context& tls_context)
        : threads_(threads),
          settings_(std::move(settings)),
          udp_(udp_listener),
          tcp_(tcp_listener),
          tls_(tls_listener),
          tls_context_(tls_context),
          total_(static_cast<std::uint64_t>(settings_.max_mbps) * 125'000, kTotalBurst),
          policy_(settings_.public_ip, settings_.development, allocator_),
          by_port_(std::size_t{settings_.max_port} - settings_.min_port + 1) {}

    Result<void> start();
    // Ends every allocation: an allocation holds its client's connection,
    // which holds this server, so nothing else would free them.
    void release_all();

    const TurnSettings& settings() const { return settings_; }
    const NonceIssuer& nonces() const { return nonces_; }
    const PeerPolicy& policy() const { return policy_; }
    Allocator& allocator() { return allocator_; }
    TokenBucket& total() { return total_; }
    Shard& shard(std::size_t index) { return *shards_[index]; }

    // The relay's own allocation at `peer`, if that is one of its relayed
    // addresses. A packet from one allocation to another goes to it
    // directly, on its thread, instead of out through the kernel and back
    // in: the same checks and budgets apply on both sides, in the same
    // order, at a fraction of the cost.
    std::shared_ptr<Allocation> local_allocation(const udp::endpoint& peer) const {
        const auto port = peer.port();
        if (!peer.address().is_v4() || peer.address().to_v4().to_uint() != settings_.public_ip ||
            port < settings_.min_port || port > settings_.max_port) {
            return nullptr;
        }
        return by_port_[port - settings_.min_port].load(std::memory_order_acquire);
    }
    void set_local(std::uint16_t port, std::shared_ptr<Allocation> allocation) {
        by_port_[port - settings_.min_port].store(std::move(allocation), std::memory_order_release);
    }

private:
    void accept_tcp();
    void accept_tls();
    // Accepts connections on `listener` for as long as it is open, each
    // with a place of `places`, on the shards in turn.
    template <class Stream>
    void accept(tcp::acceptor& listener, Places& places);
    // The shard the next accepted connection lives on.
    Shard& next_shard() { return *shards_[next_shard_++ % shards_.size()]; }

    NetworkThreads& threads_;
    TurnSettings settings_;
    udp::socket& udp_;
    tcp::acceptor& tcp_;
    tcp::acceptor& tls_;
    asio::ssl::context& tls_context_;
    NonceIssuer nonces_;
    Allocator allocator_;
    TokenBucket total_;
    PeerPolicy policy_;
    Places tcp_places_;
    Places tls_places_;
    // The other threads' UDP listeners.
    std::vector<std::unique_ptr<udp::socket>> listeners_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::size_t next_shard_ = 0;
    // By relay port, from the first of the range.
    std::vector<std::atomic<std::shared_ptr<Allocation>>> by_port_;
};

}  // namespace tw::relay
