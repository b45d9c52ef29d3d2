#pragma once
// Delivery receipts: a device acknowledges a room message to the device that
// sent it. The digest and signature are for the clients to check; the server
// checks the receipt's shape and its binding to the session, then relays it
// unchanged to the sending device's live connections. Nothing is stored.

#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "messaging/devices.hpp"
#include "server/state.hpp"

namespace tw {

// A receipt as read. Its destination ("roomId", "messageId", UUID texts) is
// checked first, so the reader refuses it ("Invalid receipt destination");
// the proofs ("digest", "signature") are checked last, after the binding
// to the session and the message, so they carry their refusal.
struct DeliveryReceiptRequest {
    std::string room_id;
    std::string message_id;
    std::string recipient_id;
    std::string target_id;
    Json public_key;
    Result<std::string> digest;
    Result<std::string> signature;
};
Result<DeliveryReceiptRequest> read_delivery_receipt(const Json& message);

Result<void> relay_delivery_receipt(ServerState& state, const Id16& connection_id, const MemberIdentity& identity,
                                    const DeliveryReceiptRequest& request);

}  // namespace tw
