/*
 * Keeps an index of live connections by a key read from each entry, and uses the one by member id
 * to reach or close a member's connections. The index is brought up to date from the connection
 * journal when it is asked for, not when the table changes, so lookups go through
 * member_connections first. Closing takes entries out of the table, and the index drops them at
 * its next catch-up. Messages and closes go to the state's outbox.
 */
#include "server/connection_table.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "server/outbound.hpp"
#include "server/state.hpp"

namespace tw {

namespace {

void forget_connection(ConnectionsByKey& index, const Id16& id) {
    const auto found = index.key_of.find(id);
    if (found == index.key_of.end()) return;
    const auto connections = index.connections_of.find(found->second);
    // Erased only after the key it holds has served for the lookup above.
    index.key_of.erase(found);
    if (connections == index.connections_of.end()) return;
    std::erase(connections->second, id);
    if (!connections->second.empty()) return;
    if (index.keys) {
        // Holders of the old set may still be reading it, so a changed copy takes its place. This
        // happens only when a key's last connection goes: with two connections under one key, the
        // first removal leaves the set alone.
        auto keys = std::make_shared<SharedTextSet>(*index.keys);
        keys->erase(connections->first);
        index.keys = std::move(keys);
    }
    index.connections_of.erase(connections);
}

// Expects an id that is not indexed yet, since the push below does not look for duplicates;
// callers clear the index or forget the id first.
void learn_connection(ConnectionsByKey& index, const Id16& id, std::string key) {
    auto& connections = index.connections_of[key];
    if (connections.empty() && index.keys) {
        auto keys = std::make_shared<SharedTextSet>(*index.keys);
        keys->insert(key);
        index.keys = std::move(keys);
    }
    connections.push_back(id);
    index.key_of.insert_or_assign(id, std::move(key));
}

}  // namespace

void keep_connections_by(ConnectionsByKey& index, const ConnectionTable& connections, const ConnectionKey& key_of) {
    auto reread = [&] {
        index.key_of.clear();
        index.connections_of.clear();
        if (index.keys) index.keys = std::make_shared<const SharedTextSet>();
        for (const auto& [id, entry] : connections) learn_connection(index, id, key_of(entry));
        index.built = true;
    };
    auto changed = [&](const Id16& id, const ConnectionEntry* live) {
        // The journal can name an id several times, but `live` is its state now. Forgetting first
        // makes repeats harmless: an id added and then removed since the last catch-up comes twice
        // with null, and both passes leave nothing behind.
        forget_connection(index, id);
        if (live != nullptr) learn_connection(index, id, key_of(*live));
    };
    index.connections_seen = connections.catch_up(index.connections_seen, index.built, reread, changed);
}

const MemberConnectionIndex& member_connections(RealtimeTables& realtime) {
    keep_connections_by(realtime.members, realtime.connections,
                        [](const ConnectionEntry& entry) { return std::string(str_field(entry.identity, "id")); });
    return realtime.members;
}

void for_each_member_connection(RealtimeTables& realtime, std::string_view member_id,
                                const MemberConnectionVisit& visit) {
    const auto& of = member_connections(realtime).connections_of;
    const auto ids = of.find(member_id);
    if (ids == of.end()) return;
    // This walks the index's own vector, so `visit` must not bring the index up to date again
    // after changing the table.
    for (const Id16& id : ids->second) {
        // An identity replaced in place keeps its member id (a new ticket
        // must name the same member); asked again so that a change the
        // journal did not see can only miss a connection, never reach
        // another member's.
        const auto entry = realtime.connections.find(id);
        if (entry != realtime.connections.end() && str_field(entry->second.identity, "id") == member_id)
            visit(id, entry->second);
    }
}

void end_member_connections(ServerState& state, std::string_view member_id, std::uint16_t code,
                            std::string_view reason) {
    RealtimeTables& realtime = state.realtime;
    std::vector<Id16> targets;
    // Ids are collected first, so that no entry is extracted while the walk is still using it.
    for_each_member_connection(realtime, member_id, [&](const Id16& id, ConnectionEntry&) { targets.push_back(id); });
    const OutboundClose close{code, std::string(reason)};
    std::vector<ConnectionSender> senders;
    for (const auto& id : targets) {
        auto node = realtime.connections.extract(id);
        // The session may look before the outbox is handed over: it then
        // closes with this itself, the same code, and the same reason for
        // a member who left, as its check of the table would give.
        realtime.pending_closes[id] =
            code == kLeftServerCode ? close : OutboundClose{code, std::string(kPendingCloseReason)};
        // The sender is moved out of the extracted node, so it outlives the table entry.
        senders.push_back(std::move(node.mapped().sender));
    }
    state.outbox->add(close, std::move(senders));
}

void send_to(ServerState& state, const Id16& connection_id, const Json& message) {
    // A connection that has already gone is skipped silently.
    if (const auto found = state.realtime.connections.find(connection_id); found != state.realtime.connections.end())
        state.outbox->add(outbound_message_of(message), std::vector<ConnectionSender>{found->second.sender});
}

void answer_to(ServerState& state, const Id16& connection_id, const Json& message) {
    if (const auto found = state.realtime.connections.find(connection_id); found != state.realtime.connections.end())
        state.outbox->add_answer(outbound_message_of(message), found->second.sender);
}

}  // namespace tw
