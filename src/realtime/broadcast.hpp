#pragma once
// Pushing the picture of the community to connected clients: each live
// connection gets its whole snapshot, never a partial update.

#include <optional>

#include "base/keyed_hash.hpp"
#include "server/state.hpp"

namespace tw {

// Ends stale typing marks (announcing each), drops the connections whose
// delivery has failed or whose session has ended, then queues a snapshot
// for every live connection (or only for `target`) whose member still has
// community access. The caller holds the `server_state` lock. Never waits
// and never fails.
void broadcast_snapshot(ServerState& state, const std::optional<Id16>& target = std::nullopt);

}  // namespace tw
