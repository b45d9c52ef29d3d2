#include "realtime/inbound.hpp"

#include <algorithm>
#include <array>

#include "base/uuid.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxActionEchoBytes = 64;

constexpr std::array<std::string_view, 2> kVoiceJoinTypes = {"voiceJoin", "voicePrepare"};
constexpr std::array<std::string_view, 2> kHistoryTypes = {"history", "historyShareRequest"};
constexpr std::array<std::string_view, 2> kEnvelopeTypes = {"envelope", "historyShareResponse"};
constexpr std::array<std::string_view, 13> kRealtimeTypes = {
    "ping",        "typing",        "voiceKey",       "roomGame",        "voiceLeave",
    "voiceSignal", "voiceStatus",   "voiceSfuOffer",  "watchTogether",   "soundboardPlay",
    "deliveryReceipt", "voiceSfuCandidate", "clientCapabilities"};
constexpr std::array<std::string_view, 15> kPermissionsV2Types = {
    "setRoles",       "moveRoom",       "banMember",      "kickMember",         "createRole",
    "updateRole",     "deleteRole",     "unbanMember",    "reorderRoles",       "moveCategory",
    "createCategory", "updateCategory", "deleteCategory", "setRoomPermissions", "setCategoryPermissions"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& types, std::string_view type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool is_uuid(const Json& value) { return value.is_string() && is_uuid_text(text_of(value), UrnPrefix::lower_case); }

}  // namespace

RateClass message_rate_class(std::string_view type) {
    if (listed(kVoiceJoinTypes, type)) return RateClass::voice_join;
    if (listed(kHistoryTypes, type)) return RateClass::history;
    if (listed(kEnvelopeTypes, type)) return RateClass::envelopes;
    if (listed(kRealtimeTypes, type)) return RateClass::realtime;
    return RateClass::commands;
}

bool needs_permissions_v2(std::string_view type) { return listed(kPermissionsV2Types, type); }

Json socket_error_message(const Error& error, const Json* message) {
    Json reply = {{"type", "error"}, {"error", error.message}};
    if (error.kind != ErrorKind::plain) {
        reply["code"] = error.kind == ErrorKind::slow_mode ? "slow_mode" : "rate_limited";
        reply["retryAfterMs"] = error.retry_after_ms;
    }
    if (message == nullptr) return reply;
    if (error.kind == ErrorKind::throttled) {
        if (const Json& type = field(*message, "type"); type.is_string() && text_of(type).size() <= kMaxActionEchoBytes)
            reply["action"] = type;
        if (const Json& room = field(*message, "roomId"); is_uuid(room)) reply["roomId"] = room;
    }
    if (const Json& request = field(*message, "requestId"); is_uuid(request)) reply["requestId"] = request;
    if (is_text(field(*message, "type"), "envelope")) {
        if (const Json& id = field(*message, "id"); is_uuid(id)) reply["eventId"] = id;
    }
    return reply;
}

}  // namespace tw
