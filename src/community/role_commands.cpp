/*
 * Carries out the commands on roles and on channel overwrites. The read functions turn a command
 * into a request and park most refusals inside its fields, so that they surface in the body, in a
 * fixed order; the require functions ask for the manage-roles right; the bodies make their
 * remaining checks and then write. Three rules recur: an actor acts only on roles below their own
 * highest one, hands out only permissions they hold, and is told to reload when the list they
 * edited has changed. The checks that carry these rules are shared by the bodies and keep no state
 * between calls.
 */
#include "community/role_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

constexpr std::string_view kManageRolesRequired = "Manage roles permission required";
constexpr std::string_view kInvalidPermissions = "Invalid permissions";
constexpr std::string_view kInvalidAssignment = "Invalid role assignment";
constexpr std::string_view kCreationPrevented = "Role limit or hierarchy prevents creation";
constexpr std::string_view kRoleListChanged = "Role list changed. Reload before reordering.";
constexpr std::string_view kInvalidTarget = "Invalid channel override target";
constexpr std::string_view kInvalidOverridePermissions = "Invalid override permissions";

// Yields the error side alone, so the same call fits a function returning any kind of Result.
std::unexpected<Error> refuse(std::string_view message) { return fail(std::string(message)); }

bool contains_json(JsonItems values, const Json& wanted) {
    return std::any_of(values.begin(), values.end(), [&](const Json& v) { return same_json(v, wanted); });
}

// Order counts: the same entries in another order are a different list. A value that is not an
// array never matches, not even an empty list.
bool same_list(const Json& list, JsonItems items) {
    if (!list.is_array() || list.size() != items.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!same_json(list[i], items[i])) return false;
    return true;
}

// A view, not a copy: `array` must outlive it and must not grow or shrink meanwhile. Anything but
// an array gives an empty view.
JsonItems items_of(const Json& array) {
    if (!array.is_array()) return {};
    const auto& items = array.get_ref<const Json::array_t&>();
    return {items.data(), items.size()};
}

bool is_everyone_role(const Json& role) { return id_of(role) == kEveryoneRoleId; }

// The array under `key` of the document, for change; null when there is none.
Json::array_t* array_mut(CommunityState& document, std::string_view key) {
    if (!document.is_object()) return nullptr;
    auto it = document.find(key);
    return it != document.end() && it->is_array() ? &it->get_ref<Json::array_t&>() : nullptr;
}

// Writes `key` into a record. A null record becomes an object first; a record
// of any other kind cannot hold keys and is left as it is (documents that
// passed load normalisation hold no such records).
void set_key(Json& record, std::string_view key, Json value) {
    if (record.is_null()) record = Json::object();
    if (record.is_object()) record[std::string(key)] = std::move(value);
}

// has_permission for one actor and one channel, each name asked at most once.
class ActorRights {
public:
    // The actor and channel ids are kept as views, so their text must outlive this object. Answers
    // are remembered, so use one instance within one check and not across a change to roles or
    // members.
    ActorRights(StateRef document, std::string_view actor_id, std::optional<std::string_view> channel_id)
        : document_(document), actor_id_(actor_id), channel_id_(channel_id) {}

    bool holds(Permission permission) {
        // Each permission's number picks its bit: number 3 gives 8. The masks have 16 bits, so a
        // permission numbered 16 or more would need a wider type.
        const auto bit = static_cast<std::uint16_t>(1u << static_cast<unsigned>(permission));
        // Two masks are needed because a refusal has to be remembered too: a bit set in `asked_`
        // but not in `held_` means the answer was no.
        if ((asked_ & bit) == 0) {
            asked_ |= bit;
            if (has_permission(document_, actor_id_, permission, channel_id_)) held_ |= bit;
        }
        return (held_ & bit) != 0;
    }

private:
    StateRef document_;
    std::string_view actor_id_;
    std::optional<std::string_view> channel_id_;
    std::uint16_t asked_ = 0;
    std::uint16_t held_ = 0;
};

bool is_overwrite_permission(const Json& name) {
    if (!name.is_string()) return false;
    const auto& text = name.get_ref<const std::string&>();
    return std::find(kOverwritePermissions.begin(), kOverwritePermissions.end(), text) != kOverwritePermissions.end();
}

