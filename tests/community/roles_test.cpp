/*
 * Checks how permissions are worked out from a community's JSON document, where owner and
 * administrator rights, role grants and channel overwrites combine into a yes or no. Rows of user,
 * permission and optional channel go through expect_cases, which asks by id and then again with a
 * resolved member and channel, so the two routes must agree. The tests built on community() share
 * one read-only document, while those that need unusual ids, missing roles or particular positions
 * parse their own. The later tests take the pieces separately: which overwrite list governs a
 * room, the cursor that walks one tier of it, role seniority, and the in-place removal of feature
 * permissions from a snapshot.
 */
#include "community/roles.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace tw {
namespace {

using fixture::parse;

// One community with every overwrite situation worth asking about.
const Json& community() {
    // Parsed once, on the first call, and then handed out by const reference, so views taken from
    // it stay valid across tests. Changing an entry here can shift expected answers in several
    // tests. For instance, room-hidden is also the parent of room-temp, and cat-1 governs
    // room-synced.
    static const Json doc = parse(R"({
      "ownerId": "tw_owner",
      "roles": [
        {"id": "EVERYONE", "name": "@everyone", "permissions": ["viewChannel", "sendMessages", "connect"],
         "position": 0},
        {"id": "role-mod", "permissions": ["manageRooms", "kickMembers"], "position": 3},
        {"id": "role-admin", "permissions": ["administrator"], "position": 5},
        {"id": "role-a", "permissions": [], "position": 1},
        {"id": "role-b", "permissions": ["customThing", 7, null]}
      ],
      "members": [
        {"id": "tw_alice"},
        {"id": "tw_bob", "roleIds": ["role-mod"]},
        {"id": "tw_carol", "roleIds": ["role-admin"]},
        {"id": "tw_dave", "roleIds": ["role-a", "role-b"]},
        {"id": "tw_erin", "roleIds": ["role-a"]},
        {"id": "tw_frank", "roleIds": ["EVERYONE", "role-a"]}
      ],
      "categories": [
        {"id": "cat-1", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel"]},
          {"type": "role", "targetId": "role-a", "allow": ["viewChannel"]}]}
      ],
      "rooms": [
        {"id": "room-plain"},
        {"id": "room-hidden", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel"]},
          {"type": "role", "targetId": "role-a", "allow": ["viewChannel"]},
          {"type": "member", "targetId": "tw_erin", "deny": ["viewChannel"]}]},
        {"id": "room-conflict", "overwrites": [
          {"type": "role", "targetId": "role-a", "deny": ["sendMessages"]},
          {"type": "role", "targetId": "role-b", "allow": ["sendMessages"]}]},
        {"id": "room-synced", "categoryId": "cat-1", "permissionsSynced": true, "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "allow": ["viewChannel"]}]},
        {"id": "room-synced-lost", "categoryId": "cat-gone", "permissionsSynced": true, "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "allow": ["pinMessages"]}]},
        {"id": "room-in-category", "categoryId": "cat-1", "permissionsSynced": false},
        {"id": "room-temp", "temporaryParentId": "room-hidden", "categoryId": "cat-1", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "allow": ["viewChannel"]}]},
        {"id": "room-temp-orphan", "temporaryParentId": "room-gone"},
        {"id": "room-temp-of-temp", "temporaryParentId": "room-temp"},
        {"id": "room-locked", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel", "sendMessages"]},
          {"type": "member", "targetId": "tw_carol", "deny": ["viewChannel"]},
          {"type": "member", "targetId": "tw_alice", "allow": ["administrator", "sendMessages"]}]},
        {"id": "room-everyone-tier", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "allow": ["pinMessages"]},
          {"type": "role", "targetId": "role-a", "deny": ["pinMessages"]}]},
        {"id": "room-odd-entries", "overwrites": [
          5, "deny", {"type": "role", "targetId": "EVERYONE", "deny": "viewChannel"},
          {"type": "member", "targetId": "tw_alice", "deny": [7, "connect"]}]}
      ]
    })");
    return doc;
}

// One row of a permission table. An empty channel asks about the whole community, where overwrites
// are not consulted; a set channel may name a room, a category or something that does not exist.
struct PermissionCase {
    const char* user;
    const char* permission;
    std::optional<const char*> channel;
    bool expected;
};

