/*
 * Matches exact, case-sensitive names; "get" gives 0, which only a kAnyMethod row allows.
 */
#include "edge/route.hpp"

namespace tw {

unsigned route_method_bit(std::string_view method) {
    if (method == "GET") return kGet;
    if (method == "HEAD") return kHead;
    if (method == "POST") return kPost;
    if (method == "PUT") return kPut;
    if (method == "DELETE") return kDelete;
    return 0;
}

}  // namespace tw
