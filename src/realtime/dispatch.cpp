#include "realtime/dispatch.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "administration/channels.hpp"
#include "administration/command_applier.hpp"
#include "administration/moderation.hpp"
#include "administration/ownership.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "community/voice_rooms.hpp"
#include "messaging/room_events.hpp"
#include "messaging/typing.hpp"
#include "realtime/broadcast.hpp"
#include "realtime/inbound.hpp"
#include "realtime/message_handlers.hpp"
#include "server/connection_table.hpp"
#include "server/store_writer.hpp"
#include "store/metadata_edit.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 2> kModerationPermissions = {"banMembers", "kickMembers"};
constexpr std::array<std::string_view, 3> kCommunityFeaturePermissionNames = {"manageEvents", "manageSoundboard",
                                                                            "useSoundboard"};
constexpr std::string_view kLargeVoiceRefusal = "Update Tessellwind to configure larger voice rooms";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What a command is checked against: the staged head, so a command counts
// on the changes staged before it.
const CommunityState& document_of(const MessageCall& call) { return call.state.store.head_state(); }
// The same with the lists held beside it: the rooms among them.
StateRef whole_document_of(const MessageCall& call) { return call.state.store.head_whole_state(); }

// The element of the document's `key` array named by a message's `id`,
// which only a text can do.
const Json* find_by_id(const Json& document, std::string_view key, const Json& id) {
    return id.is_string() ? tw::find_by_id(array_field(document, key), text_of(id)) : nullptr;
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

// The room a "userLimit" change names; null when the message changes no
// limit or names no room, and the size gates then pass.
const Json* resized_room(const MessageCall& call, const RoomUpdateRequest& request) {
    if (!request.user_limit || !request.room_id) return nullptr;
    return tw::find_by_id(whole_document_of(call).rooms(), *request.room_id);
}

// The stored role a role update names ("roleId").
const Json* edited_role(const MessageCall& call, const RoleUpdateRequest& request) {
    return tw::find_by_id(array_field(document_of(call), "roles"), request.role_id);
}

// Whether anyone is in voice in `room` or in one of its temporary rooms.
bool room_or_temporary_rooms_in_use(const ServerState& state, StateRef document, const Json& room) {
    const std::string_view room_id = id_of(room);
    for (const auto& [id, session] : state.voice.voice_sessions) {
        if (session.room_id == room_id) return true;
        const Json* joined = tw::find_by_id(document.rooms(), session.room_id);
        if (joined != nullptr && is_text(field(*joined, "temporaryParentId"), room_id)) return true;
    }
    return false;
}

void push_to_member(ServerState& state, const Json& member_id, const Json& message) {
    // Identities hold their member id as text.
    if (!member_id.is_string()) return;
    std::vector<ConnectionSender> recipients;
    for_each_member_connection(state.realtime, member_id.get_ref<const std::string&>(),
                               [&](const Id16&, ConnectionEntry& entry) { recipients.push_back(entry.sender); });
    state.outbox->add(outbound_message_of(message), std::move(recipients));
}

// What a message's answers echo of it, as the client sent it:
// {"requestId": …} when it has one.
Json request_echo(const Json& message) {
    Json echo = Json::object();
    if (message.is_object() && message.contains("requestId")) echo["requestId"] = message["requestId"];
    return echo;
}

Json success_message(std::string_view type, const Json& echo) {
    Json reply{{"type", "success"}, {"action", type}};
    if (echo.contains("requestId")) reply["requestId"] = echo["requestId"];
    return reply;
}

}  // namespace

Result<EnvelopeRequest> read_envelope(const Json& message) {
    if (auto checked = check_request_id(message); !checked) return fail(std::move(checked.error()));
    return EnvelopeRequest{request_echo(message), field(message, "id"), is_text(field(message, "kind"), "message"),
                           std::string(str_field(message, "roomId")), &message};
}

Result<void> commit_envelope(MessageCall& call, const EnvelopeRequest& request) {
    Json reply = success_message(call.type, request.request);
    reply["eventId"] = request.event_id;
    // A failed group is answered as a failed message: only the request id
    // is echoed.
    EnvelopeAnswer answer{call.connection_id, reply, [request = request.request](const Error& error) {
                              return socket_error_message(error, &request);
                          }};
    auto staged = stage_envelope(call.state, call.user_id, device_id_of(call.identity), *request.envelope,
                                 system_wall_clock().now(), std::move(answer));
    if (!staged) return fail(std::move(staged.error()));
    // A message ends its sender's typing mark in that room.
    if (request.is_message) clear_typing(call.state, call.connection_id, request.room_id);
    if (*staged) {
        push_envelope(call.state, **staged);
        // Behind the push in the outbox, as for a new event.
        const auto requester = call.state.realtime.connections.find(call.connection_id);
        if (requester != call.state.realtime.connections.end())
            call.state.outbox->add_answer(outbound_message_of(reply), requester->second.sender);
    }
    return {};
}

