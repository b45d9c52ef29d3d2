#pragma once
// Who may change what others may do: the checks that guard every change of a
// role or of a channel's overwrites, and the six role commands built on them.
//
// The role hierarchy: a role can be managed only by the owner or by a user
// whose most senior role stands above it, and a user can hand out (in a
// role, by assigning a role, or in a channel overwrite) only what that user
// holds. Every check reads the document and changes nothing; each fails with
// the one message the client sees, and the first failing check decides it.
//
// Public API
//   Checks     validate_overwrites     a channel's new "overwrites" list
//              check_permission_grant  a role's new "permissions" list
//              check_role_below_actor  the role hierarchy
//   Commands   set_roles, create_role, update_role, delete_role,
//              reorder_roles, set_room_permissions, each after its
//              step require_manage_roles / require_manage_room_roles

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "community/command.hpp"
#include "community/domain.hpp"

namespace tw {

// Longest role name, in characters after trimming.
inline constexpr std::size_t kMaxRoleNameChars = 32;

// Checks a proposed "overwrites" list for the room or category `channel_id`
// (which holds `old_list` now): its length, the shape and target of each
// entry, and that the actor holds in that channel every permission name whose
// allow or deny the change adds or removes. An unchanged list passes whoever
// the actor is.
Result<void> validate_overwrites(StateRef document, std::string_view actor_id,
                                 std::optional<std::string_view> channel_id, JsonItems old_list,
                                 JsonItems new_list);

// Checks a role's proposed "permissions": at most 13 of the 13 names, and
// every name the role does not hold already (`previous_list`) must be held
// by the actor in the community.
Result<void> check_permission_grant(StateRef document, std::string_view actor_id,
                                    JsonItems new_list, JsonItems previous_list);

// The index in "roles" of the role `role_id`, when the actor may manage it:
// the owner may manage every role, anyone else only roles below the actor's
// most senior role.
Result<std::size_t> check_role_below_actor(StateRef document, std::string_view actor_id,
                                           std::string_view role_id);


// The role commands, each on the working copy: either every change is made,
// or none and the error says why. Nothing is recorded here: the command
// applier raises the layout revision and appends the audit entry.
// What the role commands read, after the step that checks the member may
// manage roles. Each refuses what its command checks first; the rest is
// judged against the document. Ids are compared as given, and lists the
// document takes ("roleIds" of a member, "permissions", "overwrites") are
// stored as given once checked. The readers of the commands whose gates
// read their fields (assignment, creation, update, room overwrites) refuse
// nothing by themselves: each check waits in its slot, taken by the
// command after its step, in the order the reader checks them.
struct RoleAssignmentRequest {
    // "roleIds" as sent: the moderation gate looks at every id in it.
    Json sent_role_ids;
    // The same, once it is an array of at most the member's role limit.
    Result<Json> role_ids;
    Json user_id;
};
// "name" (trimmed, 1 to 32 characters), "permissions" (an array), "color"
// ("#" and six hex digits, stored as sent; the default when not text),
// checked in that order.
struct RoleFields {
    Result<std::string> name;
    Result<Json> permissions;
    Result<std::string> color;
};
struct RoleUpdateRequest {
    RoleFields fields;
    std::string role_id;
};
struct RoleDeleteRequest {
    std::string role_id;
};
// "roleIds", the new order, most senior first; anything but an array reads
// as empty.
struct RoleOrderRequest {
    Json::array_t role_ids;
};
// "overwrites" (an array within the channel's limit), the room ("roomId")
// and, when given, the overwrites the sender last saw.
struct RoomPermissionsRequest {
    Result<Json> overwrites;
    Json room_id;
    std::optional<Json> expected_overwrites;
};
// The step before every role command: without the permission every command
// gets the same answer, whatever it holds. "setRoomPermissions" asks it of
// its room ("roomId"), the others of the community.
Result<void> require_manage_roles(CommandCall& call);
Result<void> require_manage_room_roles(CommandCall& call, const RoomPermissionsRequest& request);

RoleAssignmentRequest read_role_assignment(const Json& command);
RoleFields read_role_create(const Json& command);
RoleUpdateRequest read_role_update(const Json& command);
Result<RoleDeleteRequest> read_role_delete(const Json& command);
Result<RoleOrderRequest> read_role_order(const Json& command);
RoomPermissionsRequest read_room_permissions(const Json& command);

Result<void> set_roles(CommandCall& call, const RoleAssignmentRequest& request);
Result<void> create_role(CommandCall& call, const RoleFields& request);
Result<void> update_role(CommandCall& call, const RoleUpdateRequest& request);
Result<void> delete_role(CommandCall& call, const RoleDeleteRequest& request);
Result<void> reorder_roles(CommandCall& call, const RoleOrderRequest& request);
Result<void> set_room_permissions(CommandCall& call, const RoomPermissionsRequest& request);

}  // namespace tw
