#pragma once
// The choice between the companion relay and external ICE servers, and what
// members can be offered from either.

#include <cstdint>
#include <span>

#include "base/json.hpp"
#include "server/tables.hpp"

namespace tw {

// The companion relay program this server carries, byte for byte.
std::span<const std::uint8_t> carried_relay();

// Whether `serve` runs the companion relay for this configuration.
bool local_relay_enabled(const Json& config);

// Whether members can be given a TURN relay now.
bool has_turn_relay(const IceProvider& provider);

}  // namespace tw