namespace {

MetadataChange command_edit(const MessageRow& row, std::string_view user_id, const Json& message, SystemTime now,
                           const HeldRequest* request) {
    return [&row, user_id, &message, now, request](CommunityDocument& working) {
        return apply_command(working, user_id, row.type, row.command, message, now, request);
    };
}

Result<std::optional<DocumentChange>> prepare_command(const MessageCall& call, SystemTime now) {
    // Made on the head it would be made on now, by the same pure edit: the
    // same change.
    if (call.ahead != nullptr && call.ahead->user_id == call.user_id && call.state.store.head_is(call.ahead->base))
        return std::move(call.ahead->prepared);
    const MetadataChange edit = command_edit(call.row, call.user_id, call.message, now, call.request);
    if (call.row.commit == Commit::whole_document) return prepare_room_removal(call.state.store, edit);
    return prepare_metadata_edit(call.state.store, edit);
}

// A command's effects on live connections and the requester's snapshot,
// then the "success" that answers it; once its change is durable and
// installed (at once when it changed nothing).
struct CommandAnswer {
    Id16 connection_id;
    std::string_view type;
    // What the answers echo of the message (its request id).
    Json echo;
    AfterCommit after;
    // The member the command acted on (kick, ban, offer), from its request.
    std::string target;
    Json requester_name;
    bool removes_rooms;

    void operator()(ServerState& state, const Result<bool>& outcome) const {
        if (!outcome) {
            answer_to(state, connection_id, socket_error_message(outcome.error(), &echo));
            return;
        }
        // A removed room's uploads end at the housekeeping loop's next look.
        if (removes_rooms && *outcome) state.files.orphaned_uploads_due = true;
        const std::int64_t now_ms = unix_millis(system_wall_clock().now());
        if (after == AfterCommit::end_target_kicked || after == AfterCommit::end_target_banned) {
            const bool kick = after == AfterCommit::end_target_kicked;
            end_member_voice_sessions(state, target, now_ms);
            end_member_connections(state, target, kick ? kCloseKicked : kCloseBanned,
                                   kick ? kKickedReason : kBannedReason);
        }
        // Rights may have gone with the change: calls that may not continue end.
        sweep_voice_sessions(state, now_ms);
        broadcast_snapshot(state, connection_id);
        state.snapshot_dirty->store(true);
        if (after == AfterCommit::offer_ownership)
            push_to_member(state, Json(target), Json{{"type", "ownershipOffer"}, {"from", requester_name}});
        // Behind the requester's snapshot, which is built once the lock is
        // let go: the client reads the state it changed before the answer.
        if (const auto requester = state.realtime.connections.find(connection_id);
            requester != state.realtime.connections.end())
            state.outbox->add_answer(outbound_message_of(success_message(type, echo)), requester->second.sender);
    }
};

// The member a command with effects on another member acts on, as its
// request names it; the command was applied, so its reader took it.
std::string target_of(const MessageCall& call) {
    switch (call.row.after) {
        case AfterCommit::end_target_kicked:
        case AfterCommit::end_target_banned:
            if (const auto* request = held_request<ModerationRequest>(call.request)) return request->target;
            break;
        case AfterCommit::offer_ownership:
            if (const auto* request = held_request<OwnershipOfferRequest>(call.request)) return request->target;
            break;
        case AfterCommit::none: break;
    }
    return {};
}

}  // namespace

bool prepares_ahead(const MessageRow& row) {
    return row.handler == run_command_path && row.commit == Commit::metadata;
}

std::optional<CommandAhead> prepare_command_ahead(const ServerContext& context, const MessageRow& row,
                                                  std::string_view user_id, const Json& message) {
    auto permit = early_change_permit();
    if (!permit) return std::nullopt;
    HeldRequest request;
    if (row.command.handler.read != nullptr) request = row.command.handler.read(message);
    CommandAhead ahead{context.head_shelf->get(), std::string(user_id), std::move(request),
                       std::optional<DocumentChange>(), std::move(*permit)};
    ahead.prepared = prepare_metadata_edit(
        ahead.base, command_edit(row, user_id, message, system_wall_clock().now(), &ahead.request));
    return ahead;
}

