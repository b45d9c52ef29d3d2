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

class TurnServer {
public:
    // Serves on the listeners it is given; `tls_context` is used only when
    // `tls_listener` is open.
    TurnServer(boost::asio::io_context& io, TurnSettings settings, boost::asio::ip::udp::socket& udp_listener,
               boost::asio::ip::tcp::acceptor& tcp_listener, boost::asio::ip::tcp::acceptor& tls_listener,
               boost::asio::ssl::context& tls_context);
    // Once the io_context's threads have stopped; ends every allocation.
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    void start();

    // Shared with the SFU: its media ports and its share of the bandwidth.
    Allocator& allocator();
    TokenBucket& total_limiter();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tw::relay
