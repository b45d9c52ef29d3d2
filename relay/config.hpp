#pragma once
// The relay's start-up configuration: the one JSON line the server writes on
// its standard input, decoded strictly, and the checks it must pass before
// any socket is opened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/env.hpp"
#include "relay/stun.hpp"

namespace tw::relay {

// The longest configuration line, newline included.
inline constexpr std::size_t kMaxConfigLine = 16384;

struct Config {
    std::string secret;
    std::int64_t port = 0;
    std::string public_ip;
    std::string bind;
    std::uint16_t min_port = 0;
    std::uint16_t max_port = 0;
    std::int64_t max_mbps = 0;
    std::string certificate;
    std::string private_key;
    std::string hostname;
    bool development = false;
    bool sfu = false;

    bool tls() const { return !certificate.empty() && !private_key.empty() && !hostname.empty(); }
};

// Decodes the line (without its newline). A missing key or null reads as
// empty, 0 or false; any value of another JSON kind, a fractional number or
// one outside the field's range makes the whole line undecodable.
Result<Config> decode_config(std::string_view line);

// The value checks, in order; the message is the one the server prints.
Result<void> check_config(const Config& config);

// A dotted-quad IPv4 address.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t ip);

// Global unicast and outside every special-purpose range; an IPv4-mapped IPv6
// address counts as its IPv4 address.
bool is_public(const stun::Address& address);
bool is_loopback(const stun::Address& address);

// Where the relay looks for its public address when "publicIP" is empty.
// The host may name other ones in the environment, which the server hands
// on to the relay.
inline constexpr const char* kStunServerVariable = "TESSELLWIND_RELAY_STUN_SERVER";
inline constexpr const char* kRouteProbeVariable = "TESSELLWIND_RELAY_PROBE_ADDRESS";
inline constexpr const char* kDefaultStunServer = "stun.cloudflare.com";
inline constexpr const char* kDefaultRouteProbe = "1.1.1.1";
inline constexpr std::uint16_t kStunPort = 3478;

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

struct DiscoverySettings {
    // The outside STUN server asked for the relay's mapped address.
    std::optional<HostPort> stun_server;
    // The outside IPv4 address whose route shows the host's own address;
    // nothing is sent to it.
    std::optional<stun::Address> route_probe;
};

// How many network threads carry the relay's packets. An allocation and its
// client, or an SFU peer, live on one of them, so their packets stay in
// order; more threads serve more of them at once.
inline constexpr const char* kThreadsVariable = "TESSELLWIND_RELAY_THREADS";
inline constexpr unsigned kMaxThreads = 64;

// The variable when it is set (a whole number from 1 to 64), else the
// processor count (at most 64). A value that does not read is an error
// naming the variable, not a silent default.
Result<unsigned> relay_threads(const EnvLookup& env = process_env);

// Without the variable TURN takes at most this many of them. Four carry its
// 512 allocations at full rate with room to spare, while at a light load
// each further thread costs wake-ups: a packet between two allocations of
// different threads wakes both. The SFU keeps them all: each of its packets
// needs every thread with a receiver of it, and with fewer a busy machine
// holds its copies up longer.
inline constexpr unsigned kDefaultTurnThreads = 4;

// TURN's share of `threads` (what relay_threads gave).
unsigned turn_threads(unsigned threads, const EnvLookup& env = process_env);

// "host" or "host:port" (port 3478 when none is given): a host name or a
// dotted-quad address, and a port of 1 to 65535; nothing for anything else.
std::optional<HostPort> parse_host_port(std::string_view text);

// The two settings from the environment, or their defaults when a variable
// is not set. A value that does not read is none: its step then fails
// instead of falling back to a server the host did not choose. The probe
// must be an address, since resolving a name would send a query.
DiscoverySettings discovery_settings(const EnvLookup& env = process_env);

}  // namespace tw::relay