// Runs each row by both routes. The checks are EXPECT rather than ASSERT, so a failing row is
// reported with its user, permission and place and the remaining rows still run.
void expect_cases(const Json& doc, const std::vector<PermissionCase>& cases) {
    for (const auto& c : cases) {
        // The wrapped C string has to be turned into an optional string_view explicitly, because
        // both arms of the conditional must share a type.
        const auto channel = c.channel ? std::optional<std::string_view>(*c.channel) : std::nullopt;
        const std::string where = c.channel ? *c.channel : "(community)";
        EXPECT_EQ(has_permission(tw::StateRef(doc), c.user, c.permission, channel), c.expected)
            << c.user << " " << c.permission << " in " << where;

        // The resolved form answers the same.
        const auto member = resolve_member(tw::StateRef(doc), c.user);
        // Starts as a refusal, so a channel that does not resolve leaves it false. That is the
        // answer the rows for no-such-room, room-temp-orphan and similar channels expect, even for
        // the owner.
        bool resolved = false;
        if (!c.channel) {
            resolved = has_permission(member, c.permission);
        } else if (auto ch = resolve_channel(tw::StateRef(doc), *c.channel)) {
            resolved = has_permission(member, c.permission, *ch);
        }
        EXPECT_EQ(resolved, c.expected) << "resolved: " << c.user << " " << c.permission << " in " << where;
    }
}

// The room-locked rows for tw_alice show two limits at once. Her member entry allows
// administrator, yet she does not hold it, and it also allows sendMessages, yet the @everyone deny
// of viewChannel hides the room and takes that away too. tw_carol has a member deny of viewChannel
// in the same room and still gets in through role-admin. A temporary room whose parent is itself
// temporary, room-temp-of-temp, does not resolve.
TEST(EffectivePermissions, OwnerAndAdministrators) {
    expect_cases(community(), {
        // The owner holds any text, even outside the 13 names, without being a member.
        {"tw_owner", "madeUpPermission", "room-plain", true},
        {"tw_owner", "administrator", std::nullopt, true},
        {"tw_owner", "viewChannel", "room-locked", true},
        // ... but not past a channel that fails to resolve.
        {"tw_owner", "viewChannel", "no-such-room", false},
        {"tw_owner", "viewChannel", "room-synced-lost", false},
        {"tw_owner", "viewChannel", "room-temp-orphan", false},
        {"tw_owner", "viewChannel", "room-temp-of-temp", false},
        // Administrator beats every overwrite, "viewChannel" included.
        {"tw_carol", "viewChannel", "room-locked", true},
        {"tw_carol", "madeUpPermission", std::nullopt, true},
        {"tw_carol", "sendMessages", "room-temp", true},
        {"tw_carol", "viewChannel", "room-synced-lost", false},
        {"tw_carol", "viewChannel", "no-such-room", false},
        // An overwrite never grants administrator.
        {"tw_alice", "administrator", "room-locked", false},
        {"tw_alice", "sendMessages", "room-locked", false},
    });
}

