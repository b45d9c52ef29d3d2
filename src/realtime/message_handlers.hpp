#pragma once
// The handlers and gates that rows of the message table name, besides the
// family handlers that rows reach in their own subsystems.

#include <string>

#include "administration/channel_layout.hpp"
#include "administration/channels.hpp"
#include "community/role_commands.hpp"
#include "realtime/message_table.hpp"

namespace tw {

// What "clientCapabilities" declares; each flag is raised only by a true.
Result<ClientCapabilities> read_capabilities(const Json& message);

// The fresh ticket of "reauthenticate" ("token"; anything but text reads
// as empty and fails as a ticket).
struct ReauthenticateRequest {
    std::string token;
};
Result<ReauthenticateRequest> read_reauthenticate(const Json& message);

// An encrypted envelope as its row reads it: its request id is checked
// first; the envelope itself is checked and kept as given by the room's
// history, so it stays whole.
struct EnvelopeRequest {
    // {"requestId": …} when the message has one, which its answers echo.
    Json request;
    // "id", which its "success" echoes as "eventId".
    Json event_id;
    // A "message" ends its sender's typing mark in "roomId".
    bool is_message = false;
    std::string room_id;
    const Json* envelope = nullptr;
};
Result<EnvelopeRequest> read_envelope(const Json& message);

// Handlers.
// The envelope is checked and staged under the lock; its row is written
// with the others of its group, and it is pushed and answered once that
// group is durable. An exact resend of a stored event is pushed and
// answered at once.
Result<void> commit_envelope(MessageCall& call, const EnvelopeRequest& request);
Result<void> declare_capabilities(MessageCall& call, const ClientCapabilities& request);
Result<void> reauthenticate(MessageCall& call, const ReauthenticateRequest& request);
// The command path of a community command: commits what the row's `commit`
// says, runs its `after`, then the snapshot and "success" a commit is
// answered with.
Result<void> run_command_path(MessageCall& call);
// A type nothing handles (yet): the command applier's answer to a type it
// does not know, with its request-id check first, by the reader.
struct UnsupportedRequest {};
Result<UnsupportedRequest> read_unsupported(const Json& message);
Result<void> answer_unsupported(MessageCall& call, const UnsupportedRequest& request);
inline constexpr MessageHandler refuse_unsupported = reads<read_unsupported, answer_unsupported>;

// Gates of "updateRoom" with a "userLimit": they read its room ("roomId")
// and the size it asks for.
Result<void> refuse_large_voice_room(const MessageCall& call, const RoomUpdateRequest& request);
Result<void> check_voice_mode_change(const MessageCall& call, const RoomUpdateRequest& request);
// Gates of the moderation capability: the roles assigned ("roleIds"), the
// permissions a role is given ("permissions"), the role edited ("roleId").
Result<void> refuse_moderation_role_assignment(const MessageCall& call, const RoleAssignmentRequest& request);
Result<void> refuse_member_moderation(const MessageCall& call);
Result<void> refuse_moderation_permissions(const MessageCall& call, const RoleFields& request);
Result<void> refuse_moderation_permission_edit(const MessageCall& call, const RoleUpdateRequest& request);
Result<void> refuse_moderation_role_edit(const MessageCall& call, const RoleUpdateRequest& request);
// Gates of the community-features capability: the role edited ("roleId"),
// the room ("roomId") or category ("categoryId") whose overwrites change.
Result<void> refuse_events(const MessageCall& call);
Result<void> refuse_feature_role_edit(const MessageCall& call, const RoleUpdateRequest& request);
Result<void> refuse_feature_room_permissions(const MessageCall& call, const RoomPermissionsRequest& request);
Result<void> refuse_feature_category_permissions(const MessageCall& call, const CategoryPermissionsRequest& request);

}  // namespace tw
