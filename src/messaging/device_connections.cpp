#include "messaging/device_connections.hpp"

#include <algorithm>
#include <string>

#include "messaging/devices.hpp"
#include "server/connection_table.hpp"

namespace tw {

void for_each_device_connection(ServerState& state, std::string_view device_id, const DeviceConnectionVisit& visit) {
    DeviceConnectionIndex& index = state.messaging.device_connections;
    const ConnectionTable& connections = state.realtime.connections;
    keep_connections_by(index, connections, [](const ConnectionEntry& entry) { return device_id_of(entry.identity); });
    const auto ids = index.connections_of.find(device_id);
    if (ids == index.connections_of.end()) return;
    for (const Id16& id : ids->second) {
        const auto entry = connections.find(id);
        // An identity replaced in place keeps its device (re-authentication
        // may not change it); asked again so that a change the journal did
        // not see can only miss a connection, never reach a wrong one.
        if (entry != connections.end() && device_id_of(entry->second.identity) == device_id)
            visit(id, entry->second);
    }
}

}  // namespace tw
