#pragma once
// The task of one accepted WebSocket connection, from its registration in
// the connection table until everything it held is given back.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/later.hpp"
#include "edge/connections.hpp"
#include "messaging/devices.hpp"
#include "realtime/web_socket.hpp"
#include "server/context.hpp"
#include "server/tables.hpp"

namespace tw {

// What the upgrade hands to the session.
struct SessionStart {
    // Held for the session's whole life and given back last.
    std::optional<ConnectionSlot> admission;
    MemberIdentity identity;
    // The ticket's expiry, in Unix seconds.
    std::int64_t access_expires_at = 0;
    bool permissions_v2 = false;
    Id16 id{};
    ConnectionSender sender;
    // Given once the member's device is durable and the connection is in
    // the table (true), or the device was refused (false).
    Later<bool> registered;
};

// A version-4 UUID from the system's secure random source: a connection id.
Id16 new_connection_id();

// Under the lock, in the upgrade's one step: stages `save`, the save of the
// member's device and profile on the staged head (prepare_device_save), and
// enters the connection in the table once that is durable, giving
// `start.registered`. A device the head refuses is answered at once.
void register_connection(ServerState& state, const SessionStart& start, Result<std::optional<DocumentChange>> save);

// Waits for the registration, then serves the connection (outbound queue,
// 1 s tick, inbound messages one at a time) and cleans up on every way out.
// Never throws for anything the client does.
boost::asio::awaitable<void> run_session(std::shared_ptr<ServerContext> context, std::unique_ptr<WebSocket> socket,
                                         SessionStart start);

}  // namespace tw
