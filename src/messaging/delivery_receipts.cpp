#include "messaging/delivery_receipts.hpp"

#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "messaging/device_connections.hpp"
#include "messaging/room_membership.hpp"
#include "server/outbound.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxProofChars = 88;

Result<void> check_proof(const Json& message, std::string_view key, std::size_t bytes) {
    const std::string_view text = str_field(message, key);
    if (text.size() > kMaxProofChars) return fail("Invalid receipt proof");
    auto decoded = base64_decode_checked(text);
    if (!decoded) return fail(std::move(decoded.error()));
    if (decoded->size() != bytes) return fail("Invalid receipt proof");
    return {};
}

}  // namespace

Result<void> relay_delivery_receipt(ServerState& state, const Id16& connection_id, const MemberIdentity& identity,
                                    const Json& message) {
    const std::string_view room_id = str_field(message, "roomId");
    const std::string_view message_id = str_field(message, "messageId");
    if (!parse_uuid_text(room_id) || !parse_uuid_text(message_id)) return fail("Invalid receipt destination");
    const std::string_view member_id = str_field(identity, "id");
    if (!has_permission(state.store, member_id, "viewChannel", room_id)) return fail("Channel access required");
    const Json* event = event_by_id(state.store, message_id);
    if (event == nullptr) return fail("Unknown receipt message");
    if (str_field(message, "recipientId") != device_id_of(identity) ||
        !same_json(field(message, "publicKey"), device_public_key_of(identity)))
        return fail("Receipt device mismatch");
    const std::string_view target_id = str_field(message, "targetId");
    if (!same_json(field(*event, "id"), field(message, "messageId")) ||
        !same_json(field(*event, "roomId"), field(message, "roomId")) || !is_text(field(*event, "kind"), "message") ||
        sending_device(*event) != target_id || is_text(field(*event, "senderId"), member_id))
        return fail("Receipt message mismatch");
    if (auto checked = check_proof(message, "digest", 32); !checked) return checked;
    if (auto checked = check_proof(message, "signature", 64); !checked) return checked;

    Json receipt{{"type", "deliveryReceipt"}};
    for (std::string_view key : {"roomId", "messageId", "recipientId", "targetId", "publicKey", "digest", "signature"})
        receipt[std::string(key)] = field(message, key);
    const OutboundMessage relayed = outbound_message_of(receipt);
    for_each_device_connection(state, target_id, [&](const Id16& id, const ConnectionEntry& entry) {
        if (id == connection_id) return;
        const std::string_view owner = str_field(entry.identity, "id");
        if (has_community_access(state.store, owner) && has_permission(state.store, owner, "viewChannel", room_id))
            queue_message(entry.sender, relayed);
    });
    return {};
}

}  // namespace tw
