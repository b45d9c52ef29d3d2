/*
 * Works out what a user may do in a community document, either as a whole or in one room or
 * category. A member's roles are first merged into a set of granted names, then a channel is
 * resolved to the overwrites that govern it, and has_permission applies those overwrites to a copy
 * of the set, tier by tier. ChannelVisibility keeps the resulting view answers for one viewer,
 * while same_rights compares two states by the parts these decisions depend on, room names aside.
 * The document is only read here; strip_community_feature_permissions is the exception, editing
 * the value it is given in place.
 */
#include "community/roles.hpp"

#include <algorithm>
#include <limits>

namespace tw {

namespace {

constexpr std::string_view kViewChannel = permission_name(Permission::view_channel);
constexpr std::string_view kAdministrator = permission_name(Permission::administrator);

// A linear search by JSON value, so an id is matched whatever JSON type it has, not only as text.
bool contains_json(JsonItems values, const Json& wanted) {
    return std::any_of(values.begin(), values.end(), [&](const Json& v) { return same_json(v, wanted); });
}

// The first room whose "id" equals the temporary room's "temporaryParentId"
// and that is not itself temporary.
const Json* temporary_parent(StateRef document, const Json& temporary_room) {
    // Skipping rooms that are themselves temporary keeps the lookup to a single step: a parent
    // never leads to a further parent, so no chain or cycle can arise. When several rooms share
    // the id, the first in document order wins.
    const Json& parent_id = field(temporary_room, "temporaryParentId");
    for (const Json& room : document.rooms())
        if (!room.contains("temporaryParentId") && same_json(field(room, "id"), parent_id)) return &room;
    return nullptr;
}

// The category a synced channel takes its overwrites from.
const Json* synced_category(StateRef document, const Json& channel) {
    const Json& category_id = field(channel, "categoryId");
    for (const Json& category : array_field(document.state(), "categories"))
        if (same_json(field(category, "id"), category_id)) return &category;
    return nullptr;
}

// Elements that are not strings are passed over silently, so a malformed permission list still
// yields the names it does hold.
void for_each_text(JsonItems values, auto&& action) {
    for (const Json& value : values)
        if (value.is_string()) action(std::string_view(value.get_ref<const std::string&>()));
}

// The tier an overwrite entry belongs to for this member, if any. The tiers
// exclude each other: an @everyone entry belongs to its own tier only, even
// when a member's "roleIds" lists the @everyone id.
std::optional<OverwriteTier> tier_of(const Json& entry, JsonItems role_ids, std::string_view user_id) {
    if (!entry.is_object()) return std::nullopt;
    const std::string_view type = str_field(entry, "type");
    const Json& target = field(entry, "targetId");
    // A member entry is settled here by user id alone and never reaches the role tests, even if
    // its target happens to equal one of the member's role ids.
    if (type == "member")
        return text_of(target) == user_id ? std::optional(OverwriteTier::MemberTier) : std::nullopt;
    if (type != "role") return std::nullopt;
    // This test has to come before the search of role_ids; otherwise a member listing the
    // @everyone id would have that entry counted in the role tier and override entries it should
    // yield to.
    if (text_of(target) == kEveryoneRoleId) return OverwriteTier::EveryoneTier;
    if (contains_json(role_ids, target)) return OverwriteTier::RoleTier;
    return std::nullopt;
}

// Within a tier all denies go before any allow, so when two of a member's
// roles disagree the allow wins, and the tier's effect is (set - denied) +
// allowed; a later tier overrides an earlier one. Each entry is looked at
// once: the snapshot asks this for every room of every viewer. An overwrite
// never grants "administrator".
void apply_overwrites(PermissionSet& set, JsonItems overwrites, const ResolvedMember& member) {
    // One pair of sets per tier, indexed by the numeric value of OverwriteTier. Those values must
    // stay within 0 to 2, and their order is the order in which the tiers take effect.
    std::array<PermissionSet, 3> denied, allowed;
    for (const Json& entry : overwrites) {
        const auto tier = tier_of(entry, member.role_ids, member.user_id);
        if (!tier) continue;
        const auto t = static_cast<std::size_t>(*tier);
        for_each_text(array_field(entry, "deny"), [&](std::string_view name) { denied[t].insert(name); });
        for_each_text(array_field(entry, "allow"), [&](std::string_view name) {
            if (name != kAdministrator) allowed[t].insert(name);
        });
    }
    // Collecting first and applying afterwards makes the result independent of the order of
    // entries within a tier. If one of a member's roles denies "view_channel" and another allows
    // it, both sets of that tier hold the name: the erase removes it, the insert puts it back, and
    // the room stays visible.
    for (std::size_t t = 0; t < 3; ++t) {
        set.erase(denied[t]);
        set.insert(allowed[t]);
    }
}

}  // namespace

const Member* find_member(StateRef document, std::string_view user_id) {
    return user_id.empty() ? nullptr : document.find_by_id(LongList::members, user_id);
}

// The index of a name in kPermissionNames is taken as its enum value, so the table and the
// Permission enum must keep the same order. An unlisted name gives nullopt, which PermissionSet
// uses to decide where a name is stored.
std::optional<Permission> permission_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i)
        if (kPermissionNames[i] == name) return static_cast<Permission>(i);
    return std::nullopt;
}

