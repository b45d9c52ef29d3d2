#pragma once
// The relay's TURN service: long-term credentials, allocations of UDP relay
// ports, permissions, channels, and relaying between clients (over UDP, TCP
// or TLS) and their peers, with the peer policy and the bandwidth buckets
// applied to every packet.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "relay/limits.hpp"

namespace tw::relay {

struct TurnSettings {
    std::string secret;
    // The relay's public IPv4 address, which relayed addresses carry.
    std::uint32_t public_ip = 0;
    boost::asio::ip::address_v4 bind;
    std::uint16_t min_port = 0;
    std::uint16_t max_port = 0;
    std::int64_t max_mbps = 0;
    bool development = false;
};

class NetworkThreads;

class TurnServer {
public:
    // Serves on the listeners it is given, which belong to the first
    // network thread; `tls_context` is used only when `tls_listener` is
    // open. Every other network thread gets a UDP listener of its own on the
    // same address, among which the kernel spreads the clients (a client
    // always reaches the same one), and accepted connections are handed to
    // the threads in turn. An allocation lives on its client's thread.
    TurnServer(NetworkThreads& threads, TurnSettings settings, boost::asio::ip::udp::socket& udp_listener,
               boost::asio::ip::tcp::acceptor& tcp_listener, boost::asio::ip::tcp::acceptor& tls_listener,
               boost::asio::ssl::context& tls_context);
    // Once the network threads have stopped; ends every allocation.
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    // Opens the other threads' listeners and starts serving; the error is
    // the system's.
    Result<void> start();

    // Shared with the SFU: its media ports and its share of the bandwidth.
    Allocator& allocator();
    TokenBucket& total_limiter();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Opens `socket` as one of the relay's UDP listeners on `at`: others may
// join it on the same address (one per network thread), and its receive
// buffer holds bursts of every client it serves.
Result<void> open_udp_listener(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& at);

}  // namespace tw::relay
