#pragma once
// Each device's live connections, known without walking the connection
// table: the index in the messaging tables follows the connections' journal
// (an added, replaced or removed entry is read again by id) and is rebuilt
// from the whole table only when it fell further behind than the journal
// keeps.
//
// Public API
//   for_each_device_connection  every live connection of one device

#include <functional>
#include <string_view>

#include "base/keyed_hash.hpp"
#include "server/state.hpp"

namespace tw {

// Calls `visit(connection_id, entry)` once for each live connection whose
// device id (`device_id_of` of its identity) is `device_id`. Under the
// server-state lock; `visit` must not change the connections.
using DeviceConnectionVisit = std::function<void(const Id16& connection_id, const ConnectionEntry& entry)>;
void for_each_device_connection(ServerState& state, std::string_view device_id, const DeviceConnectionVisit& visit);

}  // namespace tw