// Tiers apply in the order @everyone, roles, member, and a later tier overrides an earlier one. In
// room-hidden, tw_dave is denied by @everyone and then allowed through role-a, ending with true;
// tw_erin takes the same two steps and is then denied by her member entry, ending with false. For
// tw_frank in room-everyone-tier, counting the @everyone allow a second time among his roles would
// let it beat the role-a deny, since an allow wins within the role tier, and turn the expected
// false into true.
TEST(EffectivePermissions, OverwriteTiers) {
    expect_cases(community(), {
        {"tw_alice", "viewChannel", "room-plain", true},
        {"tw_alice", "sendMessages", "room-plain", true},
        {"tw_alice", "manageRooms", "room-plain", false},
        // A role allow beats an @everyone deny; a member deny beats both.
        {"tw_alice", "viewChannel", "room-hidden", false},
        {"tw_dave", "viewChannel", "room-hidden", true},
        {"tw_erin", "viewChannel", "room-hidden", false},
        // Two roles disagree: the allow wins.
        {"tw_dave", "sendMessages", "room-conflict", true},
        {"tw_erin", "sendMessages", "room-conflict", false},
        // Without "viewChannel" nothing else counts in that channel, while the
        // same member holds it community-wide.
        {"tw_alice", "sendMessages", "room-hidden", false},
        {"tw_alice", "sendMessages", std::nullopt, true},
        // Overwrites play no part without a channel.
        {"tw_erin", "sendMessages", std::nullopt, true},
        // The @everyone entry is applied in its own tier only, even when the
        // member's "roleIds" lists the @everyone id.
        {"tw_frank", "pinMessages", "room-everyone-tier", false},
        {"tw_erin", "pinMessages", "room-everyone-tier", false},
        {"tw_alice", "pinMessages", "room-everyone-tier", true},
        // Non-object entries, non-array lists and non-text names are skipped.
        {"tw_alice", "viewChannel", "room-odd-entries", true},
        {"tw_alice", "connect", "room-odd-entries", false},
        {"tw_bob", "connect", "room-odd-entries", true},
        // Roles grant whatever texts they list.
        {"tw_dave", "customThing", std::nullopt, true},
        {"tw_alice", "customThing", std::nullopt, false},
        {"tw_bob", "kickMembers", std::nullopt, true},
        {"tw_bob", "manageRooms", "room-plain", true},
        {"tw_bob", "manageRooms", "room-hidden", false},
    });
}

TEST(EffectivePermissions, ChannelsCategoriesAndTemporaryRooms) {
    // The fixture makes the wrong list give a different answer. The own list of room-synced allows
    // viewChannel to everyone, so the false for tw_alice must come from cat-1. For tw_erin in
    // room-temp, both the room's own list and cat-1 would let her in, and the false comes from the
    // member deny in the parent, room-hidden. The own list of room-synced-lost allows pinMessages,
    // but its category is missing, so tw_dave is refused.
    expect_cases(community(), {
        // A synced room uses its category's overwrites, not its own.
        {"tw_alice", "viewChannel", "room-synced", false},
        {"tw_dave", "viewChannel", "room-synced", true},
        // An unsynced room in a category keeps its own.
        {"tw_alice", "viewChannel", "room-in-category", true},
        // A category is judged by its own overwrites.
        {"tw_alice", "viewChannel", "cat-1", false},
        {"tw_dave", "viewChannel", "cat-1", true},
        // A temporary room is judged by its parent; its own category and
        // overwrites play no part.
        {"tw_alice", "viewChannel", "room-temp", false},
        {"tw_dave", "viewChannel", "room-temp", true},
        {"tw_erin", "viewChannel", "room-temp", false},
        {"tw_dave", "viewChannel", "room-temp-orphan", false},
        {"tw_dave", "pinMessages", "room-synced-lost", false},
        // Unknown channels and users.
        {"tw_alice", "viewChannel", "no-such-room", false},
        {"tw_nobody", "viewChannel", "room-plain", false},
        {"tw_nobody", "viewChannel", std::nullopt, false},
    });
}

TEST(EffectivePermissions, DefaultsWithoutEveryoneRoleAndJsonValueComparisons) {
    // No role here has the id EVERYONE, so members fall back to the defaults viewChannel,
    // sendMessages and connect. The ids 7, "7" and 8.0 and the role with no id at all are there to
    // separate matching by JSON type and value from looser matching.
    const Json doc = parse(R"({
      "roles": [{"id": "role-x", "permissions": ["pinMessages"]}, {"id": 7, "permissions": ["manageRoles"]},
                {"id": "7", "permissions": ["banMembers"]}, {"id": 8.0, "permissions": ["manageEvents"]},
                {"permissions": ["deleteMessages"]}],
      "members": [{"id": "tw_a"}, {"id": "tw_b", "roleIds": ["role-x"]}, {"id": "tw_n", "roleIds": [7, 8]},
                  {"id": "tw_z", "roleIds": [null]}],
      "rooms": [{"id": "r", "overwrites": [{"type": "role", "targetId": 7, "deny": ["manageRoles"]},
                                           {"type": "role", "targetId": null, "deny": ["viewChannel"]}]}]
    })");
    // The room r has a deny aimed at role 7 and another aimed at null. tw_n therefore holds
    // manageRoles community-wide but loses it in r, and tw_z, whose role list is [null], loses
    // viewChannel there. tw_a has no roles, so neither entry touches that member. A comparison
    // treating 8 and 8.0 as equal would fail the manageEvents row.
    expect_cases(doc, {
        {"tw_a", "viewChannel", std::nullopt, true},
        {"tw_a", "sendMessages", std::nullopt, true},
        {"tw_a", "connect", std::nullopt, true},
        {"tw_a", "pinMessages", std::nullopt, false},
        {"tw_b", "pinMessages", std::nullopt, true},
        {"tw_b", "connect", std::nullopt, true},
        // Role ids are matched as JSON values: 7 is not "7", 8 is not 8.0,
        // and a role without an id matches a null role id.
        {"tw_n", "manageRoles", std::nullopt, true},
        {"tw_n", "banMembers", std::nullopt, false},
        {"tw_n", "manageEvents", std::nullopt, false},
        {"tw_n", "manageRoles", "r", false},
        {"tw_z", "deleteMessages", std::nullopt, true},
        {"tw_z", "viewChannel", "r", false},
        {"tw_a", "viewChannel", "r", true},
    });
}

