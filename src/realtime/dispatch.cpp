#include "realtime/dispatch.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "administration/channels.hpp"
#include "administration/command_applier.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "messaging/delivery_receipts.hpp"
#include "messaging/history_sharing.hpp"
#include "messaging/room_events.hpp"
#include "messaging/typing.hpp"
#include "realtime/broadcast.hpp"
#include "server/connection_table.hpp"
#include "store/metadata_edit.hpp"

namespace tw {

namespace {

// Raises the flags the message declares; a client that raised anything
// that shapes its snapshot gets a fresh one at once.
Result<void> declare_capabilities(ServerState& state, ConnectionEntry& connection, const Id16& connection_id,
                                  bool permissions_v2, const Json& message) {
    if (!permissions_v2 || !is_true(field(message, "moderation")))
        return fail("Unsupported client capabilities");
    ClientCapabilities& caps = connection.capabilities;
    const bool community_features = is_true(field(message, "communityFeatures"));
    bool changed = false;
    if (is_true(field(message, "largeVoice")) && !caps.large_voice) changed = caps.large_voice = true;
    if (is_true(field(message, "voiceQualityV2")) && !caps.voice_quality_v2) changed = caps.voice_quality_v2 = true;
    // Neither shapes the snapshot.
    if (is_true(field(message, "roomGames"))) caps.room_games = true;
    if (is_true(field(message, "watchTogether"))) caps.watch_together = true;
    const bool due = changed || !caps.moderation || (community_features && !caps.community_features);
    if (!due) return {};
    caps.moderation = true;
    if (community_features) caps.community_features = true;
    broadcast_snapshot(state, connection_id);
    return {};
}

// A fresh ticket of the same member, key and device extends the session; it
// may not shorten it.
Result<void> reauthenticate(const ServerContext& context, ServerState& state, ConnectionEntry& connection,
                            MemberIdentity& identity, std::int64_t& access_expires_at, const Json& message) {
    auto verified = verify_member_ticket(context.ticket_issuer, str_field(message, "token"));
    if (!verified) return fail(std::move(verified.error()));
    const auto expires_at = static_cast<std::int64_t>(
        std::min<std::uint64_t>(verified->expires_at, std::numeric_limits<std::int64_t>::max()));
    const MemberIdentity& next = verified->identity;
    static constexpr std::string_view kSameKeys[] = {"id", "publicKey", "device"};
    const bool same = std::all_of(std::begin(kSameKeys), std::end(kSameKeys), [&](std::string_view key) {
        return same_json(field(next, key), field(identity, key));
    });
    if (!same || expires_at < access_expires_at) return fail("Cannot change identity or shorten access");
    auto saved = save_community_device(state.store, next);
    if (!saved) return fail(std::move(saved.error()));
    identity = next;
    access_expires_at = expires_at;
    connection.identity = next;
    send_to_connection(connection.sender, Json{{"type", "reauthenticated"},
                                               {"expiresAt", static_cast<std::uint64_t>(expires_at) * 1000}});
    if (*saved) state.snapshot_dirty->store(true);
    return {};
}

constexpr std::array<std::string_view, 2> kModerationPermissions = {"banMembers", "kickMembers"};
constexpr std::array<std::string_view, 3> kCommunityFeaturePermissionNames = {"manageEvents", "manageSoundboard",
                                                                            "useSoundboard"};
constexpr std::array<std::string_view, 4> kEventCommands = {"saveEvent", "deleteEvent", "eventInterest",
                                                            "setEventPrivacy"};
constexpr std::string_view kLargeVoiceRefusal = "Update Tessellwind to configure larger voice rooms";
constexpr std::uint64_t kLargestVoiceOnlyRoom = 6;
constexpr std::uint64_t kLargestMeshRoom = 10;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The element of the document's `key` array whose "id" equals `id` as JSON.
const Json* find_by_id(const Json& document, std::string_view key, const Json& id) {
    const auto records = array_field(document, key);
    const auto found = std::find_if(records.begin(), records.end(), [&](const Json& r) {
        return r.is_object() && r.contains("id") && json_strict_equal(r["id"], id);
    });
    return found == records.end() ? nullptr : &*found;
}

bool holds_moderation_permission(const Json& permissions) {
    if (!permissions.is_array()) return false;
    return std::any_of(permissions.begin(), permissions.end(), [](const Json& p) {
        return p.is_string() && listed(kModerationPermissions, text_of(p));
    });
}

bool mentions_community_features(const std::string& text) {
    return std::any_of(kCommunityFeaturePermissionNames.begin(), kCommunityFeaturePermissionNames.end(),
                       [&](std::string_view name) { return text.find(name) != std::string::npos; });
}

// The compact text of a channel's "overwrites"; "null" when it has none.
std::string overwrites_text(const Json& channel) { return json_compact(field(channel, "overwrites")); }

// Whether anyone is in voice in `room` or in one of its temporary rooms.
bool room_or_temporary_rooms_in_use(const ServerState& state, const Json& document, const Json& room) {
    const std::string_view room_id = id_of(room);
    for (const auto& [id, session] : state.voice.voice_sessions) {
        if (session.room_id == room_id) return true;
        const Json* joined = find_by_id(document, "rooms", Json(session.room_id));
        if (joined != nullptr && is_text(field(*joined, "temporaryParentId"), room_id)) return true;
    }
    return false;
}

// Large voice rooms need a client that knows them and the bundled relay's
// SFU; switching a room between mesh video and SFU voice needs it empty.
Result<void> check_room_size(const ServerContext& context, const ServerState& state, const Json& document,
                             const ConnectionEntry& connection, const Json& message) {
    const Json* room = find_by_id(document, "rooms", field(message, "roomId"));
    if (room == nullptr) return {};
    const std::uint64_t current = voice_user_limit(document, *room);
    const auto asked = unsigned_integer(field(message, "userLimit"));
    const std::uint64_t requested = asked && *asked > 0 ? *asked : kLargestMeshRoom;
    const auto stored = unsigned_integer(field(*room, "userLimit"));
    if (!connection.capabilities.large_voice &&
        ((asked && *asked > kLargestVoiceOnlyRoom) || (stored && *stored > kLargestVoiceOnlyRoom)))
        return fail(std::string(kLargeVoiceRefusal));
    if (requested > kLargestMeshRoom) {
        const auto& relay = context.ice_provider ? context.ice_provider->local_relay : nullptr;
        const bool sfu = relay && relay->available.load() && relay->sfu && relay->sfu->requests &&
                         relay->sfu->available && relay->sfu->available->load();
        if (!sfu) return fail("Enable the bundled media relay to use larger voice rooms");
    }
    if ((requested > kLargestMeshRoom) != (current > kLargestMeshRoom) &&
        room_or_temporary_rooms_in_use(state, document, *room))
        return fail(
            "The voice room and its temporary rooms must be empty before changing between video and voice-only modes");
    return {};
}

// The refusals a client that has not declared moderation gets.
Result<void> check_moderation_gate(const Json& document, std::string_view type, const Json& message) {
    if (type == "setRoles") {
        for (const Json& role_id : array_field(message, "roleIds")) {
            const Json* role = find_by_id(document, "roles", role_id);
            if (role != nullptr && holds_moderation_permission(field(*role, "permissions")))
                return fail("Update Tessellwind to assign moderation roles");
        }
    }
    if (type == "banMember" || type == "kickMember" || type == "unbanMember")
        return fail("Update Tessellwind to moderate members");
    if ((type == "createRole" || type == "updateRole") && holds_moderation_permission(field(message, "permissions")))
        return fail("Update Tessellwind to edit moderation permissions");
    if (type == "updateRole") {
        const Json* role = find_by_id(document, "roles", field(message, "roleId"));
        if (role != nullptr && holds_moderation_permission(field(*role, "permissions")))
            return fail("Update Tessellwind before editing a role with moderation permissions");
    }
    return {};
}

// The refusals a client that has not declared community features gets.
Result<void> check_community_features_gate(const Json& document, std::string_view type, const Json& message) {
    if (listed(kEventCommands, type)) return fail("Update Tessellwind to use events");
    const Json* record = nullptr;
    std::string text;
    if (type == "updateRole") {
        record = find_by_id(document, "roles", field(message, "roleId"));
        if (record != nullptr) text = json_compact(*record);
    } else if (type == "setRoomPermissions") {
        record = find_by_id(document, "rooms", field(message, "roomId"));
        if (record != nullptr) text = overwrites_text(*record);
    } else if (type == "setCategoryPermissions") {
        record = find_by_id(document, "categories", field(message, "categoryId"));
        if (record != nullptr) text = overwrites_text(*record);
    }
    if (record != nullptr && mentions_community_features(text))
        return fail("Update Tessellwind before editing these permissions");
    return {};
}

void push_to_member(ServerState& state, const Json& member_id, const Json& message) {
    for (const auto& [id, entry] : state.realtime.connections)
        if (json_strict_equal(field(entry.identity, "id"), member_id)) send_to_connection(entry.sender, message);
}

Json success_message(std::string_view type, const Json& message) {
    Json reply{{"type", "success"}, {"action", type}};
    if (message.is_object() && message.contains("requestId")) reply["requestId"] = message["requestId"];
    return reply;
}

// An encrypted envelope: stored as one event (or recognised as an exact
// resend), pushed to whoever may view its room, then answered.
Result<void> run_envelope(ServerState& state, const Id16& connection_id, const MemberIdentity& identity,
                          const std::string& user_id, const Json& message) {
    const Json& request_id = field(message, "requestId");
    if (message.contains("requestId")) {
        if (!request_id.is_string()) return fail("Invalid request ID");
        if (auto parsed = parse_uuid_text(text_of(request_id)); !parsed) return parsed;
    }
    auto event = accept_envelope(state, user_id, device_id_of(identity), message, system_wall_clock().now());
    if (!event) return fail(std::move(event.error()));
    // A message ends its sender's typing mark in that room.
    if (is_text(field(*event, "kind"), "message")) clear_typing(state, connection_id, str_field(*event, "roomId"));
    push_envelope(state, *event);
    const auto requester = state.realtime.connections.find(connection_id);
    if (requester != state.realtime.connections.end()) {
        Json reply = success_message("envelope", message);
        reply["eventId"] = field(message, "id");
        send_to_connection(requester->second.sender, reply);
    }
    return {};
}

// A community command: applied to a working copy, committed, then its
// effects on live connections and the requester's snapshot before the
// "success" that answers it.
Result<void> run_command(ServerState& state, const Id16& connection_id, const MemberIdentity& identity,
                         const std::string& user_id, std::string_view type, const Json& message) {
    const SystemTime now = system_wall_clock().now();
    // Room deletion is the one command that removes stored events.
    auto committed = type == "deleteRoom" ? commit_room_deletion(state.store, user_id, message, now)
                                          : apply_metadata_edit(state.store, [&](CommunityDocument& working) {
                                                return apply_command(working, user_id, message, now);
                                            });
    if (!committed) return fail(std::move(committed.error()));

    if (type == "kickMember" || type == "banMember") {
        const bool kick = type == "kickMember";
        end_member_connections(state.realtime, str_field(message, "userId"), kick ? kCloseKicked : kCloseBanned,
                               kick ? kKickedReason : kBannedReason);
    }
    broadcast_snapshot(state, connection_id);
    state.snapshot_dirty->store(true);
    if (type == "offerOwnership") {
        push_to_member(state, field(message, "userId"),
                       Json{{"type", "ownershipOffer"}, {"from", field(identity, "name")}});
    }
    const auto requester = state.realtime.connections.find(connection_id);
    if (requester != state.realtime.connections.end())
        send_to_connection(requester->second.sender, success_message(type, message));
    return {};
}

}  // namespace

Result<void> handle_client_message(const ServerContext& context, ServerState& state, const Id16& connection_id,
                                   MemberIdentity& identity, std::int64_t& access_expires_at, bool permissions_v2,
                                   const Json& message) {
    auto found = state.realtime.connections.find(connection_id);
    if (found == state.realtime.connections.end()) return fail("This connection was removed from the server");
    ConnectionEntry& connection = found->second;
    const CommunityState& document = state.store.document().state;
    const std::string user_id(str_field(identity, "id"));
    if (!has_community_access(document, user_id)) return fail("Server password required");
    if (!is_listed_member(document, user_id)) return fail("Community membership required");

    const std::string_view type = str_field(message, "type");
    if (type == "updateRoom" && message.contains("userLimit")) {
        if (auto gate = check_room_size(context, state, document, connection, message); !gate) return gate;
    }
    if (type == "clientCapabilities")
        return declare_capabilities(state, connection, connection_id, permissions_v2, message);
    if (!connection.capabilities.moderation) {
        if (auto gate = check_moderation_gate(document, type, message); !gate) return gate;
    }
    if (type == "reauthenticate") return reauthenticate(context, state, connection, identity, access_expires_at, message);
    if (type == "typing") return handle_typing_message(state, connection_id, user_id, message);
    if (!connection.capabilities.community_features) {
        if (auto gate = check_community_features_gate(document, type, message); !gate) return gate;
    }
    if (type == "envelope") return run_envelope(state, connection_id, identity, user_id, message);
    if (type == "history") return answer_history(state, connection_id, user_id, message);
    if (type == "historyShareRequest" || type == "historyShareResponse")
        return relay_history_share(state, connection_id, user_id, message, unix_seconds(system_wall_clock().now()));
    if (type == "deliveryReceipt") return relay_delivery_receipt(state, connection_id, identity, message);
    return run_command(state, connection_id, identity, user_id, type, message);
}

}  // namespace tw
