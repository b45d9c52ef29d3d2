#pragma once
// The address the relay advertises in its TURN URLs: the configured one, the
// host's own when it is public, or the one an outside STUN server sees the
// relay's listener at.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "relay/config.hpp"
#include "relay/stun.hpp"

namespace tw::relay {

// How long the STUN server has to answer, and the longest a host name may
// take to resolve before that.
inline constexpr std::chrono::seconds kDiscoveryDeadline{5};

// The local address the host would send from towards `probe`, learnt by
// connecting a UDP socket; nothing is sent. Nothing when there is no route.
std::optional<stun::Address> route_probe(boost::asio::io_context& io, const stun::Address& probe);

// Sends one Binding request from `listener` itself, so that the mapped port
// shows whether the network in between keeps the relay's port, and returns
// the XOR-MAPPED-ADDRESS of the first Binding success answer from the server
// that carries the request's transaction id. Anything else that arrives
// meanwhile is dropped. Fails when the server cannot be resolved or reached,
// nothing matching arrives within the deadline, or the answer has no
// XOR-MAPPED-ADDRESS.
Result<stun::Address> discover_mapped_address(boost::asio::ip::udp::socket& listener, const HostPort& server,
                                              std::chrono::milliseconds deadline = kDiscoveryDeadline);

// The public IPv4 address to advertise for the relay listening on
// `listener` (already bound to the configured port), with the start-up's
// checks applied in order; the error is the refusal's message.
Result<std::uint32_t> find_public_address(boost::asio::io_context& io, boost::asio::ip::udp::socket& listener,
                                          const Config& config, const DiscoverySettings& settings);

}  // namespace tw::relay