TEST(EffectivePermissions, EmptyUserIdHoldsNothing) {
    // A member record without an id and a community without an owner must
    // not hand everything to an identity without an id.
    for (const char* owner : {"null", "\"\""}) {
        // The owner text is spliced in as raw JSON, so one pass has a null ownerId and the other a
        // quoted string. The EVERYONE role grants administrator on purpose: if the member without
        // an id were matched, the checks below would turn true.
        const Json doc = parse(std::string(R"({"ownerId": )") + owner + R"(,
          "roles": [{"id": "EVERYONE", "permissions": ["viewChannel", "administrator"]}],
          "members": [{"name": "no id"}], "rooms": [{"id": "r"}]})");
        EXPECT_FALSE(has_permission(tw::StateRef(doc), "", "viewChannel")) << owner;
        EXPECT_FALSE(has_permission(tw::StateRef(doc), "", "viewChannel", "r")) << owner;
        EXPECT_FALSE(has_permission(tw::StateRef(doc), "", Permission::administrator)) << owner;
        // Being taken for the owner would show up here as the largest 64-bit value instead of 0.
        EXPECT_EQ(highest_role_position(tw::StateRef(doc), ""), 0u) << owner;
    }
}

TEST(EffectivePermissions, PermissionEnumMatchesNames) {
    // ASSERT stops the test if the table has changed size. A new permission needs this count
    // raised along with its name and enumerator.
    ASSERT_EQ(kPermissionNames.size(), 13u);
    // The enumerators must count up from 0 in the same order as the name table. Inserting a name
    // in the middle without moving its enumerator to the same place breaks this loop.
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i)
        EXPECT_EQ(permission_from_name(kPermissionNames[i]), static_cast<Permission>(i));
    EXPECT_EQ(permission_name(Permission::view_channel), "viewChannel");
    // Name lookup is case-sensitive, and an unknown spelling gives an empty result rather than a
    // default permission.
    EXPECT_EQ(permission_from_name("ViewChannel"), std::nullopt);
    // The enum overloads are checked with and without a channel; tw_bob gets manageRooms from
    // role-mod, and tw_alice has no role that grants it.
    EXPECT_TRUE(has_permission(tw::StateRef(community()), "tw_bob", Permission::manage_rooms));
    EXPECT_FALSE(has_permission(tw::StateRef(community()), "tw_alice", Permission::manage_rooms, "room-plain"));
}

TEST(EffectivePermissions, PermissionSetHoldsAnyText) {
    // Known names and free texts go in through the same insert, and a known name inserted as text
    // must be found through its enumerator as well.
    PermissionSet set;
    set.insert("viewChannel");
    set.insert("custom");
    // Inserted twice but erased once below, after which it must be gone: duplicates collapse
    // instead of being counted.
    set.insert("custom");
    EXPECT_TRUE(set.contains(Permission::view_channel));
    EXPECT_TRUE(set.contains("custom"));
    set.erase("custom");
    set.erase("viewChannel");
    EXPECT_FALSE(set.contains("custom"));
    EXPECT_FALSE(set.contains("viewChannel"));
}

