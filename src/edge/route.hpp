#pragma once
// The shape of one route: the path template it answers, the methods it
// serves, the ticket it asks for, how large a body it reads and takes, which
// request-limit pools it draws on, how the account is charged, whether it
// asks for community access and which permits it takes. The route table
// (startup/routes.hpp) holds every shape with its handler; the router, the
// limit layer, the front end and the dispatcher read a request's shape from
// its row.

#include <cstddef>
#include <optional>
#include <string_view>

#include "edge/access.hpp"
#include "edge/path_template.hpp"

namespace tw {

// Which request-limit pools a request draws on: every request the global
// ones; file transfers, in addition, their own tighter pool first.
enum class RequestRateClass { general, files };

// How the dispatcher charges the ticket's account: one unit of the method's
// class (GET and HEAD read, any other method writes), or the file-chunk
// class by the body's size.
enum class RouteCharge { by_method, file_chunks };

// Who answers the route: the router itself ("/health", "/socket": a method
// it does not serve is answered 405 with "allow"), or the API's front end
// and dispatcher (a method the route does not serve is refused like any
// failed request).
enum class RouteDoor { router, api };

// The pool of `upload_permits` a route tries before its handler runs: none,
// for every method, or for every method but GET. A handler that takes a
// permit only at a later step of its own (the server password's hashing)
// does that itself.
enum class RoutePermit { none, uploads, uploads_unless_get };

// A set of request methods.
enum RouteMethod : unsigned {
    kGet = 1u << 0,
    kHead = 1u << 1,
    kPost = 1u << 2,
    kPut = 1u << 3,
    kDelete = 1u << 4,
    // Every method, extension methods included.
    kAnyMethod = ~0u,
};

// The method's bit; 0 for a method outside the set above.
unsigned route_method_bit(std::string_view method);

// GET and HEAD: no body is read, and the request's permits are taken at once.
constexpr bool is_safe_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

inline constexpr std::size_t kDefaultBodyLimit = 5'242'880;

struct RouteShape {
    PathTemplate pattern = "/";
    // A fallback row answers a path only when no other row's template
    // matches it: the catch-all below a prefix.
    bool fallback = false;
    // The methods the row serves. A request whose path only rows that do not
    // serve its method match is refused by the first of them.
    unsigned methods = kAnyMethod;
    // None for a route anyone may call. The front end verifies a ticket of
    // this kind, with its audience for this community, once, for every method.
    std::optional<TicketKind> ticket = std::nullopt;
    // The most the front end reads (a larger body is answered 413); zero when
    // the route never reads a body.
    std::size_t body_limit = kDefaultBodyLimit;
    // A body read within `body_limit` but larger than this is refused by the
    // dispatcher after the account's charge, like any failed request. None:
    // the read limit is the only one.
    std::optional<std::size_t> body_accepted = std::nullopt;
    RequestRateClass rate_class = RequestRateClass::general;
    RouteCharge charge = RouteCharge::by_method;
    RouteDoor door = RouteDoor::api;
    // Whether the member needs community access ("Server password required"
    // otherwise), checked after the account's charge.
    bool access_required = false;
    RoutePermit permit = RoutePermit::none;

    bool allows(std::string_view method) const {
        return methods == kAnyMethod || (methods & route_method_bit(method)) != 0;
    }
    // Whether a request of this method reads a body here.
    bool reads_body(std::string_view method) const {
        return door == RouteDoor::api && body_limit > 0 && !is_safe_method(method) && method != "OPTIONS";
    }
};

}  // namespace tw