// Both lists must be there as arrays, even when empty, and no name may stand in both. A name
// repeated within one list passes.
Result<void> check_override_names(const Json& entry) {
    for (std::string_view key : {"allow", "deny"}) {
        const Json& names = field(entry, key);
        if (!names.is_array() || names.size() > kMaxOverwriteNames ||
            !std::all_of(names.begin(), names.end(), is_overwrite_permission))
            return refuse(kInvalidOverridePermissions);
    }
    const auto allow = array_field(entry, "allow");
    for (const Json& name : array_field(entry, "deny"))
        if (contains_json(allow, name)) return refuse("Conflicting override permissions");
    return {};
}

// The first entry of `list` for the same target as `entry`.
const Json* entry_for_target(JsonItems list, const Json& entry) {
    // An entry is identified by type and target together, so a role and a member with equal ids
    // have separate entries.
    const Json& type = field(entry, "type");
    const Json& target = field(entry, "targetId");
    for (const Json& candidate : list)
        if (same_json(field(candidate, "type"), type) && same_json(field(candidate, "targetId"), target))
            return &candidate;
    return nullptr;
}

bool lists_name(const Json* entry, std::string_view key, std::string_view name) {
    // No entry lists nothing, so validate_overwrites can compare an added or removed entry as a
    // change from or to empty lists.
    if (entry == nullptr) return false;
    const auto names = array_field(*entry, key);
    return std::any_of(names.begin(), names.end(), [&](const Json& n) { return is_text(n, name); });
}

const Json* find_role(JsonItems roles, const Json& id) {
    for (const Json& role : roles)
        if (same_json(field(role, "id"), id)) return &role;
    return nullptr;
}

// ---- The commands -----------------------------------------------------------

Result<void> set_roles_body(CommunityDocument& working, std::string_view actor_id,
                            const RoleAssignmentRequest& request) {
    const StateRef document = working.whole_state();
    // A refusal parked by read_role_assignment comes out here, before the member is looked up.
    if (!request.role_ids) return fail(request.role_ids.error());
    const Json& requested_value = *request.role_ids;
    // Points into the request, not the document, so it is unaffected by the replacement at the
    // end.
    const auto requested = items_of(requested_value);

    // Found first and changed last: the list is copied only for a change.
    const auto members = document.members();
    const auto member = std::find_if(members.begin(), members.end(), [&](const Json& candidate) {
        return candidate.is_object() && same_json(field(candidate, "id"), request.user_id);
    });
    if (member == members.end()) return refuse("Member not found");
    const auto position = static_cast<std::size_t>(member - members.begin());
    const auto current = array_field(*member, "roleIds");

    const auto roles = array_field(document.state(), "roles");
    // @everyone is never assigned by hand, and each id must name a present role; the lookups of
    // requested roles further down rely on that and do not test for null.
    for (const Json& id : requested)
        if (is_text(id, kEveryoneRoleId) || find_role(roles, id) == nullptr) return refuse(kInvalidAssignment);

    // Only the roles that change hands are checked: sending the member's
    // present roles again, in any order, needs no rank at all.
    for (const Json& id : current)
        if (!contains_json(requested, id))
            if (auto checked = check_role_below_actor(document, actor_id, text_of(id)); !checked)
                return fail(std::move(checked.error()));
    // With present roles A and B and a request for B and C, the loop above checks A, this one
    // checks C, and B is not looked at.
    for (const Json& id : requested)
        if (!contains_json(current, id))
            if (auto checked = check_role_below_actor(document, actor_id, text_of(id)); !checked)
                return fail(std::move(checked.error()));
    // A separate pass, so a rank refusal for any role comes before a permission refusal. The
    // previous list is empty, so the actor must hold every permission an added role carries;
    // taking a role away needs only the rank.
    for (const Json& id : requested)
        if (!contains_json(current, id))
            if (auto granted =
                    check_permission_grant(document, actor_id, array_field(*find_role(roles, id), "permissions"), {});
                !granted)
                return fail(std::move(granted.error()));

    // The one record changes: the others, and what follows the ids, stay.
    Json changed = *member;
    changed["roleIds"] = requested_value;
    working.lists.replace(LongList::members, position, std::move(changed));
    return {};
}

