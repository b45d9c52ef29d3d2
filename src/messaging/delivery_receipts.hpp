#pragma once
// Delivery receipts: a device acknowledges a room message to the device that
// sent it. The digest and signature are for the clients to check; the server
// checks the receipt's shape and its binding to the session, then relays it
// unchanged to the sending device's live connections. Nothing is stored.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "messaging/devices.hpp"
#include "server/state.hpp"

namespace tw {

Result<void> relay_delivery_receipt(ServerState& state, const Id16& connection_id, const MemberIdentity& identity,
                                    const Json& message);

}  // namespace tw
