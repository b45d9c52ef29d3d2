#pragma once
// The two errors that carry a retry delay, and how an HTTP client is told
// about a route's failure. `Throttled` refuses because an account budget, an
// in-flight limit or a shared permit pool is exhausted; `SlowMode` because a
// room's slow mode still holds the sender back. The delay travels
// unrounded; users see it as whole seconds rounded up. The socket door
// reports errors itself (realtime/inbound.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "edge/http_server.hpp"

namespace tw {

// The one text every failure a route returns, other than `Throttled`, is
// answered with. A reply a route builds itself with a status and a text of
// its own (`json_error_response`: the server password's gate, an image that
// could not be converted, a channel whose encryption is being set up, ...)
// is that route's answer, and never reaches here.
inline constexpr const char* kGenericRejectionMessage = "Request rejected. Check access and request details.";

// Milliseconds as whole seconds, rounded up; never overflows.
constexpr std::uint64_t retry_after_seconds(std::uint64_t retry_after_ms) {
    return retry_after_ms / 1000 + (retry_after_ms % 1000 != 0 ? 1 : 0);
}

// "Too many requests from your account. Try again in {} seconds."
Error throttled_error(std::uint64_t retry_after_ms);
// "Slow mode: wait {} seconds before sending another message"
Error slow_mode_error(std::uint64_t retry_after_ms);

// An HTTP reply for a failure that reached the front end: `Throttled` is 429
// with its own text, "code" "rate_limited", "retryAfterMs" and a
// "retry-after" header; every other error, `SlowMode` included, is 400 with
// the generic rejection and its own text dropped.
struct HttpErrorReply {
    unsigned status = 400;
    Json body;  // the ErrorBody object
    std::optional<std::uint64_t> retry_after;  // seconds for the "retry-after" header
};
HttpErrorReply http_error_reply(const Error& error);

// The same reply as a response: the body as compact JSON, with its
// "retry-after" header. Every failure a route returns is answered through
// here.
HttpResponse http_error_response(const Error& error);

}  // namespace tw