// Exactly "#" and six hex digits: "#12abEF" passes, the short form "#fff" does not.
bool is_role_color(std::string_view color) {
    if (color.size() != 7 || color[0] != '#') return false;
    return std::all_of(color.begin() + 1, color.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

// Refuses nothing itself: each field holds a value or its own error, and check_role_fields later
// reports the first error.
RoleFields read_role_create(const Json& command) {
    RoleFields fields;
    const std::string_view name = trim_unicode(str_field(command, "name"));
    // Measured after trimming and in characters, not bytes, so a name of spaces alone counts as 0
    // and is refused.
    const std::size_t chars = count_scalars(name);
    fields.name = chars == 0 || chars > kMaxRoleNameChars ? refuse("Invalid role name") : Result<std::string>(name);

    const Json& permissions = field(command, "permissions");
    // Only the shape is settled here; the names in the list are checked by check_permission_grant.
    fields.permissions = permissions.is_array() ? Result<Json>(permissions) : refuse(kInvalidPermissions);

    const Json& color = field(command, "color");
    // A colour that is missing or not a string quietly becomes the default; a string that is no
    // colour is refused.
    if (!color.is_string()) {
        fields.color = std::string(kDefaultRoleColor);
    } else if (is_role_color(text_of(color))) {
        // Stored as sent: upper-case digits stay upper case.
        fields.color = std::string(text_of(color));
    } else {
        fields.color = refuse("Invalid color");
    }
    return fields;
}

RoleUpdateRequest read_role_update(const Json& command) {
    // An update carries the full set of fields, so one sent without a colour sets the default
    // colour and does not keep the present one.
    return RoleUpdateRequest{read_role_create(command), std::string(str_field(command, "roleId"))};
}

RoleAssignmentRequest read_role_assignment(const Json& command) {
    const Json& role_ids = field(command, "roleIds");
    const bool valid = role_ids.is_array() && role_ids.size() <= kMaxMemberRoles;
    // The value as sent travels beside the checked one, which holds a refusal when it is no array
    // or has too many entries.
    return RoleAssignmentRequest{role_ids, valid ? Result<Json>(role_ids) : refuse(kInvalidAssignment),
                                 field(command, "userId")};
}

Result<RoleDeleteRequest> read_role_delete(const Json& command) {
    return RoleDeleteRequest{std::string(str_field(command, "roleId"))};
}

Result<RoleOrderRequest> read_role_order(const Json& command) {
    const auto requested = items_of(field(command, "roleIds"));
    // Anything but an array becomes an empty order, which reorder_roles_body refuses by its count
    // when there are roles to order.
    return RoleOrderRequest{Json::array_t(requested.begin(), requested.end())};
}

RoomPermissionsRequest read_room_permissions(const Json& command) {
    const Json& requested = field(command, "overwrites");
    const bool valid = requested.is_array() && requested.size() <= kMaxOverwrites;
    std::optional<Json> expected;
    // Absence and null differ: without the key the body skips the comparison, while a null is
    // compared, matches no list and is refused.
    if (command.contains("expectedOverwrites")) expected = command["expectedOverwrites"];
    return RoomPermissionsRequest{valid ? Result<Json>(requested) : refuse("Invalid channel overrides"),
                                  field(command, "roomId"), std::move(expected)};
}

namespace {

// A role's fields, in the order their refusals come.
Result<void> check_role_fields(const RoleFields& fields) {
    if (!fields.name) return fail(fields.name.error());
    if (!fields.permissions) return fail(fields.permissions.error());
    if (!fields.color) return fail(fields.color.error());
    return {};
}

Result<void> create_role_body(CommunityDocument& working, std::string_view actor_id, const RoleFields& request) {
    CommunityState& document = working.state;
    if (auto checked = check_role_fields(request); !checked) return checked;
    const RoleFields* fields = &request;

    const Json& roles_value = field(document, "roles");
    // @everyone is an entry of the list and counts towards the limit.
    if (roles_value.is_array() && roles_value.size() >= kMaxRoles) return refuse(kCreationPrevented);
    // The new role is to stand at position 1, below its creator, so an actor whose highest
    // position is 0 has no room beneath them.
    if (highest_role_position(working.whole_state(), actor_id) == 0) return refuse(kCreationPrevented);
    // A new role has no earlier permissions, so each name in the request must be one the actor
    // holds.
    if (auto granted = check_permission_grant(working.whole_state(), actor_id, items_of(*fields->permissions), {});
        !granted)
        return fail(std::move(granted.error()));
    // Must come before the lookup below, which would insert into the document and throw on one
    // that is not an object.
    if (!document.is_object() || !(roles_value.is_array() || roles_value.is_null()))
        return refuse("Invalid state: roles");

    Json& roles = document["roles"];
    if (roles.is_null()) roles = Json::array();
    // The new role enters as the most junior above @everyone, so it stands
    // below every role of its creator.
    for (Json& role : roles) {
        if (is_everyone_role(role)) continue;
        const auto position = unsigned_integer(field(role, "position"));
        // Everything moves up by one, so the order among the roles is kept: positions 1 and 2
        // become 2 and 3, and the new role takes 1. A role without a usable position lands at 2.
        set_key(role, "position", position ? *position + 1 : std::uint64_t{2});
    }
    Json role = Json::object();
    role["id"] = new_uuid_v4();
    role["name"] = *fields->name;
    role["color"] = *fields->color;
    role["permissions"] = *fields->permissions;
    role["position"] = std::uint64_t{1};
    roles.push_back(std::move(role));
    return {};
}

Result<void> update_role_body(CommunityDocument& working, std::string_view actor_id,
                              const RoleUpdateRequest& request) {
    CommunityState& document = working.state;
    if (auto checked = check_role_fields(request.fields); !checked) return checked;
    const RoleFields* fields = &request.fields;
    // The index stays good for the write below because nothing changes the role list in between.
    const auto index = check_role_below_actor(working.whole_state(), actor_id, request.role_id);
    if (!index) return fail(std::move(index.error()));
    const Json& present = array_field(document, "roles")[*index];
    // Permissions the role already has may stay although the actor lacks them; only added names
    // are checked. If the role has A and B and the actor holds just C, the list A, C passes, but
    // A, D does not.
    if (auto granted = check_permission_grant(working.whole_state(), actor_id, items_of(*fields->permissions),
                                              array_field(present, "permissions"));
        !granted)
        return fail(std::move(granted.error()));

    // Not tested for null: check_role_below_actor found the role in this very array.
    Json& role = (*array_mut(document, "roles"))[*index];
    // The name of @everyone is fixed: another name in the request is ignored, not refused, while
    // colour and permissions still change.
    set_key(role, "name", is_everyone_role(role) ? std::string("@everyone") : *fields->name);
    set_key(role, "color", *fields->color);
    set_key(role, "permissions", *fields->permissions);
    return {};
}

Result<void> delete_role_body(CommunityDocument& working, std::string_view actor_id, const RoleDeleteRequest& request) {
    CommunityState& document = working.state;
    const std::string& role_id = request.role_id;
    if (auto checked = check_role_below_actor(working.whole_state(), actor_id, role_id); !checked)
        return fail(std::move(checked.error()));
    // Asked after the rank check, so an actor without sufficient rank gets the hierarchy refusal
    // first.
    if (role_id == kEveryoneRoleId) return refuse("@everyone cannot be deleted");

    // `role_id` belongs to the request, so it stays readable while the role it was found in is
    // erased.
    std::erase_if(*array_mut(document, "roles"), [&](const Json& role) { return is_text(field(role, "id"), role_id); });
    const auto holds_role = [&](const Json& member) {
        const auto ids = array_field(member, "roleIds");
        return std::any_of(ids.begin(), ids.end(), [&](const Json& id) { return is_text(id, role_id); });
    };
    // Only the holders' records change, each in its place.
    const auto members = working.lists.items(LongList::members);
    // Positions are gathered first because each replacement changes the list that `members` looks
    // into; a replacement keeps the count, so the positions hold.
    std::vector<std::size_t> holders;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (holds_role(members[i])) holders.push_back(i);
    for (const std::size_t position : holders) {
        // The list is asked for again on each turn, not read through the earlier view, which the
        // previous replacement may have left stale.
        Json member = working.lists.items(LongList::members)[position];
        // The key is present and an array here, as holds_role found the role's id in it.
        std::erase_if(member.at("roleIds").get_ref<Json::array_t&>(), [&](const Json& id) { return is_text(id, role_id); });
        working.lists.replace(LongList::members, position, std::move(member));
    }
    // Overwrites that named the role would otherwise come back to life for a
    // later role that happened to get the same id.
    const auto names_role = [&](const Json& entry) {
        // The type matters: a member's overwrite with the same target text is left alone.
        return entry.is_object() && is_text(field(entry, "type"), "role") && is_text(field(entry, "targetId"), role_id);
    };
    // Serves rooms and categories alike; a channel without an overwrite array is passed over.
    const auto forget_role = [&](Json& channel) {
        auto it = channel.is_object() ? channel.find("overwrites") : channel.end();
        if (it != channel.end() && it->is_array()) std::erase_if(it->get_ref<Json::array_t&>(), names_role);
    };
    // Only the rooms that name the role are copied.
    working.lists.edit_items_if(
        LongList::rooms,
        [&](const Json& room) {
            const auto overwrites = array_field(room, "overwrites");
            return std::any_of(overwrites.begin(), overwrites.end(), names_role);
        },
        forget_role);
    if (Json::array_t* categories = array_mut(document, "categories"))
        for (Json& category : *categories) forget_role(category);
    // The remaining roles keep their positions, gaps included.
    return {};
}

Result<void> reorder_roles_body(CommunityDocument& working, std::string_view actor_id,
                                const RoleOrderRequest& request) {
    CommunityState& document = working.state;
    // The present order: every role but @everyone, most senior first.
    const auto roles = array_field(document, "roles");
    // Indexes into "roles", so the stored array itself is never reordered; only the positions in
    // its entries change.
    std::vector<std::size_t> present;
    for (std::size_t i = 0; i < roles.size(); ++i)
        if (!is_everyone_role(roles[i])) present.push_back(i);
    // Stable, so roles with equal positions keep their list order and the present order is the
    // same on each call.
    std::stable_sort(present.begin(), present.end(),
                     [&](std::size_t a, std::size_t b) { return position_key(roles[a]) > position_key(roles[b]); });
    const std::size_t n = present.size();

    // The request must be a permutation of the present list.
    const JsonItems requested(request.role_ids);
    if (requested.size() != n) return refuse(kRoleListChanged);
    std::vector<std::size_t> targets;  // index in "roles" of each request entry
    targets.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto it = std::find_if(present.begin(), present.end(),
                               [&](std::size_t r) { return same_json(field(roles[r], "id"), requested[i]); });
        // With equal counts, finding every entry and seeing none twice proves a permutation. For
        // present A, B, C the request A, A, B has the right length but fails at the second A,
        // which is among the entries before it.
        if (it == present.end() || contains_json(requested.first(i), requested[i])) return refuse(kRoleListChanged);
        targets.push_back(*it);
    }

    if (!is_owner(document, actor_id)) {
        // Stays empty when the actor is no member, and then no role is found below and the request
        // is refused.
        JsonItems actor_roles;
        for (const Json& member : working.lists.items(LongList::members))
            if (id_of(member) == actor_id) {
                actor_roles = array_field(member, "roleIds");
                break;
            }
        // `present` runs from the most senior down, so the first role the actor holds is their
        // highest.
        auto highest = std::find_if(present.begin(), present.end(),
                                    [&](std::size_t r) { return contains_json(actor_roles, field(roles[r], "id")); });
        if (requested.empty() || highest == present.end()) return refuse("Role hierarchy prevents reordering");
        // The actor's own role and everything above it stay where they are.
        for (std::size_t i = 0; i <= static_cast<std::size_t>(highest - present.begin()); ++i)
            if (!same_json(requested[i], field(roles[present[i]], "id")))
                return refuse("You can only reorder roles below your highest role");
    }

    // Leaves before the array is fetched for change: a document without a "roles" array also gets
    // here with nothing to order, and the pointer would be null.
    if (n == 0) return {};
    Json::array_t& roles_mut = *array_mut(document, "roles");
    // Numbers the roles afresh without gaps: three get 3, 2, 1 in the order requested. @everyone
    // is not among them and keeps its position.
    for (std::size_t i = 0; i < n; ++i) set_key(roles_mut[targets[i]], "position", static_cast<std::uint64_t>(n - i));
    return {};
}

Result<void> set_room_permissions_body(CommunityDocument& working, std::string_view actor_id,
                                       const RoomPermissionsRequest& request) {
    if (!request.overwrites) return fail(request.overwrites.error());
    const Json& requested = *request.overwrites;

    Json* room = nullptr;
    // Compared as JSON values, so an id of another type than the stored one finds nothing.
    if (const auto found = working.lists.find_item(
            LongList::rooms, [&](const Json& candidate) { return same_json(field(candidate, "id"), request.room_id); }))
        room = &working.lists.edit_item(LongList::rooms, *found);
    // The start check has refused ids that name nothing; this one names a
    // category.
    if (room == nullptr) return refuse("Channel no longer exists");

    const auto present = effective_overwrites(working, *room);
    // A synced channel has to be switched to custom permissions first; an edit here would
    // otherwise concern a list that is not its own.
    if (is_true(field(*room, "permissionsSynced")))
        return refuse("Use custom permissions before editing a synced channel");
    // Guards against overwriting somebody else's edit: the list the sender started from must equal
    // the present one, entry by entry and in order. A request without it skips this guard.
    if (request.expected_overwrites && !same_list(*request.expected_overwrites, present))
        return refuse("Channel permissions changed. Reload before saving.");
    if (auto valid = validate_overwrites(working.whole_state(), actor_id, text_of(request.room_id), present,
                                         items_of(requested));
        !valid)
        return fail(std::move(valid.error()));

    // The whole list is replaced, so an entry the request leaves out is removed. The validation
    // above has already treated that as a change.
    set_key(*room, "overwrites", requested);
    return {};
}

}  // namespace

Result<void> validate_overwrites(StateRef document, std::string_view actor_id,
                                 std::optional<std::string_view> channel_id, JsonItems old_list,
                                 JsonItems new_list) {
    // Only the new list has to be well formed. The old one serves for comparison, so an old entry
    // whose target is gone does not block an edit that drops it.
    if (new_list.size() > kMaxOverwrites) return refuse("Too many permission overrides");

    const auto roles = array_field(document.state(), "roles");
    const auto members = document.members();
    // The keys are views into `new_list`, kept to spot a target named twice; that would leave two
    // entries for one target, of which entry_for_target would see just the first.
    std::vector<std::pair<std::string_view, std::string_view>> targets;
    targets.reserve(new_list.size());
    for (const Json& entry : new_list) {
        const std::string_view type = str_field(entry, "type");
        if (type != "role" && type != "member") return refuse(kInvalidTarget);
        const std::pair target_key{type, str_field(entry, "targetId")};
        if (std::find(targets.begin(), targets.end(), target_key) != targets.end()) return refuse(kInvalidTarget);
        targets.push_back(target_key);

        const Json& target = field(entry, "targetId");
        // The type picks where the id must exist: a role's id given with type "member" is an
        // unknown target unless a member has it too.
        const auto candidates = type == "role" ? roles : members;
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const Json& c) { return same_json(field(c, "id"), target); }))
            return refuse("Unknown override target");

        if (auto names = check_override_names(entry); !names) return names;
    }

    // Every name whose allow or deny the change adds or removes must be one
    // the actor holds in the channel: nobody hands out, or takes away, what
    // they do not hold themselves.
    ActorRights rights(document, actor_id, channel_id);
    const auto check_entry = [&](const Json& entry) -> bool {
        const Json* before = entry_for_target(old_list, entry);
        const Json* after = entry_for_target(new_list, entry);
        // The loop index serves both as a place in `kPermissionNames` and as a Permission value,
        // so the names and the enum must keep the same order.
        for (std::size_t p = 0; p < kPermissionNames.size(); ++p)
            for (std::string_view key : {"allow", "deny"})
                if (lists_name(before, key, kPermissionNames[p]) != lists_name(after, key, kPermissionNames[p]) &&
                    !rights.holds(static_cast<Permission>(p)))
                    return false;
        return true;
    };
    const auto changed_ok = [&](JsonItems list) {
        return std::all_of(list.begin(), list.end(), check_entry);
    };
    // Both lists are walked: the old one catches entries that were removed, the new one those
    // added. An entry in both is checked twice with the same outcome, and `rights` remembers the
    // answers.
    if (!changed_ok(old_list) || !changed_ok(new_list)) return refuse("You can only change permissions you have");
    return {};
}

