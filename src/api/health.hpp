#pragma once
// GET "/health": the public community-info endpoint. Anyone may read it,
// without a ticket: what a client that knows only the address needs to know
// before joining.

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "edge/http_server.hpp"
#include "server/context.hpp"

namespace tw {

// The "implementation" the endpoint reports.
inline constexpr const char* kHealthImplementation = "cpp";

// The reply object, built under the `server_state` lock.
boost::asio::awaitable<Json> community_info(ServerContext& context);

// 200 with the reply object as compact JSON; never fails.
boost::asio::awaitable<HttpResponse> handle_health(ServerContext& context);

}  // namespace tw
