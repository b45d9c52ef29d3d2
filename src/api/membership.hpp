#pragma once
// What members and the owner do to their membership over HTTP: the owner
// proves ownership and renames the community from the account platform
// with a management ticket, a member leaves, and anybody reads the public
// listing of scheduled events.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/later.hpp"
#include "edge/front_end.hpp"
#include "server/context.hpp"

namespace tw {

// A management ticket is good for less than this many seconds after its
// "iat", whatever its "exp" says.
inline constexpr std::int64_t kManagementTicketSeconds = 36;
// The largest body of an owner's update that the route takes.
inline constexpr std::size_t kMaxOwnerUpdateBody = 1'024;

// The checks a management ticket's claims pass after its signature: issued
// at most 35 s before `now` and not after it ("Management ticket expired"),
// with the scope of the method ("Invalid scope").
Result<void> check_management_claims(const Json& claims, bool is_post, std::int64_t now);

// GET: the community's "id", "ownerId" and "name" when the claims' "sub" is
// the owner. POST: renames the community first, through the command applier,
// and answers once the new name is durable.
Later<Result<HttpResponse>> handle_owner_management(ServerState& state, const Json& claims, bool is_post,
                                                    std::string_view body);

// Removes the member, their approval and an ownership offer made to them,
// records their leaving once, and ends their connections. The owner cannot
// leave. Leaving again answers the same and writes nothing. Answered once
// the change is durable.
Later<Result<HttpResponse>> leave_community(ServerState& state, std::string_view member_id);

// The public events reply for the document and the configuration.
Json public_events(StateRef document, const Json& config);

// The routes, once their row's steps have passed: the owner's route with
// its verified management ticket, leaving for the member of the ticket.
boost::asio::awaitable<Result<HttpResponse>> handle_ownership_route(ServerContext& context, const ApiRequest& request);
boost::asio::awaitable<Result<HttpResponse>> handle_leave_route(ServerContext& context, const ApiRequest& request);
boost::asio::awaitable<Result<HttpResponse>> handle_public_events_route(ServerContext& context, const ApiRequest& request);

}  // namespace tw
