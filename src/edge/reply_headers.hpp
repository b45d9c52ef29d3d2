#pragma once
// The security and cross-origin headers of the HTTP door's replies, set in
// this one place: the front end stamps every reply it gives, the limit layer
// its refusals, and a route whose answer any origin may embed asks here for
// the headers that say so.

#include <optional>
#include <string_view>

#include "edge/http_server.hpp"

namespace tw {

// What the cross-origin headers for an allowed origin grant: a refusal of
// the limit layer only lets the client read it; a reply of the front end
// also names the methods and headers the client may use.
enum class CrossOriginGrant { read, use };

// "x-content-type-options" always and "cache-control" "no-store" unless the
// reply chose its caching; for an allowed `origin` (see request_origin) the
// cross-origin set: "access-control-allow-origin" (the origin), "vary",
// "access-control-expose-headers", and as `grant` says the allowed methods
// and headers.
void stamp_reply_headers(HttpHeaders& headers, std::optional<std::string_view> origin, CrossOriginGrant grant);

// A reply any origin may embed: "cross-origin-resource-policy", and "vary"
// "Origin" whatever the request's origin: the cross-origin set comes only
// with an allowed one, and a cache that kept the answer to an image
// element's plain request must not hand it to the web client's
// cross-origin read.
void mark_embeddable_anywhere(HttpHeaders& headers);

}  // namespace tw