TEST(EffectiveOverwrites, GoverningList) {
    const Json& doc = community();
    const auto rooms = array_field(doc, "rooms");
    // The explicit reference return type matters. With a deduced type the lambda would return a
    // copy, and the lists compared below would no longer come from the shared document. An unknown
    // id throws, so a mistyped room name fails loudly.
    const auto room = [&](std::string_view id) -> const Json& {
        for (const Json& r : rooms)
            if (id_of(r) == id) return r;
        throw std::logic_error("fixture has no room " + std::string(id));
    };
    const Json& category = array_field(doc, "categories")[0];

    // The list stored in the room itself, whatever its sync flag or temporary parent says; it is
    // the yardstick for the results of effective below.
    const auto own = [&](std::string_view id) { return tw::JsonItems(array_field(room(id), "overwrites")); };
    const auto effective = [&](std::string_view id) { return effective_overwrites(tw::StateRef(doc), room(id)); };
    EXPECT_TRUE(same_view(effective("room-hidden"), own("room-hidden")));
    EXPECT_TRUE(same_view(effective("room-synced"), array_field(category, "overwrites")));
    // A synced room whose category is gone falls back to its own list.
    EXPECT_TRUE(same_view(effective("room-synced-lost"), own("room-synced-lost")));
    // The parent's list is expected here although room-temp has both a list and a category of its
    // own.
    EXPECT_TRUE(same_view(effective("room-temp"), own("room-hidden")));
    // Unlike a synced room without its category, a temporary room without its parent gets an empty
    // list.
    EXPECT_TRUE(effective_overwrites(tw::StateRef(doc), room("room-temp-orphan")).empty());
    EXPECT_TRUE(effective_overwrites(tw::StateRef(doc), room("room-plain")).empty());
    EXPECT_EQ(effective_overwrites(tw::StateRef(doc), category).size(), 2u);
    // A channel that is not an object has no overwrites. The temporary lives until the end of the
    // full expression, so asking for empty() on the result here is fine.
    EXPECT_TRUE(effective_overwrites(tw::StateRef(doc), Json(5)).empty());
    // With a null document the parent of room-temp cannot be found, so the result is empty even
    // though the room carries one overwrite of its own.
    const Json null_state;
    EXPECT_TRUE(effective_overwrites(tw::StateRef(null_state), room("room-temp")).empty());
}

TEST(EffectiveOverwrites, CursorYieldsOneTierInListOrder) {
    // Each object entry allows a different letter, so the collected string shows both which
    // entries came out and in what order. The number and the entry typed "Role" must not appear
    // under any tier.
    const Json list = parse(R"([
      5,
      {"type": "role", "targetId": "EVERYONE", "allow": ["a"]},
      {"type": "role", "targetId": "role-1", "allow": ["b"]},
      {"type": "member", "targetId": "tw_m", "allow": ["c"]},
      {"type": "role", "targetId": "role-2", "allow": ["d"]},
      {"type": "member", "targetId": "tw_other", "allow": ["e"]},
      {"type": "Role", "targetId": "role-1", "allow": ["f"]},
      {"type": "role", "targetId": "EVERYONE", "allow": ["g"]}
    ])");
    // Deliberately in a different order from the list, and naming EVERYONE, so that following this
    // order or letting @everyone into the role tier would change the result.
    const Json role_ids = parse(R"(["role-2", "role-1", "EVERYONE"])");
    const auto collect = [&](OverwriteTier tier) {
        // Every call builds a new cursor, because fetching entries advances it. The list and the
        // role ids are passed by reference from locals that outlive it.
        OverwriteCursor cursor{list.get_ref<const Json::array_t&>(), tier, role_ids.get_ref<const Json::array_t&>(),
                               "tw_m"};
        std::string allowed;
        // The cursor is drained until it returns a null pointer, which marks the end of the tier.
        while (const Json* entry = next_applicable_overwrite(cursor))
            allowed += array_field(*entry, "allow")[0].get<std::string>();
        return allowed;
    };
    EXPECT_EQ(collect(OverwriteTier::EveryoneTier), "ag");
    // Following the role ids would give "db"; list order gives "bd". The EVERYONE entries "a" and
    // "g" stay out although that id is among the member's roles.
    EXPECT_EQ(collect(OverwriteTier::RoleTier), "bd");
    EXPECT_EQ(collect(OverwriteTier::MemberTier), "c");
}