// A known name becomes one bit in known_, any other is kept as text in other_. Each name thus has
// exactly one home, and other_ holds no duplicates, which lets insert, erase and contains all look
// in one place only.
void PermissionSet::insert(std::string_view name) {
    if (auto known = permission_from_name(name)) {
        known_ |= bit(*known);
    } else if (std::find(other_.begin(), other_.end(), name) == other_.end()) {
        other_.emplace_back(name);
    }
}

void PermissionSet::erase(std::string_view name) {
    if (auto known = permission_from_name(name)) {
        // The complement is computed as an int after promotion; the cast brings it back to the 16
        // bits of the mask.
        known_ &= static_cast<std::uint16_t>(~bit(*known));
    } else {
        std::erase(other_, name);
    }
}

// Merging the known names is a single bit operation; only names outside the table cost a search
// each.
void PermissionSet::insert(const PermissionSet& names) {
    known_ |= names.known_;
    for (const auto& name : names.other_) insert(name);
}

void PermissionSet::erase(const PermissionSet& names) {
    known_ &= static_cast<std::uint16_t>(~names.known_);
    for (const auto& name : names.other_) erase(name);
}

bool PermissionSet::contains(std::string_view name) const {
    if (auto known = permission_from_name(name)) return contains(*known);
    return std::find(other_.begin(), other_.end(), name) != other_.end();
}

// Finds the member record through the document's own lookup, then leaves the merging to the
// overload below, which takes a record its caller has already found.
ResolvedMember resolve_member(StateRef document, std::string_view user_id) {
    return resolve_member(document.state(), user_id, find_member(document, user_id));
}

ResolvedMember resolve_member(const CommunityState& document, std::string_view user_id, const Json* member_record) {
    ResolvedMember resolved;
    resolved.user_id = user_id;
    // The empty id is nobody: it would otherwise match a member record
    // without an id.
    if (user_id.empty()) return resolved;
    // The owner returns before any role is read, with nothing granted. Whoever uses the result
    // must therefore test owner before member or granted, as both has_permission overloads do.
    if (is_owner(document, user_id)) {
        resolved.owner = true;
        return resolved;
    }
    resolved.member = member_record;
    // Someone without a member record gets nothing at all, not even what @everyone holds.
    if (resolved.member == nullptr) return resolved;
    resolved.role_ids = array_field(*resolved.member, "roleIds");

    // The @everyone role counts for each member whether or not "roleIds" lists it. The flag
    // records that the role exists, not that it grants something: an @everyone role with an empty
    // list grants nothing, and the defaults below step in only when the role is absent.
    bool has_everyone_role = false;
    for (const Json& role : array_field(document, "roles")) {
        const Json& id = field(role, "id");
        const bool everyone = text_of(id) == kEveryoneRoleId;
        has_everyone_role = has_everyone_role || everyone;
        if (everyone || contains_json(resolved.role_ids, id))
            for_each_text(array_field(role, "permissions"),
                          [&](std::string_view name) { resolved.granted.insert(name); });
    }
    if (!has_everyone_role)
        for (std::string_view name : kDefaultEveryonePermissions) resolved.granted.insert(name);
    return resolved;
}

std::optional<ResolvedChannel> resolve_channel(StateRef document, std::string_view channel_id) {
    // Rooms are searched before categories, so a room wins if a category carries the same id.
    const Json* channel = find_room(document, channel_id);
    if (channel == nullptr) channel = find_by_id(array_field(document.state(), "categories"), channel_id);
    if (channel == nullptr) return std::nullopt;
    return resolve_channel_element(document, *channel);
}

