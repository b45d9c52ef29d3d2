#include "server/connection_table.hpp"

#include <string>
#include <vector>

#include "server/outbound.hpp"

namespace tw {

TextSet connected_user_ids(const Id16Map<ConnectionEntry>& connections) {
    TextSet ids;
    for (const auto& [id, connection] : connections) ids.emplace(str_field(connection.identity, "id"));
    return ids;
}

void end_member_connections(RealtimeTables& realtime, std::string_view member_id, std::uint16_t code,
                            std::string_view reason) {
    std::vector<Id16> targets;
    for (const auto& [id, entry] : realtime.connections)
        if (is_text(field(entry.identity, "id"), member_id)) targets.push_back(id);
    const OutboundClose close{code, std::string(reason)};
    for (const auto& id : targets) {
        auto node = realtime.connections.extract(id);
        realtime.pending_closes[id] = code;
        queue_message(node.mapped().sender, close);
    }
}

}  // namespace tw
