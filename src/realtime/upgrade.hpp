#pragma once
// GET "/socket": the one way into a realtime session. The opening handshake
// carries the member ticket and the client's protocol level in its
// subprotocol offer, so nothing is exchanged before the session starts.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/http_server.hpp"
#include "server/context.hpp"

namespace tw {

inline constexpr std::size_t kMaxSocketMessageBytes = 250'000;

// Checks the handshake, the origin, the offer, the ticket, community access
// and admission, in that order, and refuses with a short plain-text answer
// that never tells which internal check failed; or answers 101 with the
// subprotocol "tessellwind" and runs the session on the connection.
boost::asio::awaitable<Result<HttpResponse>> socket_upgrade(ServerContext& context, HttpRequest& request);

}  // namespace tw