// Refuses with nullopt when the governing settings cannot be found: a temporary room without its
// parent, or a synced channel without its category. For a temporary room the result points at the
// parent, not at the element passed in.
std::optional<ResolvedChannel> resolve_channel_element(StateRef document, const Json& element) {
    const Json* channel = &element;
    // A temporary room is judged by its parent; its own settings play no part.
    if (channel->contains("temporaryParentId")) {
        channel = temporary_parent(document, *channel);
        if (channel == nullptr) return std::nullopt;
    }
    // effective_overwrites would fall back to the channel's own list when the category is missing.
    // Refusing here first keeps that fallback from deciding a permission.
    if (is_true(field(*channel, "permissionsSynced")) && synced_category(document, *channel) == nullptr)
        return std::nullopt;
    return ResolvedChannel{channel, effective_overwrites(document, *channel)};
}

bool has_permission(const ResolvedMember& member, std::string_view permission) {
    if (member.owner) return true;
    if (member.member == nullptr) return false;
    // Administrator stands in for whatever name is asked, including one outside the permission
    // table.
    return member.granted.contains(Permission::administrator) || member.granted.contains(permission);
}

bool has_permission(const ResolvedMember& member, std::string_view permission, const ResolvedChannel& channel) {
    if (member.owner) return true;
    if (member.member == nullptr) return false;
    // Administrator is tested on the community grants before any overwrite is applied, so no
    // overwrite can deny an administrator anything in a channel.
    if (member.granted.contains(Permission::administrator)) return true;
    // A copy, so that one resolved member can be checked against many channels without the
    // overwrites of one leaking into the next.
    PermissionSet set = member.granted;
    apply_overwrites(set, channel.overwrites, member);
    // Nothing can be done in a channel one cannot see.
    return set.contains(permission) && (permission == kViewChannel || set.contains(Permission::view_channel));
}

// Takes the room itself and so spares the search by id that the other overload needs. Both share
// answers_, and the first answer for an id stands, so an instance must not outlive a change to the
// document's rights.
bool ChannelVisibility::may_view(const Json& channel) {
    const std::string_view id = id_of(channel);
    if (auto known = answers_.find(id); known != answers_.end()) return known->second;
    return answer(id, resolve_channel_element(document_, channel));
}

bool ChannelVisibility::may_view(std::string_view channel_id) {
    if (auto known = answers_.find(channel_id); known != answers_.end()) return known->second;
    return answer(channel_id, resolve_channel(document_, channel_id));
}

bool ChannelVisibility::answer(std::string_view id, const std::optional<ResolvedChannel>& channel) {
    // A channel that could not be resolved is stored as not visible, for the owner as well.
    const bool visible = channel && has_permission(viewer_, kViewChannel, *channel);
    answers_.emplace(id, visible);
    return visible;
}

bool has_permission(StateRef document, std::string_view user_id, std::string_view permission,
                    std::optional<std::string_view> channel_id) {
    // The channel is resolved first: its refusals hold for the owner too.
    if (!channel_id) return has_permission(resolve_member(document, user_id), permission);
    const auto channel = resolve_channel(document, *channel_id);
    if (!channel) return false;
    return has_permission(resolve_member(document, user_id), permission, *channel);
}

bool has_permission(StateRef document, std::string_view user_id, Permission permission,
                    std::optional<std::string_view> channel_id) {
    return has_permission(document, user_id, permission_name(permission), channel_id);
}

// True when two rooms differ at most in their top-level "name"; a "name" nested deeper still
// counts as a difference. A room with a name equals one without it if all else matches.
bool same_room_but_name(const Json& a, const Json& b) {
    if (!a.is_object() || !b.is_object()) return json_strict_equal(a, b);
    const auto& x = a.get_ref<const Json::object_t&>();
    const auto& y = b.get_ref<const Json::object_t&>();
    auto ix = x.begin();
    auto iy = y.begin();
    // Both in key order: walk them side by side, a "name" on either side
    // stepped over.
    for (;;) {
        while (ix != x.end() && ix->first == "name") ++ix;
        while (iy != y.end() && iy->first == "name") ++iy;
        // One side running out is a match only if the other has too; otherwise the rest holds an
        // additional key.
        if (ix == x.end() || iy == y.end()) return ix == x.end() && iy == y.end();
        if (ix->first != iy->first || !json_strict_equal(ix->second, iy->second)) return false;
        ++ix;
        ++iy;
    }
}

bool same_rooms_but_names(const Json& a, const Json& b) {
    if (&a == &b) return true;
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return json_strict_equal(a, b);
    // Rooms are compared position by position, so a mere reordering counts as a change.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_room_but_name(a[i], b[i])) return false;
    return true;
}

bool same_rooms_but_names(const HeldPart& a, const HeldPart& b) {
    if (&a == &b) return true;
    if (!a.array || !b.array) return a.array == b.array && json_strict_equal(a.value, b.value);
    if (a.items.size() != b.items.size()) return false;
    // Comparing the pointers first makes a room shared by both lists cost one comparison; only
    // rooms held separately are walked key by key.
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (a.items[i] != b.items[i] && !same_room_but_name(*a.items[i], *b.items[i])) return false;
    return true;
}

