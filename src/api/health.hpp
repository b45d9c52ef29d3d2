#pragma once
// GET "/health": the public community-info endpoint. Anyone may read it,
// without a ticket: what a client that knows only the address needs to know
// before joining. It never waits for the `server_state` lock, so no work on
// the community holds it up: it reads the committed state from the store's
// shelf and the members online as the lock's last release counted them.

#include "base/json.hpp"
#include "edge/http_server.hpp"
#include "server/context.hpp"

namespace tw {

// The "implementation" the endpoint reports.
inline constexpr const char* kHealthImplementation = "cpp";

// The reply object.
Json community_info(const ServerContext& context);

// 200 with the reply object as compact JSON; never fails.
HttpResponse handle_health(const ServerContext& context);

}  // namespace tw