// Raises the flags the message declares; a client that raised anything
// that shapes its snapshot gets a fresh one at once.
Result<ClientCapabilities> read_capabilities(const Json& message) {
    return ClientCapabilities{.moderation = is_true(field(message, "moderation")),
                              .community_features = is_true(field(message, "communityFeatures")),
                              .watch_together = is_true(field(message, "watchTogether")),
                              .room_games = is_true(field(message, "roomGames")),
                              .voice_quality_v2 = is_true(field(message, "voiceQualityV2")),
                              .large_voice = is_true(field(message, "largeVoice"))};
}

Result<void> declare_capabilities(MessageCall& call, const ClientCapabilities& request) {
    if (!call.permissions_v2 || !request.moderation) return fail("Unsupported client capabilities");
    ClientCapabilities& caps = call.connection.capabilities;
    const bool community_features = request.community_features;
    bool changed = false;
    if (request.large_voice && !caps.large_voice) {
        changed = caps.large_voice = true;
        // Who hears what of the calls is kept by connection.
        call.state.realtime.connections.touch(call.connection_id);
    }
    if (request.voice_quality_v2 && !caps.voice_quality_v2) changed = caps.voice_quality_v2 = true;
    // Neither shapes the snapshot.
    if (request.room_games) caps.room_games = true;
    if (request.watch_together) caps.watch_together = true;
    const bool due = changed || !caps.moderation || (community_features && !caps.community_features);
    if (!due) return {};
    caps.moderation = true;
    if (community_features) caps.community_features = true;
    broadcast_snapshot(call.state, call.connection_id);
    return {};
}

// A fresh ticket of the same member, key and device extends the session; it
// may not shorten it.
Result<ReauthenticateRequest> read_reauthenticate(const Json& message) {
    return ReauthenticateRequest{std::string(str_field(message, "token"))};
}

Result<void> reauthenticate(MessageCall& call, const ReauthenticateRequest& request) {
    auto verified = verify_member_ticket(call.context.ticket_issuer, request.token);
    if (!verified) return fail(std::move(verified.error()));
    const auto expires_at = static_cast<std::int64_t>(
        std::min<std::uint64_t>(verified->expires_at, std::numeric_limits<std::int64_t>::max()));
    const MemberIdentity& next = verified->identity;
    static constexpr std::string_view kSameKeys[] = {"id", "publicKey", "device"};
    const bool same = std::all_of(std::begin(kSameKeys), std::end(kSameKeys), [&](std::string_view key) {
        return same_json(field(next, key), field(call.identity, key));
    });
    if (!same || expires_at < call.access_expires_at) return fail("Cannot change identity or shorten access");
    // A known device as the ticket has it saves nothing. Any other save is
    // made ahead of the lock when the session can carry it there: this step
    // then does nothing but ask for it, and a later one stages it while the
    // head still holds the lists it was made on.
    std::optional<Result<std::optional<DocumentChange>>> save;
    DeviceSaveAhead* ahead = call.device_save;
    if (ahead != nullptr && ahead->made && ahead->identity && same_json(*ahead->identity, next))
        save = device_save_from_ahead(call.state.store, next, *ahead->made);
    else
        save = device_save_without_copy(call.state.store, next);
    if (!save && ahead != nullptr && ahead->may_defer) {
        ahead->identity = next;
        ahead->wanted = true;
        return {};
    }
    Result<std::optional<DocumentChange>> prepared =
        save ? std::move(*save) : prepare_device_save(call.state.store, next);
    if (!prepared) return fail(std::move(prepared.error()));
    // The session takes its new identity and end of access once the device
    // is durable; it waits for that before its next message.
    Later<Result<RenewedAccess>> renewed;
    if (call.after_unlock != nullptr) call.after_unlock->renewed = renewed;
    stage_change(call.state, std::move(prepared),
                 [connection_id = call.connection_id, next, expires_at, renewed](ServerState& state,
                                                                                   const Result<bool>& saved) {
                     if (!saved) {
                         renewed.give(fail(saved.error()));
                         return;
                     }
                     if (auto entry = state.realtime.connections.find(connection_id);
                         entry != state.realtime.connections.end()) {
                         entry->second.identity = next;
                         answer_to(state, connection_id,
                                   Json{{"type", "reauthenticated"},
                                        {"expiresAt", static_cast<std::uint64_t>(expires_at) * 1000}});
                     }
                     if (*saved) state.snapshot_dirty->store(true);
                     renewed.give(RenewedAccess{next, expires_at});
                 });
    return {};
}