// Parts named in settled are skipped without being compared, so the result speaks only for the
// others, and the caller must have judged the settled ones itself.
bool same_rights(const Json::object_t& before, const Json& after, std::span<const std::string_view> settled) {
    if (!after.is_object()) return false;
    for (const std::string_view part : kRightsStateParts) {
        if (std::find(settled.begin(), settled.end(), part) != settled.end()) continue;
        const auto a = before.find(std::string(part));
        const auto b = after.find(part);
        const bool in_a = a != before.end();
        const bool in_b = b != after.end();
        // A part present on one side only is a difference, even if its value is null or empty;
        // absent on both sides it counts as the same.
        if (in_a != in_b) return false;
        if (!in_a) continue;
        const bool same = part == "rooms" ? same_rooms_but_names(a->second, *b) : json_same_or_equal(a->second, *b);
        if (!same) return false;
    }
    return true;
}

// Never refuses: a temporary room without its parent yields an empty list, and a synced channel
// without its category yields its own. Where such a channel must be turned down,
// resolve_channel_element is the one to ask.
JsonItems effective_overwrites(StateRef document, const Json& channel) {
    if (!channel.is_object()) return {};
    const Json* governing = &channel;
    if (channel.contains("temporaryParentId")) {
        governing = temporary_parent(document, channel);
        if (governing == nullptr) return {};
    }
    if (is_true(field(*governing, "permissionsSynced")))
        if (const Json* category = synced_category(document, *governing))
            return array_field(*category, "overwrites");
    return array_field(*governing, "overwrites");
}

// Each call drops the entries it has examined from the cursor, so the next call resumes after the
// last match, and null means the list is used up. Looking for another tier takes a cursor that
// starts from the whole list again.
const Json* next_applicable_overwrite(OverwriteCursor& cursor) {
    while (!cursor.remaining.empty()) {
        const Json& entry = cursor.remaining.front();
        cursor.remaining = cursor.remaining.subspan(1);
        if (tier_of(entry, cursor.role_ids, cursor.user_id) == cursor.tier) return &entry;
    }
    return nullptr;
}

// A larger number is more senior. The owner gets the largest possible value, while a stranger and
// a member with no role besides @everyone both get 0.
std::uint64_t highest_role_position(StateRef whole, std::string_view user_id) {
    const Json& document = whole.state();
    if (is_owner(document, user_id)) return std::numeric_limits<std::uint64_t>::max();
    if (user_id.empty()) return 0;
    const Json* member = find_member(whole, user_id);
    if (member == nullptr) return 0;
    const auto role_ids = array_field(*member, "roleIds");
    std::uint64_t highest = 0;
    const auto roles = array_field(document, "roles");
    for (std::size_t i = 0; i < roles.size(); ++i) {
        const Json& role = roles[i];
        const Json& id = field(role, "id");
        if (text_of(id) == kEveryoneRoleId || !contains_json(role_ids, id)) continue;
        // A role without a usable "position" is ranked by its place in the list, counted from 1:
        // the third role counts as 3. Starting at 1 keeps such a role above the 0 of having none.
        highest = std::max(highest, unsigned_integer(field(role, "position")).value_or(i + 1));
    }
    return highest;
}

void strip_community_feature_permissions(Json& value) {
    const auto is_feature_name = [](const Json& item) {
        if (!item.is_string()) return false;
        const auto& text = item.get_ref<const std::string&>();
        return std::find(kCommunityFeaturePermissions.begin(), kCommunityFeaturePermissions.end(), text) !=
               kCommunityFeaturePermissions.end();
    };
    // Iterative, so a deeply nested value cannot exhaust the stack.
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json& current = *pending.back();
        pending.pop_back();
        if (current.is_array()) {
            // Strings reached this way are left alone. In a role list, for example, each role
            // object is visited and only its "permissions" array loses the feature names, while a
            // role whose name equals one of them keeps it.
            for (Json& item : current) pending.push_back(&item);
        } else if (current.is_object()) {
            for (auto it = current.begin(); it != current.end(); ++it) {
                const std::string& key = it.key();
                if (key == "allow" || key == "deny" || key == "permissions") {
                    // Such a list is filtered, not descended into; any other
                    // value under these keys is left as it is.
                    if (it->is_array()) std::erase_if(it->get_ref<Json::array_t&>(), is_feature_name);
                } else {
                    pending.push_back(&*it);
                }
            }
        }
    }
}

}  // namespace tw
