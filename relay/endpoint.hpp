#pragma once
// The relay's UDP endpoints as STUN transport addresses and back, for the
// TURN service and the SFU alike.

#include <algorithm>

#include <boost/asio/ip/udp.hpp>

#include "relay/stun.hpp"

namespace tw::relay {

inline stun::Address to_address(const boost::asio::ip::udp::endpoint& e) {
    stun::Address a;
    if (e.address().is_v4()) return stun::Address::v4(e.address().to_v4().to_uint(), e.port());
    const auto bytes = e.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
    a.ipv6 = true;
    a.port = e.port();
    return a;
}

// An IPv4 address as an endpoint: the relay's sockets are IPv4, and an
// IPv6 peer is refused before it gets here.
inline boost::asio::ip::udp::endpoint to_endpoint(const stun::Address& a) {
    return {boost::asio::ip::address_v4(a.v4_bits()), a.port};
}

}  // namespace tw::relay
