/*
 * Turns a client's JSON receipt into a request and passes it to the live connections of the device
 * that sent the acknowledged message. Reading must come first: it refuses bad room or message ids
 * at once but stores a bad digest or signature as an error inside the request. Relaying then works
 * from permission to session device to stored message, and only after those reports the stored
 * errors, so the first failing check decides which refusal the client sees.
 */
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

// Base64 writes 4 characters for every 3 bytes, rounded up: the 64-byte signature takes 22 groups,
// which is 88 characters, and the 32-byte digest takes 44.
constexpr std::size_t kMaxProofChars = 88;

// A proof: Base64 of `bytes` bytes, in at most 88 characters.
Result<std::string> read_proof(const Json& message, std::string_view key, std::size_t bytes) {
    const std::string_view text = str_field(message, key);
    // Tested before decoding, so an oversized text costs no decode.
    if (text.size() > kMaxProofChars) return fail("Invalid receipt proof");
    auto decoded = base64_decode_checked(text);
    if (!decoded) return fail(std::move(decoded.error()));
    if (decoded->size() != bytes) return fail("Invalid receipt proof");
    // The text goes on as the client wrote it; the decoded bytes served only for the length check.
    return std::string(text);
}

}  // namespace

Result<DeliveryReceiptRequest> read_delivery_receipt(const Json& message) {
    DeliveryReceiptRequest request{std::string(str_field(message, "roomId")),
                                   std::string(str_field(message, "messageId")),
                                   std::string(str_field(message, "recipientId")),
                                   std::string(str_field(message, "targetId")),
                                   field(message, "publicKey"),
                                   read_proof(message, "digest", 32),
                                   read_proof(message, "signature", 64)};
    if (!parse_uuid_text(request.room_id) || !parse_uuid_text(request.message_id))
        return fail("Invalid receipt destination");
    return request;
}

Result<void> relay_delivery_receipt(ServerState& state, const Id16& connection_id, const MemberIdentity& identity,
                                    const DeliveryReceiptRequest& request) {
    const std::string& room_id = request.room_id;
    const std::string_view member_id = str_field(identity, "id");
    if (!has_permission(state.store, member_id, "viewChannel", room_id)) return fail("Channel access required");
    const Json* event = event_by_id(state.store, request.message_id);
    if (event == nullptr) return fail("Unknown receipt message");
    if (request.recipient_id != device_id_of(identity) || !same_json(request.public_key, device_public_key_of(identity)))
        return fail("Receipt device mismatch");
    const std::string_view target_id = request.target_id;
    // The last condition compares members, not devices, so a member cannot acknowledge their own
    // message from a second device either.
    if (!is_text(field(*event, "id"), request.message_id) || !is_text(field(*event, "roomId"), room_id) ||
        !is_text(field(*event, "kind"), "message") || sending_device(*event) != target_id ||
        is_text(field(*event, "senderId"), member_id))
        return fail("Receipt message mismatch");
    if (!request.digest) return fail(request.digest.error());
    if (!request.signature) return fail(request.signature.error());

    const Json receipt{{"type", "deliveryReceipt"},   {"roomId", room_id},
                       {"messageId", request.message_id}, {"recipientId", request.recipient_id},
                       {"targetId", target_id},        {"publicKey", request.public_key},
                       {"digest", *request.digest},    {"signature", *request.signature}};
    std::vector<ConnectionSender> recipients;
    for_each_device_connection(state, target_id, [&](const Id16& id, const ConnectionEntry& entry) {
        if (id == connection_id) return;
        const std::string_view owner = str_field(entry.identity, "id");
        // Access is judged now, per connection, because the sender may have lost the channel since
        // writing the message.
        if (has_community_access(state.store, owner) && has_permission(state.store, owner, "viewChannel", room_id))
            recipients.push_back(entry.sender);
    });
    // With the sending device offline the list is empty, and the relay still reports success.
    state.outbox->add(outbound_message_of(receipt), std::move(recipients));
    return {};
}

}  // namespace tw
