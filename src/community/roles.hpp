#pragma once
// Effective permissions: whether a user holds a permission in the community
// or in one channel (a room or a category).
//
// Roles grant permission names; a channel's overwrites take names away and
// add them back in three tiers (@everyone, the member's roles, the member),
// denies before allows within a tier, later tiers winning. In a channel every
// permission also needs "viewChannel" there. The owner holds everything and a
// member with "administrator" too, but nobody gets past an unknown channel, a
// temporary room whose parent is gone, or a synced room whose category is
// gone. The empty user id holds nothing.
//
// Everything reads the document tolerantly (see community/domain.hpp), never
// fails and caches nothing: the next call sees the next document.
//
// Public API
//   Names                     Permission, kPermissionNames, permission_name,
//                             permission_from_name, kOverwritePermissions,
//                             kCommunityFeaturePermissions, PermissionSet
//   Evaluation                has_permission (document, user, permission,
//                             optional channel id)
//   One viewer, many rooms    resolve_member + resolve_channel (or
//                             resolve_channel_element), then
//                             has_permission on the resolved pair: the same
//                             answers without scanning members and roles
//                             again for every room; ChannelVisibility for
//                             "viewChannel" over a walk of the channels
//   Shared with role commands effective_overwrites, OverwriteTier,
//                             OverwriteCursor, next_applicable_overwrite,
//                             highest_role_position
//   Older clients             strip_community_feature_permissions
//   A working copy's members  find_member
//   What rights depend on     kRightsStateParts, same_rights

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "community/domain.hpp"

namespace tw {

// ---- Names ------------------------------------------------------------------

// The 13 permissions, in the order of kPermissionNames.
enum class Permission : std::uint8_t {
    manage_events,
    manage_soundboard,
    use_soundboard,
    view_channel,
    send_messages,
    connect,
    manage_rooms,
    manage_roles,
    delete_messages,
    pin_messages,
    administrator,
    kick_members,
    ban_members,
};

inline constexpr std::array<std::string_view, 13> kPermissionNames{
    "manageEvents",   "manageSoundboard", "useSoundboard", "viewChannel", "sendMessages",
    "connect",        "manageRooms",      "manageRoles",   "deleteMessages", "pinMessages",
    "administrator",  "kickMembers",      "banMembers",
};

constexpr std::string_view permission_name(Permission permission) {
    return kPermissionNames[static_cast<std::size_t>(permission)];
}

// The permission with this exact (case-sensitive) name, if any.
std::optional<Permission> permission_from_name(std::string_view name);

// The names an overwrite may carry: all but "administrator", "kickMembers" and
// "banMembers", which are community-wide only.
inline constexpr std::array<std::string_view, 10> kOverwritePermissions{
    "manageEvents", "manageSoundboard", "useSoundboard", "viewChannel",    "sendMessages",
    "connect",      "manageRooms",      "manageRoles",   "deleteMessages", "pinMessages",
};

// The names hidden from clients that do not know the community features.
inline constexpr std::array<std::string_view, 3> kCommunityFeaturePermissions{"manageEvents", "manageSoundboard",
                                                                             "useSoundboard"};

// A set of permission texts without duplicates. It holds whatever texts roles
// and overwrites list, not only the 13 names.
class PermissionSet {
public:
    void insert(std::string_view name);
    void erase(std::string_view name);
    void insert(const PermissionSet& names);
    void erase(const PermissionSet& names);
    bool contains(std::string_view name) const;
    bool contains(Permission permission) const { return (known_ & bit(permission)) != 0; }

private:
    static constexpr std::uint16_t bit(Permission p) {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(p));
    }

    std::uint16_t known_ = 0;
    // Texts outside the 13 names; documents rarely hold any.
    std::vector<std::string> other_;
};

// ---- Evaluation ---------------------------------------------------------------

// Whether `user_id` holds `permission` in the community (no channel) or in the
// room or category named by `channel_id`.
bool has_permission(StateRef document, std::string_view user_id, std::string_view permission,
                    std::optional<std::string_view> channel_id = std::nullopt);
bool has_permission(StateRef document, std::string_view user_id, Permission permission,
                    std::optional<std::string_view> channel_id = std::nullopt);

// ---- What rights depend on ---------------------------------------------------

// The parts of the state every right is judged by, here and in the access
// and membership gates (community/domain.hpp): a change that leaves them as
// they were, the rooms' names aside, leaves every answer as it was. Whoever
// judges a right by another part adds it here.
inline constexpr std::array<std::string_view, 8> kRightsStateParts = {"access",  "bans",  "categories", "devices",
                                                                      "members", "ownerId", "roles",    "rooms"};

