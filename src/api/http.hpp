#pragma once
// The HTTP API's dispatcher: every request the front end lets through, with
// its route's row of the route table and its verified ticket, gets the
// steps its row names (the account's charge, the body size the route takes,
// the community access check, the upload permits) and is then answered by
// the row's handler. Routes whose handlers are not served by this server yet
// are still checked and charged, and then refused like any failed request.

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/front_end.hpp"
#include "edge/route.hpp"
#include "server/context.hpp"

namespace tw {

// The largest body of an activity report that "/activity" takes.
inline constexpr std::size_t kMaxActivityBody = 65'536;

// Answers one API request once its row's steps have passed. A route that
// asks for a ticket always finds it verified in `request.ticket`; one that
// asks for community access finds the check in `request.locked_entry`, for
// its first step under the lock (under_request_guard). Should it answer
// before such a step, the dispatcher checks then, and a refusal replaces
// the answer.
using ApiHandler = std::function<boost::asio::awaitable<Result<HttpResponse>>(ServerContext&, const ApiRequest&)>;

// "/branding/{icon|banner}/<64 hex>.webp" and "/expressions/<64 hex>.webp".
bool is_asset_file_path(std::string_view path);
// "/branding/{icon|banner}" and "/expressions/{emoji|gif}/<name>", the name
// 2 to 32 of [a-z0-9_].
bool is_image_slot_path(std::string_view path);

// The row's steps, then its handler. The access check is left to the
// handler's first step under the lock; an upload permit is tried before the
// handler, and its refusal follows the access check's.
boost::asio::awaitable<Result<HttpResponse>> dispatch_api_request(ServerContext& context, const RouteShape& route,
                                                                  const ApiHandler& handler, const ApiRequest& request);

// The further rules of each ticket kind after its signature and audience:
// a member ticket's identity, a management ticket's freshness and scope, a
// presence proof's freshness, an invite proof's identity, scope and
// lifetime.
Result<VerifiedTicket> check_ticket_kind(const TicketIssuer& issuer, TicketKind kind, TicketClaims claims,
                                         std::string_view method);

// The front end over this dispatcher's ticket rules, for the router of
// `serve`.
ApiFrontEnd api_front_end(ServerContext& context);

// POST "/activity".
boost::asio::awaitable<Result<HttpResponse>> handle_activity(ServerContext& context, const ApiRequest& request);
// A route this server checks and charges but does not serve yet.
boost::asio::awaitable<Result<HttpResponse>> handle_not_served(ServerContext& context, const ApiRequest& request);
// A path below one of the API's prefixes that names nothing.
boost::asio::awaitable<Result<HttpResponse>> handle_not_found(ServerContext& context, const ApiRequest& request);

}  // namespace tw
