#pragma once
// The gate in front of the HTTP API: the route a path belongs to (from the
// route table), the origin rule, preflights, the route's methods, its
// ticket (verified once, with the route's kind and this community's
// audience, its signature before any body byte is read), the per-account count of bodies
// in transit, the route's body limit, the request's server-wide permits once
// the body is in, and the stamping of every reply it gives with the security
// and cross-origin headers (edge/reply_headers.hpp, which the limit layer's
// refusals ask too). What the route does with the request belongs to the
// dispatcher it hands each request to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/abuse.hpp"
#include "edge/access.hpp"
#include "edge/http_limits.hpp"
#include "edge/http_server.hpp"
#include "edge/route.hpp"

namespace tw {

// A route's ticket once verified.
struct VerifiedTicket {
    // The ticket's "sub" (1 to 128 bytes): the account the request is
    // counted and charged for; for a member ticket, the member's id.
    std::string account;
    // The verified claims; for a member ticket, the member's identity as the
    // ticket vouches for it.
    TicketClaims claims;
    // A member ticket's "exp", in Unix seconds; 0 for the other kinds.
    std::int64_t expires_at = 0;
};

// The community access check a route's row asks for, which the dispatcher
// leaves to the handler's first step under the server-state lock, so that a
// request takes that lock once. Shared by the request's copies.
struct LockedEntry {
    // Whose access is checked.
    std::string account;
    // Set once the check ran, whatever it answered.
    bool ran = false;
};

// A request as the dispatcher sees it: the body already read and limited.
struct ApiRequest {
    std::string method;
    // As received: no decoding, no case folding.
    std::string path;
    // What the route's path template captured from `path`.
    PathCaptures captures;
    std::string query;
    HttpHeaders headers;
    std::string body;
    // Present exactly when the route asks for a ticket.
    std::optional<VerifiedTicket> ticket;
    // The TCP peer's address (see HttpRequest::peer).
    boost::asio::ip::address peer;
    // Set by the dispatcher on a route that asks for community access; the
    // dispatcher is handed the request as it is, unchanged otherwise.
    mutable std::shared_ptr<LockedEntry> locked_entry;

    // A capture of the route's path template, by name.
    std::string_view capture(std::string_view name) const { return captures.get(path, name); }
};

using ApiDispatcher = std::function<boost::asio::awaitable<Result<HttpResponse>>(const ApiRequest&)>;

// The further rules of a ticket kind, over claims already verified as a
// ticket of that kind for this community (a management ticket's scope
// depends on the method): the ticket the route's handler receives.
using TicketKindRules =
    std::function<Result<VerifiedTicket>(TicketKind kind, TicketClaims claims, std::string_view method)>;

inline constexpr std::chrono::seconds kApiBodyTimeout{30};

// A handler's JSON reply with status 200.
HttpResponse json_response(const Json& body);
// A handler's own failure reply: `status` with {"error": message}.
HttpResponse json_error_response(unsigned status, std::string_view message);

struct ApiFrontEnd {
    const TicketIssuer& issuer;
    TicketKindRules kind_rules;
    std::shared_ptr<AccountLimiter> limiter;
    std::chrono::steady_clock::duration body_timeout = kApiBodyTimeout;
};

// Never fails: every refusal and every error becomes a reply, and every
// reply but the limit layer's carries the front end's headers. A route's
// ticket is verified once: its signature and its audience for this
// community before any body byte is read, its kind's audience and rules
// before dispatch. `route` is the request's row of the route table (null:
// the path is unknown, 404), `captures` what its template captured.
// `permits` is set when the request's server-wide permits are still to be
// taken, once its body is in; the account's body slot is held only while
// the body is read.
boost::asio::awaitable<HttpResponse> serve_api_request(const ApiFrontEnd& front, const RouteShape* route,
                                                       const PathCaptures& captures, HttpRequest& request,
                                                       RequestPermits* permits,
                                                       const ApiDispatcher& dispatch);

}  // namespace tw