// Whether `after` keeps every right `before` gave: each of kRightsStateParts
// present in both and equal or absent from both, a room's name excepted.
// The parts named in `settled` are taken as equal without a look (long
// lists the caller has compared already).
bool same_rights(const Json::object_t& before, const Json& after, std::span<const std::string_view> settled);
// Two rooms alike but for their names (a room's name goes into no right).
bool same_room_but_name(const Json& a, const Json& b);
// Two lists of rooms alike but for the rooms' names.
bool same_rooms_but_names(const Json& a, const Json& b);
// The same of two held parts: rooms both share are alike without a look.
bool same_rooms_but_names(const HeldPart& a, const HeldPart& b);

// ---- One viewer, many rooms ---------------------------------------------------

// What a user holds before any channel is considered. Borrows the document
// and `user_id`; valid while neither changes.
struct ResolvedMember {
    std::string_view user_id;
    bool owner = false;
    // The member record; null when the user is not a member (or is the owner).
    const Json* member = nullptr;
    JsonItems role_ids;
    // What the roles grant: @everyone's names (or kDefaultEveryonePermissions
    // when there is no @everyone role) and those of the member's roles.
    PermissionSet granted;
};

ResolvedMember resolve_member(StateRef document, std::string_view user_id);
// The same with the member's record already at hand (the first element of
// "members" with that id, null when there is none), for a caller that judges
// many members and finds their records in one pass over the list.
ResolvedMember resolve_member(const CommunityState& document, std::string_view user_id, const Json* member_record);

// The channel that governs a room or category id: a temporary room is
// replaced by its parent room. Borrows the document.
struct ResolvedChannel {
    const Json* channel = nullptr;
    JsonItems overwrites;  // as effective_overwrites gives them
};

// None when every question about that channel is answered false: no room or
// category has the id, a temporary room's parent is gone, or a synced room's
// category is gone.
std::optional<ResolvedChannel> resolve_channel(StateRef document, std::string_view channel_id);
// The same for a room or category element of the document, for a caller that
// walks the list itself: the answers are those for the element's id when no
// earlier room or category has that id.
std::optional<ResolvedChannel> resolve_channel_element(StateRef document, const Json& channel);

// The same answers as the document form, for a resolved user (and channel).
bool has_permission(const ResolvedMember& member, std::string_view permission);
bool has_permission(const ResolvedMember& member, std::string_view permission, const ResolvedChannel& channel);

// Whether one viewer may view channels, asked once per channel id over one
// walk of a document (it borrows both and keeps its answers until it goes).
// A question about an id is a question about the first room, else the first
// category, with that id: a walk that visits rooms before categories asks
// about an element whose id has not come up yet, which is that first one and
// is resolved as it stands, without a lookup.
class ChannelVisibility {
public:
    ChannelVisibility(StateRef document, const ResolvedMember& viewer) : document_(document), viewer_(viewer) {}

    bool may_view(const Json& channel);
    bool may_view(std::string_view channel_id);
    // Takes `visible` as the answer for the channel `id` names, known from
    // elsewhere, as may_view would have kept its own.
    void know(std::string_view id, bool visible) { answers_.emplace(id, visible); }

private:
    bool answer(std::string_view id, const std::optional<ResolvedChannel>& channel);

    StateRef document_;
    const ResolvedMember& viewer_;
    std::unordered_map<std::string_view, bool> answers_;
};

// ---- Shared with role commands ----------------------------------------------------

// The overwrite entries that govern a room or category object, in list order:
// a temporary room's parent's; a synced channel's category's when that
// category exists; else the channel's own. Empty when there are none.
JsonItems effective_overwrites(StateRef document, const Json& channel);

// The tiers in which overwrites apply, in this order.
enum class OverwriteTier : std::uint8_t {
    // "type" "role" and "targetId" kEveryoneRoleId.
    EveryoneTier = 0,
    // "type" "role", another "targetId", equal as a JSON value to one of the
    // member's "roleIds".
    RoleTier = 1,
    // "type" "member" and "targetId" the user id.
    MemberTier = 2,
};

struct OverwriteCursor {
    JsonItems remaining;
    OverwriteTier tier = OverwriteTier::EveryoneTier;
    JsonItems role_ids;
    std::string_view user_id;
};

// The next remaining entry that belongs to the cursor's tier (skipping entries
// that are not objects), or null at the end. Advances the cursor past it.
const Json* next_applicable_overwrite(OverwriteCursor& cursor);

// The most senior position among the user's roles (a role without an integer
// position counts as its 1-based place in "roles"; @everyone counts for
// nobody); 0 when none; the largest value for the owner.
std::uint64_t highest_role_position(StateRef document, std::string_view user_id);

// ---- A working copy's members -------------------------------------------------

// The first record of "members" whose "id" is the text `user_id`; null when
// there is none, and for the empty id, which is nobody. It looks through the
// list: for a command's working copy, which has no index. The committed
// document's members are found by key (the store's membership index).
const Member* find_member(StateRef document, std::string_view user_id);

// ---- Older clients ----------------------------------------------------------

// Removes "manageEvents", "manageSoundboard" and "useSoundboard" from every
// "allow", "deny" and "permissions" array anywhere inside `value`, in place.
void strip_community_feature_permissions(Json& value);

}  // namespace tw
