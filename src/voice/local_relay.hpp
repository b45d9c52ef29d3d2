#pragma once
// The choice between the companion relay and external ICE servers, and what
// members can be offered from either.

#include "base/json.hpp"
#include "server/tables.hpp"

namespace tw {

// Whether `serve` runs the companion relay for this configuration.
bool local_relay_enabled(const Json& config);

// Whether members can be given a TURN relay now.
bool has_turn_relay(const IceProvider& provider);

}  // namespace tw
