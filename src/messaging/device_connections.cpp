#include "messaging/device_connections.hpp"

#include <algorithm>
#include <string>

#include "messaging/devices.hpp"

namespace tw {

namespace {

void forget_connection(DeviceConnectionIndex& index, const Id16& id) {
    const auto found = index.device_of.find(id);
    if (found == index.device_of.end()) return;
    const auto connections = index.connections_of.find(found->second);
    index.device_of.erase(found);
    if (connections == index.connections_of.end()) return;
    std::erase(connections->second, id);
    if (connections->second.empty()) index.connections_of.erase(connections);
}

void learn_connection(DeviceConnectionIndex& index, const Id16& id, const ConnectionEntry& entry) {
    std::string device = device_id_of(entry.identity);
    index.connections_of[device].push_back(id);
    index.device_of.insert_or_assign(id, std::move(device));
}

void catch_up(DeviceConnectionIndex& index, const ConnectionTable& connections) {
    auto reread = [&] {
        index.device_of.clear();
        index.connections_of.clear();
        for (const auto& [id, entry] : connections) learn_connection(index, id, entry);
        index.built = true;
    };
    auto changed = [&](const Id16& id, const ConnectionEntry* live) {
        forget_connection(index, id);
        if (live != nullptr) learn_connection(index, id, *live);
    };
    index.connections_seen = connections.catch_up(index.connections_seen, index.built, reread, changed);
}

}  // namespace

void for_each_device_connection(ServerState& state, std::string_view device_id, const DeviceConnectionVisit& visit) {
    DeviceConnectionIndex& index = state.messaging.device_connections;
    const ConnectionTable& connections = state.realtime.connections;
    catch_up(index, connections);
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