Result<void> check_permission_grant(StateRef document, std::string_view actor_id,
                                    JsonItems new_list, JsonItems previous_list) {
    if (new_list.size() > kMaxRolePermissions) return refuse(kInvalidPermissions);
    // All names are checked before any right is asked, so an unknown name is reported first and
    // the later lookup of each name's permission has a value.
    for (const Json& name : new_list)
        if (!name.is_string() || !permission_from_name(text_of(name))) return refuse(kInvalidPermissions);
    // No channel is given: a role's permissions are weighed against what the actor holds in the
    // community at large, not in one channel.
    ActorRights rights(document, actor_id, std::nullopt);
    for (const Json& name : new_list)
        if (!contains_json(previous_list, name) && !rights.holds(*permission_from_name(text_of(name))))
            return refuse("You can only grant permissions you have");
    return {};
}

Result<std::size_t> check_role_below_actor(StateRef document, std::string_view actor_id,
                                           std::string_view role_id) {
    const auto roles = array_field(document.state(), "roles");
    const auto it = std::find_if(roles.begin(), roles.end(), [&](const Json& role) { return id_of(role) == role_id; });
    if (it == roles.end()) return refuse("Unknown role");
    const auto index = static_cast<std::size_t>(it - roles.begin());
    // The owner is above every rank, but a role that does not exist has already been refused for
    // them as well.
    if (is_owner(document.state(), actor_id)) return index;
    // A role without a usable position counts by its place in the list: at index 2 it stands at 3,
    // the number complete_roles would have given it.
    const std::uint64_t position = unsigned_integer(field(*it, "position")).value_or(index + 1);
    // Strictly below: with a highest position of 5 the actor manages 4 but not 5, so neither their
    // own top role nor an equal one.
    if (position < highest_role_position(document, actor_id)) return index;
    return refuse("You can only manage roles below your highest role");
}

