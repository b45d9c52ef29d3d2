#pragma once
// What a session applies to each client message around its handler: the
// budget its type draws on (read from the message table), and how a refusal
// is reported back.

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "edge/abuse.hpp"

namespace tw {

// The budget one message of `type` draws on, besides the frame itself.
RateClass message_rate_class(std::string_view type);

// {"type":"error","error": the error's message}, with "code" and
// "retryAfterMs" for slow mode and throttling; for throttling also the
// message's "type" as "action" (up to 64 bytes) and its UUID "roomId"; the
// message's UUID "requestId"; and, when its row says so (an "envelope"),
// its UUID "id" as "eventId". `message` is null when the frame was not JSON.
Json socket_error_message(const Error& error, const Json* message);

}  // namespace tw