// A command checked and staged, then answered by its commit: the effects
// and "success" once durable, its error when the commit failed. A command
// refused by its checks is answered at once, like any failed message.
Result<void> run_command_path(MessageCall& call) {
    auto prepared = prepare_command(call, system_wall_clock().now());
    if (!prepared) return fail(std::move(prepared.error()));
    stage_change(call.state, std::move(prepared),
                 CommandAnswer{call.connection_id, call.row.type, request_echo(call.message), call.row.after,
                               target_of(call), field(call.identity, "name"),
                               call.row.commit == Commit::whole_document});
    return {};
}

Result<UnsupportedRequest> read_unsupported(const Json& message) {
    if (auto checked = check_request_id(message); !checked) return fail(std::move(checked.error()));
    return UnsupportedRequest{};
}

Result<void> answer_unsupported(MessageCall&, const UnsupportedRequest&) {
    return fail(std::string(kUnsupportedCommand));
}

// Large voice rooms need a client that knows them.
Result<void> refuse_large_voice_room(const MessageCall& call, const RoomUpdateRequest& request) {
    const Json* room = resized_room(call, request);
    if (room == nullptr) return {};
    const auto asked = request.user_limit->sent;
    const auto stored = unsigned_integer(field(*room, "userLimit"));
    if ((asked && *asked > kSmallVoiceRoomPlaces) || (stored && *stored > kSmallVoiceRoomPlaces))
        return fail(std::string(kLargeVoiceRefusal));
    return {};
}

// Large voice rooms need the bundled relay's SFU; switching a room between
// mesh video and SFU voice needs it empty.
Result<void> check_voice_mode_change(const MessageCall& call, const RoomUpdateRequest& request) {
    const Json* room = resized_room(call, request);
    if (room == nullptr) return {};
    const StateRef document = whole_document_of(call);
    const std::uint64_t current = voice_user_limit(document, *room);
    const auto asked = request.user_limit->sent;
    const std::uint64_t requested = asked && *asked > 0 ? *asked : kMeshVoiceRoomPlaces;
    if (requested > kMeshVoiceRoomPlaces) {
        const auto& ice = call.context.ice_provider;
        const auto& relay = ice ? ice->local_relay : nullptr;
        const bool sfu = relay && relay->available.load() && relay->sfu && relay->sfu->requests &&
                         relay->sfu->available && relay->sfu->available->load();
        if (!sfu) return fail("Enable the bundled media relay to use larger voice rooms");
    }
    if ((requested > kMeshVoiceRoomPlaces) != (current > kMeshVoiceRoomPlaces) &&
        room_or_temporary_rooms_in_use(call.state, document, *room))
        return fail(
            "The voice room and its temporary rooms must be empty before changing between video and voice-only modes");
    return {};
}

Result<void> refuse_moderation_role_assignment(const MessageCall& call, const RoleAssignmentRequest& request) {
    // A list that is no list names no role; the command refuses it.
    if (!request.sent_role_ids.is_array()) return {};
    for (const Json& role_id : request.sent_role_ids) {
        const Json* role = find_by_id(document_of(call), "roles", role_id);
        if (role != nullptr && holds_moderation_permission(field(*role, "permissions")))
            return fail("Update Tessellwind to assign moderation roles");
    }
    return {};
}

Result<void> refuse_member_moderation(const MessageCall&) { return fail("Update Tessellwind to moderate members"); }

Result<void> refuse_moderation_permissions(const MessageCall&, const RoleFields& request) {
    // Permissions that are not a list hold none; the command refuses them.
    if (request.permissions && holds_moderation_permission(*request.permissions))
        return fail("Update Tessellwind to edit moderation permissions");
    return {};
}

Result<void> refuse_moderation_permission_edit(const MessageCall& call, const RoleUpdateRequest& request) {
    return refuse_moderation_permissions(call, request.fields);
}

Result<void> refuse_moderation_role_edit(const MessageCall& call, const RoleUpdateRequest& request) {
    const Json* role = edited_role(call, request);
    if (role != nullptr && holds_moderation_permission(field(*role, "permissions")))
        return fail("Update Tessellwind before editing a role with moderation permissions");
    return {};
}

Result<void> refuse_events(const MessageCall&) { return fail("Update Tessellwind to use events"); }

namespace {

// A record that is not found passes: the command itself reports it.
Result<void> refuse_feature_text(const Json* record, const std::string& text) {
    if (record != nullptr && mentions_community_features(text))
        return fail("Update Tessellwind before editing these permissions");
    return {};
}

}  // namespace

Result<void> refuse_feature_role_edit(const MessageCall& call, const RoleUpdateRequest& request) {
    const Json* role = edited_role(call, request);
    return refuse_feature_text(role, role != nullptr ? json_compact(*role) : std::string());
}

