#pragma once
// The task of one accepted WebSocket connection, from its registration in
// the connection table until everything it held is given back.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "edge/connections.hpp"
#include "messaging/devices.hpp"
#include "realtime/web_socket.hpp"
#include "server/context.hpp"

namespace tw {

// What the upgrade hands to the session.
struct SessionStart {
    // Held for the session's whole life and given back last.
    ConnectionSlot admission;
    MemberIdentity identity;
    // The ticket's expiry, in Unix seconds.
    std::int64_t access_expires_at = 0;
    bool permissions_v2 = false;
};

// Registers the connection, serves it (outbound queue, 1 s tick, inbound
// messages one at a time) and cleans up on every way out. Never throws for
// anything the client does.
boost::asio::awaitable<void> run_session(std::shared_ptr<ServerContext> context, std::unique_ptr<WebSocket> socket,
                                         SessionStart start);

}  // namespace tw
