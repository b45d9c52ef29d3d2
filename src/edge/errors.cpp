/*
 * Builds the two delay-carrying errors and turns a route's error into an HTTP reply in two stages:
 * first a status, a JSON body and an optional delay, then the response with its headers. Both wait
 * texts round the delay up to whole seconds, while the errors keep the milliseconds.
 */
#include "edge/errors.hpp"

namespace tw {

namespace {

// A delay of 1500 ms reads as 2 seconds, so a client that waits as told is not early; 0 ms reads
// as 0.
std::string throttled_text(std::uint64_t retry_after_ms) {
    return "Too many requests from your account. Try again in " + std::to_string(retry_after_seconds(retry_after_ms)) +
           " seconds.";
}

std::string slow_mode_text(std::uint64_t retry_after_ms) {
    return "Slow mode: wait " + std::to_string(retry_after_seconds(retry_after_ms)) +
           " seconds before sending another message";
}

}  // namespace

Error throttled_error(std::uint64_t retry_after_ms) {
    return Error::throttled(throttled_text(retry_after_ms), retry_after_ms);
}

Error slow_mode_error(std::uint64_t retry_after_ms) {
    return Error::slow_mode(slow_mode_text(retry_after_ms), retry_after_ms);
}

HttpErrorReply http_error_reply(const Error& error) {
    HttpErrorReply reply;
    if (error.kind == ErrorKind::throttled) {
        reply.status = 429;
        reply.body = Json::object();
        reply.body["code"] = "rate_limited";
        // Shown from its delay, whatever text the error was built with.
        reply.body["error"] = throttled_text(error.retry_after_ms);
        // The body carries exact milliseconds and the header whole seconds: 1500 here becomes 2
        // below.
        reply.body["retryAfterMs"] = error.retry_after_ms;
        reply.retry_after = retry_after_seconds(error.retry_after_ms);
        return reply;
    }
    // Any other kind ends here with its text and delay left out, so the client can't tell the
    // reasons apart.
    reply.status = 400;
    reply.body = Json::object();
    reply.body["error"] = kGenericRejectionMessage;
    return reply;
}

HttpResponse http_error_response(const Error& error) {
    HttpErrorReply reply = http_error_reply(error);
    HttpResponse response = HttpResponse::with_status(reply.status);
    response.headers.set("content-type", "application/json");
    // The delay is set only for throttled errors, so a 400 carries no such header.
    if (reply.retry_after) response.headers.set("retry-after", std::to_string(*reply.retry_after));
    response.body = json_compact(reply.body);
    return response;
}

}  // namespace tw
