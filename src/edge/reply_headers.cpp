/*
 * Fills in headers on the caller's set in place. Stamping goes from the headers for any reply to
 * those for an allowed origin, and each early return leaves the smaller set. Marking a reply
 * embeddable is separate and looks at no origin.
 */
#include "edge/reply_headers.hpp"

#include "edge/http_limits.hpp"

namespace tw {

void stamp_reply_headers(HttpHeaders& headers, std::optional<std::string_view> origin, CrossOriginGrant grant) {
    headers.set("x-content-type-options", "nosniff");
    if (!headers.contains("cache-control")) headers.set("cache-control", "no-store");
    if (!origin || !is_allowed_origin(*origin)) return;
    headers.set("access-control-allow-origin", *origin);
    headers.set("vary", "Origin");
    headers.set("access-control-expose-headers", "Retry-After");
    // The read grant ends here, before any method or request header is named.
    if (grant == CrossOriginGrant::read) return;
    headers.set("access-control-allow-methods", "GET, PUT, POST, DELETE");
    headers.set("access-control-allow-headers", "Authorization, Content-Type");
}

void mark_embeddable_anywhere(HttpHeaders& headers) {
    headers.set("cross-origin-resource-policy", "cross-origin");
    headers.set("vary", "Origin");
}

}  // namespace tw