Result<void> require_manage_roles(CommandCall& call) {
    if (!has_permission(call.whole_state(), call.actor_id, Permission::manage_roles))
        return refuse(kManageRolesRequired);
    return {};
}

// Overwrites are a matter of the channel they are set on.
Result<void> require_manage_room_roles(CommandCall& call, const RoomPermissionsRequest& request) {
    // An id that is not a string is asked as an empty channel id, so the question still concerns a
    // channel and does not turn into one about the whole community.
    if (!has_permission(call.whole_state(), call.actor_id, Permission::manage_roles,
                        request.room_id.is_string() ? text_of(request.room_id) : std::string_view()))
        return refuse(kManageRolesRequired);
    return {};
}

// This and the commands below do not ask for the manage-roles right themselves; the two require
// functions above are the separate step for that.
Result<void> set_roles(CommandCall& call, const RoleAssignmentRequest& request) {
    return set_roles_body(call.document, call.actor_id, request);
}
Result<void> create_role(CommandCall& call, const RoleFields& request) {
    return create_role_body(call.document, call.actor_id, request);
}
Result<void> update_role(CommandCall& call, const RoleUpdateRequest& request) {
    return update_role_body(call.document, call.actor_id, request);
}
Result<void> delete_role(CommandCall& call, const RoleDeleteRequest& request) {
    return delete_role_body(call.document, call.actor_id, request);
}
Result<void> reorder_roles(CommandCall& call, const RoleOrderRequest& request) {
    return reorder_roles_body(call.document, call.actor_id, request);
}
Result<void> set_room_permissions(CommandCall& call, const RoomPermissionsRequest& request) {
    return set_room_permissions_body(call.document, call.actor_id, request);
}

}  // namespace tw