Result<void> refuse_feature_room_permissions(const MessageCall& call, const RoomPermissionsRequest& request) {
    const Json* room = request.room_id.is_string()
                           ? tw::find_by_id(whole_document_of(call).rooms(), text_of(request.room_id))
                           : nullptr;
    return refuse_feature_text(room, room != nullptr ? overwrites_text(*room) : std::string());
}

Result<void> refuse_feature_category_permissions(const MessageCall& call, const CategoryPermissionsRequest& request) {
    const Json* category =
        request.category_id ? tw::find_by_id(array_field(document_of(call), "categories"), *request.category_id) : nullptr;
    return refuse_feature_text(category, category != nullptr ? overwrites_text(*category) : std::string());
}

namespace {

// The entry checks of every message answered under the lock, in this order:
// community access, the row's protocol level, the connection still
// registered; then its entry.
Result<ConnectionEntry*> admit_message(ServerState& state, const Standing& standing, const MessageRow& row,
                                       bool permissions_v2, const Id16& connection_id) {
    if (!standing.access) return fail("Server password required");
    if (row.permissions_v2 && !permissions_v2) return fail(std::string(kPermissionsV2Refusal));
    auto found = state.realtime.connections.find(connection_id);
    if (found == state.realtime.connections.end()) return fail("This connection was removed from the server");
    return &found->second;
}

}  // namespace

Result<void> handle_client_message(const ServerContext& context, ServerState& state, const Id16& connection_id,
                                   MemberIdentity& identity, std::int64_t& access_expires_at, bool permissions_v2,
                                   const Json& message, UnlockedWork* after_unlock, CommandAhead* ahead,
                                   DeviceSaveAhead* device_save) {
    const std::string user_id(str_field(identity, "id"));
    const std::string_view type = str_field(message, "type");
    const MessageRow& row = message_row(type);
    const Standing standing = tw::standing(state.store, user_id);
    auto entry = admit_message(state, standing, row, permissions_v2, connection_id);
    if (!entry) return fail(std::move(entry.error()));
    if (!standing.member()) return fail("Community membership required");

    // A command is read once, before its gates: they, its steps and its
    // handler take their fields from the one request.
    HeldRequest request;
    if (ahead != nullptr)
        request = std::move(ahead->request);
    else if (row.command.handler.read != nullptr)
        request = row.command.handler.read(message);
    MessageCall call{context,        state,   connection_id, **entry, identity,     access_expires_at,
                     permissions_v2, user_id, type,          message, row,          after_unlock,
                     &request,       ahead,         device_save};
    for (const Gate& gate : row.gates) {
        if (gate.check == nullptr) break;
        if (gate.unless != nullptr && call.connection.capabilities.*gate.unless) continue;
        if (auto refused = gate.check(call); !refused) return refused;
    }
    // Only the heartbeat's row has no handler; the session answers it.
    if (row.handler == nullptr) return fail(std::string(kUnsupportedCommand));
    return row.handler(call);
}

asio::awaitable<Result<void>> handle_voice_message(std::shared_ptr<ServerContext> context, Id16 connection_id,
                                                   Json identity, Json message, const WallClock& clock) {
    const MessageRow& row = message_row(str_field(message, "type"));
    if (row.voice == nullptr) co_return fail("Invalid voice command");
    std::string session_id(str_field(message, "sessionId"));
    if (auto parsed = parse_uuid_text(session_id); !parsed) co_return parsed;

    // Taken apart from the braces: a co_await inside an aggregate's braces
    // is miscompiled by g++ 12.
    std::optional<ServerStateLock::Guard> guard(co_await context->server_state.lock());
    VoiceCall call{context,
                   std::move(guard),
                   connection_id,
                   identity,
                   message,
                   std::string(str_field(identity, "id")),
                   std::move(session_id),
                   {},
                   0,
                   clock};
    ServerState& state = call.state();
    // Voice rows need no protocol level: the connection's own does not matter.
    if (auto entry = admit_message(state, tw::standing(state.store, call.user_id), row, true, connection_id); !entry)
        co_return fail(std::move(entry.error()));
    call.now_ms = unix_millis(clock.now());
    sweep_voice_sessions(state, call.now_ms);
    if (row.voice_room) {
        call.room_id = std::string(str_field(message, "roomId"));
        if (auto parsed = parse_uuid_text(call.room_id); !parsed) co_return parsed;
        if (!may_connect_voice(state.store, call.user_id, call.room_id)) co_return fail("Connect permission required");
    }
    co_return co_await row.voice(call);
}

}  // namespace tw
