/*
 * Looks up the budget a message draws on and builds the JSON reply to a failed one, taking the
 * facts of each type from the message table; a field is echoed once its size or UUID form has been
 * checked.
 */
#include "realtime/inbound.hpp"

#include "base/uuid.hpp"
#include "realtime/message_table.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxActionEchoBytes = 64;

bool is_uuid(const Json& value) { return value.is_string() && is_uuid_text(text_of(value), UrnPrefix::lower_case); }

}  // namespace

RateClass message_rate_class(std::string_view type) { return message_row(type).rate; }

Json socket_error_message(const Error& error, const Json* message) {
    Json reply = {{"type", "error"}, {"error", error.message}};
    if (error.kind != ErrorKind::plain) {
        // Of the kinds that are not plain, slow_mode alone has its own code.
        reply["code"] = error.kind == ErrorKind::slow_mode ? "slow_mode" : "rate_limited";
        reply["retryAfterMs"] = error.retry_after_ms;
    }
    if (message == nullptr) return reply;
    if (error.kind == ErrorKind::throttled) {
        // A type of 65 bytes is left out whole, not shortened.
        if (const Json& type = field(*message, "type"); type.is_string() && text_of(type).size() <= kMaxActionEchoBytes)
            reply["action"] = type;
        if (const Json& room = field(*message, "roomId"); is_uuid(room)) reply["roomId"] = room;
    }
    if (const Json& request = field(*message, "requestId"); is_uuid(request)) reply["requestId"] = request;
    if (message_row(str_field(*message, "type")).echo_event_id) {
        if (const Json& id = field(*message, "id"); is_uuid(id)) reply["eventId"] = id;
    }
    return reply;
}

}  // namespace tw
