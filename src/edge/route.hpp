#pragma once
// The shape of one URL the server knows: the methods it answers, its path
// pattern, the ticket it asks for, how large a body it reads and which
// request-limit pools it draws on. The table of every shape, each with its
// handler, is composed where the server is put together; the front end and
// the limit layer read a request's shape from there.

#include <cstddef>
#include <optional>
#include <string_view>

#include "edge/access.hpp"

namespace tw {

enum class PathMatch {
    exact,
    // The path begins with the pattern.
    prefix,
};

// Which request-limit pools a request draws on: every request the global
// ones; file transfers, in addition, their own tighter pool first.
enum class RequestRateClass { general, files };

// A set of request methods.
enum RouteMethod : unsigned {
    kGet = 1u << 0,
    kHead = 1u << 1,
    kPost = 1u << 2,
    kPut = 1u << 3,
    kDelete = 1u << 4,
    kAnyMethod = ~0u,
};

// The method's bit; 0 for a method outside the set above.
unsigned route_method_bit(std::string_view method);

inline constexpr std::size_t kDefaultBodyLimit = 5'242'880;

struct RouteShape {
    std::string_view pattern;
    PathMatch match = PathMatch::exact;
    unsigned methods = kAnyMethod;
    // None for a route anyone may call.
    std::optional<TicketKind> ticket;
    // Zero when the route never reads a body.
    std::size_t body_limit = kDefaultBodyLimit;
    RequestRateClass rate_class = RequestRateClass::general;

    // Byte for byte, no normalisation.
    bool matches(std::string_view path) const {
        return match == PathMatch::exact ? path == pattern : path.starts_with(pattern);
    }
    bool allows(std::string_view method) const { return (methods & route_method_bit(method)) != 0; }
};

}  // namespace tw
