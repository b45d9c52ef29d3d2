/*
 * Kicks, bans and unbans members on the working copy. Each command passes through
 * moderation_fields, which checks the permission and readies the ban list. Kick and ban then share
 * remove_member, which checks rank, records a ban if asked, strips the member from the document
 * and raises the layout revision. The handlers append their own audit entry as the last step, so a
 * refused command records nothing.
 */
#include "administration/moderation.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "administration/command_applier.hpp"
#include "base/text.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

// Counted in Unicode scalars after trimming, not in bytes.
constexpr std::size_t kMaxReasonChars = 300;

// Target and reason are references into the request, so the request must outlive this value.
struct ModerationFields {
    std::string_view type;
    const std::string& target;
    const std::string& reason;
};

// The permission the three commands share, and the default of an absent
// ban list.
Result<ModerationFields> moderation_fields(CommunityDocument& document, std::string_view actor_id,
                                           const ModerationRequest& request, std::string_view action,
                                           Permission needed) {
    if (!has_permission(document, actor_id, needed)) return fail("Moderation permission required");
    // A missing or null ban list becomes an empty array, for a kick as well. A list of another
    // kind is left as it is, and remove_member refuses a ban on it.
    if (const Json* bans = document.lists.value(LongList::bans);
        !document.lists.has(LongList::bans) || (bans != nullptr && bans->is_null()))
        document.lists.set(LongList::bans, Json::array());
    return ModerationFields{action, request.target, request.reason};
}

// Builds on the common audit entry, so moderation entries keep its keys and add "targetId" and
// "reason".
Json moderation_entry(const ModerationFields& fields, std::string_view actor_id, SystemTime now) {
    Json entry = audit_entry(fields.type, actor_id, now);
    entry["targetId"] = fields.target;
    entry["reason"] = fields.reason;
    return entry;
}

bool names(const Json& record, std::string_view key, std::string_view id) { return is_text(field(record, key), id); }

// Removes the records of `list` whose `key` is `id`, each in its place, the
// list copied only when one does: the records before the first removed keep
// their places.
void remove_records(StateLists& lists, LongList list, std::string_view key, std::string_view id) {
    // Positions are collected first and erased from the back, because each erasure shifts the
    // records after it. With matches at 1 and 4, erasing 4 first leaves 1 correct; the other order
    // would move the second match to 3.
    std::vector<std::size_t> found;
    const auto items = lists.items(list);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (names(items[i], key, id)) found.push_back(i);
    for (auto position = found.rbegin(); position != found.rend(); ++position) lists.erase(list, *position);
}

// Every trace of the member in the document, the ban record aside.
void remove_member_traces(CommunityDocument& working, std::string_view target) {
    CommunityState& document = working.state;
    remove_records(working.lists, LongList::members, "id", target);
    if (auto access = document.find("access"); access != document.end() && access->is_object()) {
        if (auto approved = access->find("approved"); approved != access->end() && approved->is_object())
            approved->erase(std::string(target));
    }
    // A pending transfer to the member is dropped with them, while one to somebody else stays.
    if (names(field(document, "transfer"), "to", target)) document.erase("transfer");
    // The type is checked along with the id, so an overwrite of another type with the same
    // "targetId" is kept.
    const auto names_target = [&](const Json& o) {
        return is_text(field(o, "type"), "member") && names(o, "targetId", target);
    };
    // Used for the categories, which lie in the state itself; rooms are in the long lists and are
    // edited through edit_items_if below. Entries that are no object or have no overwrite array
    // are skipped.
    const auto strip = [&](Json& channels) {
        for (Json& channel : channels) {
            if (!channel.is_object()) continue;
            auto overwrites = channel.find("overwrites");
            if (overwrites == channel.end() || !overwrites->is_array()) continue;
            std::erase_if(overwrites->get_ref<Json::array_t&>(), names_target);
        }
    };
    // Only the rooms with an overwrite that names the member are copied.
    working.lists.edit_items_if(
        LongList::rooms,
        [&](const Json& room) {
            const auto overwrites = array_field(room, "overwrites");
            return std::any_of(overwrites.begin(), overwrites.end(), names_target);
        },
        [&](Json& room) {
            // Needs no check for a missing array: this runs only for rooms in which the test above
            // found a matching overwrite.
            auto overwrites = room.find("overwrites");
            std::erase_if(overwrites->get_ref<Json::array_t&>(), names_target);
        });
    if (auto categories = document.find("categories"); categories != document.end() && categories->is_array())
        strip(*categories);
}