TEST(HighestRolePosition, Seniority) {
    const Json doc = parse(R"({
      "ownerId": "tw_owner",
      "roles": [{"id": "EVERYONE", "position": 40}, {"id": "r1", "position": 9}, {"id": "r2"},
                {"id": "r3", "position": -4}, {"id": "r4", "position": "12"}],
      "members": [{"id": "tw_third", "roleIds": ["r2"]}, {"id": "tw_none"}, {"id": "tw_all", "roleIds": ["r1", "r2"]},
                  {"id": "tw_everyone", "roleIds": ["EVERYONE"]}, {"id": "tw_odd", "roleIds": ["r3", "r4"]},
                  {"id": "tw_owner", "roleIds": []}]
    })");
    EXPECT_EQ(highest_role_position(tw::StateRef(doc), "tw_third"), 3u);  // no position: its 1-based place
    EXPECT_EQ(highest_role_position(tw::StateRef(doc), "tw_none"), 0u);
    // r1 counts as 9 and r2 as its place, 3; the larger one is the answer.
    EXPECT_EQ(highest_role_position(tw::StateRef(doc), "tw_all"), 9u);
    EXPECT_EQ(highest_role_position(tw::StateRef(doc), "tw_everyone"), 0u);  // @everyone counts for nobody
    // r3 and r4 fall back to their places in the list, 4 and 5, and the higher is taken.
    EXPECT_EQ(highest_role_position(tw::StateRef(doc), "tw_odd"), 5u);       // -4 and "12" are not positions
    EXPECT_EQ(highest_role_position(tw::StateRef(doc), "tw_stranger"), 0u);
    // The owner's role list is empty, so this value comes from ownership alone and no stored
    // position can exceed it.
    EXPECT_EQ(highest_role_position(tw::StateRef(doc), "tw_owner"), std::numeric_limits<std::uint64_t>::max());
}

TEST(StripCommunityFeatures, RemovesFeatureNamesEverywhere) {
    Json snapshot = parse(R"({
      "roles": [{"id": "EVERYONE",
                 "permissions": ["viewChannel", "useSoundboard", "sendMessages", "connect", "manageEvents"]}],
      "rooms": [{"overwrites": [{"allow": ["manageSoundboard", "viewChannel"], "deny": "useSoundboard"}],
                 "topic": "useSoundboard"}],
      "nested": {"deep": [{"permissions": ["useSoundboard", 5, "UseSoundboard"]}]},
      "allow": {"permissions": ["useSoundboard"]},
      "list": ["useSoundboard"]
    })");
    // Edits the snapshot in place, reaching lists at different depths of the document.
    strip_community_feature_permissions(snapshot);
    // Names are dropped from arrays found under "permissions" and "allow", and the order of what
    // remains is kept. The text under "deny", the "topic" and the plain "list" are left alone, as
    // are the number 5 and the differently cased "UseSoundboard". The top-level "allow" holds an
    // object rather than an array, and the list inside it is expected to stay as it was.
    EXPECT_EQ(snapshot, parse(R"({
      "roles": [{"id": "EVERYONE", "permissions": ["viewChannel", "sendMessages", "connect"]}],
      "rooms": [{"overwrites": [{"allow": ["viewChannel"], "deny": "useSoundboard"}], "topic": "useSoundboard"}],
      "nested": {"deep": [{"permissions": [5, "UseSoundboard"]}]},
      "allow": {"permissions": ["useSoundboard"]},
      "list": ["useSoundboard"]
    })"));

    Json deep = Json::array();
    Json* tip = &deep;
    // Builds 100000 nested arrays, deep enough that a walk recursing once per level could exhaust
    // the stack. Each array receives a single element before the pointer moves inward, so no later
    // append can invalidate it.
    for (int i = 0; i < 100000; ++i) tip = &tip->emplace_back(Json::array());
    *tip = Json{{"permissions", {"useSoundboard"}}};
    strip_community_feature_permissions(deep);
    // Reading through tip relies on the strip having changed the existing nodes instead of
    // rebuilding them. The emptied list stays under its key.
    EXPECT_EQ(*tip, parse(R"({"permissions": []})"));
}

}  // namespace
}  // namespace tw
