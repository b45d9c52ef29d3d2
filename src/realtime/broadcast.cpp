#include "realtime/broadcast.hpp"

#include <vector>

#include "community/domain.hpp"
#include "messaging/typing.hpp"
#include "realtime/snapshot_messages.hpp"
#include "server/connection_table.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

bool delivery_ended(const ConnectionEntry& connection) {
    const ConnectionSender& sender = connection.sender;
    return sender.send_failed->load() || sender.queue->closed();
}

}  // namespace

void broadcast_snapshot(ServerState& state, const std::optional<Id16>& target) {
    sweep_typing(state);
    auto& connections = state.realtime.connections;
    if (target) {
        // One connection's snapshot looks at that connection alone; the
        // others' ended deliveries go at the next whole broadcast.
        const auto found = connections.find(*target);
        if (found == connections.end()) return;
        if (delivery_ended(found->second)) {
            connections.erase(*target);
            return;
        }
    } else {
        connections.erase_if([](const auto& item) { return delivery_ended(item.second); });
    }
    const OnlineUsers online(member_connections(state.realtime).connections_of);

    const CommunityDocument& document = state.store.document();
    std::vector<SnapshotViewer> viewers;
    std::vector<const ConnectionSender*> senders;
    const auto add = [&](const ConnectionEntry& connection) {
        const std::string_view member_id = str_field(connection.identity, "id");
        // Not closed here: its session's tick does that.
        if (!has_community_access(state.store, member_id)) return;
        const ClientCapabilities& caps = connection.capabilities;
        viewers.push_back({member_id, connection.permissions_v2, caps.moderation, caps.community_features,
                           caps.voice_quality_v2, caps.large_voice});
        senders.push_back(&connection.sender);
    };
    if (target) {
        add(connections.at(*target));
    } else {
        for (const auto& [id, connection] : connections) add(connection);
    }
    if (viewers.empty()) return;

    const auto& sfu = state.voice.sfu_channel;
    const bool sfu_available = sfu && sfu->available && sfu->available->load();
    const auto texts =
        snapshot_message_texts(document, state.store.event_index(), viewers, online, sfu_available);
    // One hand-off per network thread, not one wake-up per viewer.
    DeliveryBatch batch;
    for (std::size_t i = 0; i < senders.size(); ++i) batch.push(*senders[i], OutboundText{texts[i]});
    batch.flush();
    // Rights may have changed with the document: calls follow the snapshot.
    // Without any call there is nothing the presence could add.
    if (!target && !state.voice.voice_sessions.empty())
        broadcast_voice_state(state, unix_millis(system_wall_clock().now()));
}

}  // namespace tw