// A kick, or with `is_ban` a ban, which also records the target.
Result<void> remove_member(CommandCall& call, const ModerationRequest& request, bool is_ban) {
    CommunityDocument& working = call.document;
    CommunityState& state = working.state;
    const std::string_view actor_id = call.actor_id;
    const SystemTime now = call.now;
    auto fields = is_ban ? moderation_fields(working, actor_id, request, "banMember", Permission::ban_members)
                         : moderation_fields(working, actor_id, request, "kickMember", Permission::kick_members);
    if (!fields) return fail(std::move(fields.error()));
    // Holds for every actor, the owner included, and comes before the rank check that the owner
    // skips.
    if (fields->target == actor_id || is_text(field(state, "ownerId"), fields->target))
        return fail("You cannot remove yourself or the server owner");
    const auto members = working.lists.items(LongList::members);
    const auto member =
        std::find_if(members.begin(), members.end(), [&](const Json& m) { return names(m, "id", fields->target); });
    // A ban may name somebody who is not a member, which keeps them out in advance; a kick needs a
    // present member.
    if (member == members.end() && !is_ban) return fail("Member is no longer in this server");
    // An equal rank is refused too: an actor at position 3 can remove a member at 2 but not one at
    // 3. The owner is not compared.
    if (!is_owner(state, actor_id) &&
        highest_role_position(working, fields->target) >= highest_role_position(working, actor_id))
        return fail("You can only moderate members below your highest role");
    if (is_ban) {
        // An absent list has already become an array in moderation_fields, so this refuses only a
        // stored value of another kind.
        if (!working.lists.is_array(LongList::bans)) return fail("Invalid state: bans");
        const auto bans = working.lists.items(LongList::bans);
        if (std::any_of(bans.begin(), bans.end(), [&](const Json& b) { return names(b, "userId", fields->target); }))
            return fail("This member is already banned");
        if (bans.size() >= kMaxBans) return fail("Ban list is full");
        // Copied while the member's record still exists, since remove_member_traces erases it
        // below. Someone who is not a member is recorded with an empty name.
        const std::string name(member == members.end() ? std::string_view() : str_field(*member, "name"));
        working.lists.append(LongList::bans, Json{{"userId", fields->target},
                                                  {"name", name},
                                                  {"reason", fields->reason},
                                                  {"actorId", actor_id},
                                                  {"createdAt", format_rfc3339(now)}});
    }
    // Must follow the role comparison and the ban record, which both read what this removes.
    remove_member_traces(working, fields->target);
    // Removing a member can change the overwrites of rooms and categories, so the layout revision
    // moves on and layout commands based on the older one are refused.
    if (auto bumped = bump_layout_revision(state); !bumped) return bumped;
    call.document.audit.push_back(moderation_entry(*fields, actor_id, now));
    return {};
}

}  // namespace

Result<ModerationRequest> read_moderation_request(const Json& command) {
    ModerationRequest request{std::string(str_field(command, "userId")),
                              std::string(trim_unicode(str_field(command, "reason")))};
    // A reason of exactly 300 passes. The reason is judged before the identity, so a request with
    // both wrong gets this message.
    if (count_scalars(request.reason) > kMaxReasonChars) return fail("Reason must be at most 300 characters");
    if (!is_member_id(request.target)) return fail("Invalid member identity");
    return request;
}

Result<void> kick_member(CommandCall& call, const ModerationRequest& request) {
    return remove_member(call, request, false);
}

Result<void> ban_member(CommandCall& call, const ModerationRequest& request) {
    return remove_member(call, request, true);
}

// Asks for the same permission as a ban but compares no roles. The layout revision stays as it is,
// because only the ban list changes; the member is not put back into the member list.
Result<void> unban_member(CommandCall& call, const ModerationRequest& request) {
    CommunityDocument& working = call.document;
    const std::string_view actor_id = call.actor_id;
    auto fields = moderation_fields(working, actor_id, request, "unbanMember", Permission::ban_members);
    if (!fields) return fail(std::move(fields.error()));
    const auto names_target = [&](const Json& b) { return names(b, "userId", fields->target); };
    const auto bans = working.lists.items(LongList::bans);
    if (std::none_of(bans.begin(), bans.end(), names_target)) return fail("This member is not banned");
    // Removes every record that names the target, so a duplicate cannot keep the ban in force.
    remove_records(working.lists, LongList::bans, "userId", fields->target);
    call.document.audit.push_back(moderation_entry(*fields, actor_id, call.now));
    return {};
}

}  // namespace tw
