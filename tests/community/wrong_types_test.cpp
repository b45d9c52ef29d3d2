// Documents with a wrong type at any key must read as empty / 0 / false and
// never throw: every reader and every permission question is asked of a
// document in which one value at a time is replaced by each JSON type.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "activities/community_events.hpp"
#include "community/domain.hpp"
#include "community/role_commands.hpp"
#include "community/roles.hpp"
#include "fixture.hpp"
#include "support/commands.hpp"
#include "realtime/snapshot.hpp"

namespace tw {
namespace {

// Builds one sound community document, makes copies of it in which a single value is swapped for a
// value from a fixed list, and runs the readers, permission questions, role commands, snapshots
// and event listings on those copies. The paths to swap are gathered by walking the base document
// itself, so a key added to it is covered without further work. The first two tests ask only that
// nothing throws, since some swaps happen to be valid. The last test swaps chosen keys and checks
// the exact answers. Each swap starts from a fresh copy, so two wrong values never meet in one
// document.
Json base_document() {
    std::string text = R"({
      "id": "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "name": "Lodge", "ownerId": "tw_owner", "setupHash": null,
      "channelLayoutRevision": 2,
      "roles": [
        {"id": "EVERYONE", "name": "@everyone", "color": "#99aab5",
         "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0},
        {"id": "role-a", "name": "A", "permissions": ["manageRooms", "customThing"], "position": 2},
        {"id": "role-admin", "name": "Admin", "permissions": ["administrator"]}
      ],
      "members": [
        {"id": "tw_alice", "name": "Alice", "roleIds": []},
        {"id": "tw_dave", "name": "Dave", "roleIds": ["role-a"]},
        {"id": "tw_erin", "roleIds": ["role-admin", "role-a"]}
      ],
      "categories": [
        {"id": "cat-1", "name": "Talk", "position": 0, "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["viewChannel"]},
          {"type": "role", "targetId": "role-a", "allow": ["viewChannel"], "deny": []}]}
      ],
      "rooms": [
        {"id": "room-1", "name": "general", "type": "chat", "position": 1, "categoryId": "cat-1",
         "permissionsSynced": true},
        {"id": "room-2", "name": "lounge", "type": "call", "position": 0, "overwrites": [
          {"type": "member", "targetId": "tw_alice", "allow": ["manageRooms"], "deny": ["sendMessages"]}]},
        {"id": "room-3", "name": "temp", "type": "call", "temporaryParentId": "room-2", "temporaryCreatedAt": 5}
      ],
      "bans": [{"userId": "tw_banned", "name": "B", "reason": "spam", "actorId": "tw_owner",
                "createdAt": "2024-01-01T00:00:00.000Z"}],
      "access": {"passwordHash": "$argon2id$v=19$x", "revision": 1, "approved": {"tw_alice": true, "tw_dave": true}},
      "transfer": {"from": "tw_owner", "to": "tw_dave", "expires": 1},
      "scheduledEvents": [{"id": "ev-1", "roomId": "room-2", "public": true, "interestedIds": ["tw_alice"]}],
      "events": [], "audit": [{"action": "createRoom", "userId": "tw_owner", "at": "2024-01-01T00:00:00.000Z"}]
    })";
    // The raw string cannot splice in the constant, so a placeholder stands for the role id, both
    // in the role list and in the overwrite target. The search is case-sensitive, which leaves the
    // name "@everyone" alone. The loop ends only because the replacement does not itself contain
    // the placeholder; the 8 is the placeholder's length.
    for (std::size_t at; (at = text.find("EVERYONE")) != std::string::npos;) text.replace(at, 8, kEveryoneRoleId);
    return Json::parse(text);
}

const std::vector<Json>& wrong_values() {
    // The scalars include a negative number, a fraction and 2^64 - 1, which does not fit a signed
    // 64-bit integer. The filled array and object are there for readers that check the container's
    // type but then trust what is inside it: the array mixes types, and the object has an "id"
    // that is a number.
    static const std::vector<Json> values{
        nullptr, false, true, 0, -3, 1.5, 18446744073709551615ull, "", "text", Json::array(),
        Json::parse(R"([1, "x", null, [], true])"), Json::object(), Json::parse(R"({"id": 5, "0": "x"})"),
    };
    return values;
}

// Appends the pointer of a value before those of its children, so the root comes first and the
// whole document is swapped too. For {"a": [1]} the result is "", "/a", "/a/0". An empty list or
// object adds just its own path.
void collect_paths(const Json& value, const Json::json_pointer& at, std::vector<Json::json_pointer>& out) {
    out.push_back(at);
    if (value.is_object())
        for (const auto& [key, child] : value.items()) collect_paths(child, at / key, out);
    else if (value.is_array())
        for (std::size_t i = 0; i < value.size(); ++i) collect_paths(value[i], at / i, out);
}

// The base document gives these users different standings: the owner is not in the member list,
// tw_alice has no roles, tw_dave has role-a, tw_erin has the administrator role as well, and
// tw_banned is banned without being a member.
const std::vector<std::string_view> kUsers{"tw_owner", "tw_alice", "tw_dave", "tw_erin", "tw_banned", "tw_nobody", ""};
const std::vector<std::string_view> kPermissions{"viewChannel", "sendMessages", "manageRooms", "administrator",
                                                 "customThing"};
// No channel at all asks about the community as a whole. The ids cover a room synced to its
// category, a room with its own overwrites, a temporary room, a category and an id that matches
// nothing.
const std::vector<std::optional<std::string_view>> kChannels{
    std::nullopt, "room-1", "room-2", "room-3", "cat-1", "missing", ""};
// These are asked of each collected value whatever its kind, so a role is also asked for its
// "rooms". Absent keys are therefore exercised along with wrong ones.
const std::vector<std::string_view> kKeys{"id", "name", "ownerId", "rooms", "roles", "members", "categories",
                                          "bans", "access", "position", "overwrites", "permissions", "roleIds",
                                          "temporaryParentId", "categoryId", "passwordHash", "approved"};

// Reads everything the way the server does; returns a digest so that the
// calls cannot be optimised away.
std::size_t exercise(const Json& doc) {
    // Only the calls matter, not the sum: it is unsigned, so wrapping is well defined, and the
    // remainders merely keep single terms small.
    std::size_t digest = 0;
    for (auto user : kUsers) {
        digest += tw::fixture::has_access(doc, user);
        digest += highest_role_position(tw::StateRef(doc), user) % 7;
        digest += is_owner(doc, user);
        for (auto permission : kPermissions)
            for (const auto& channel : kChannels)
                digest += has_permission(tw::StateRef(doc), user, permission, channel);
    }

    // Holds pointers, so doc must stay alive and unchanged while they are used. An item need not
    // be an object: swapping /rooms/0 for 0 leaves a number in the list, and the readers below are
    // then called on that number.
    std::vector<const Json*> values{&doc};
    for (auto key : {"rooms", "categories", "roles", "members", "bans"})
        for (const Json& item : array_field(doc, key)) values.push_back(&item);
    values.push_back(&field(doc, "access"));
    for (const Json* value : values) {
        for (auto key : kKeys) {
            digest += str_field(*value, key).size() + array_field(*value, key).size();
            digest += field(*value, key).is_null();
            digest += unsigned_integer(field(*value, key)).value_or(1) % 3;
            digest += uuid_field(*value, key).has_value() + text_field(*value, key, 1, 40).has_value();
        }
        digest += id_of(*value).size() + id_value(*value).is_null() + overwrites_value(*value).size();
        digest += position_key(*value) % 5 + effective_overwrites(tw::StateRef(doc), *value).size();
        for (const Json& member : array_field(doc, "members"))
            for (auto tier : {OverwriteTier::EveryoneTier, OverwriteTier::RoleTier, OverwriteTier::MemberTier}) {
                // Pairs the value's overwrites with the role ids and id of each member, one tier
                // at a time. The cursor carries the progress between calls, and a null result ends
                // the walk.
                OverwriteCursor cursor{array_field(*value, "overwrites"), tier, array_field(member, "roleIds"),
                                       id_of(member)};
                while (next_applicable_overwrite(cursor) != nullptr) ++digest;
            }
    }

    for (auto key : {"rooms", "categories", "roles"}) {
        const auto list = array_field(doc, key);
        digest += max_position(list).value_or(3) % 11;
        digest += ordered_by_position(list, PositionOrder::descending).size();
        // Sorting works in place and doc is const, so the items are copied into an array of their
        // own first.
        Json::array_t copy(list.begin(), list.end());
        sort_by_position(copy, PositionOrder::ascending);
    }

    // Stripping changes its argument, and rooms_mut needs a document that may be modified, so both
    // work on copies and leave doc as the caller passed it.
    Json copy = doc;
    CommunityDocument held = CommunityDocument::from_json(copy);
    digest += rooms_mut(held).has_value();
    strip_community_feature_permissions(copy);
    return digest;
}

TEST(WrongTypes, NoReaderThrowsWhateverTypeSitsAtAnyKey) {
    const Json base = base_document();
    std::vector<Json::json_pointer> paths;
    collect_paths(base, Json::json_pointer(), paths);
    // Guards against a walk that stops early: with only a handful of paths the loops below would
    // pass while testing almost nothing.
    ASSERT_GT(paths.size(), 100u);

    std::size_t documents = 0;
    for (const auto& path : paths) {
        for (const Json& wrong : wrong_values()) {
            Json doc = base;
            // The path was taken from the same base, so this replaces an existing value. For the
            // root path it replaces the entire document.
            doc[path] = wrong;
            // A failure here does not end the test, so one run reports each offending path and
            // value.
            EXPECT_NO_THROW(exercise(doc)) << path.to_string() << " = " << wrong.dump();
            ++documents;
        }
    }
    EXPECT_EQ(documents, paths.size() * wrong_values().size());
}

// One command of each role command type, each of which succeeds on the base
// document for the owner.
std::vector<Json> role_commands() {
    std::vector<Json> commands;
    // updateRole appears twice, for an ordinary role and for the everyone role. In
    // setRoomPermissions the room is room-3, which has no overwrites of its own; the expected ones
    // are those of room-2, its temporaryParentId.
    for (const char* text : {
             R"({"type": "setRoles", "userId": "tw_dave", "roleIds": ["role-admin"]})",
             R"({"type": "createRole", "name": "new", "color": "#abcdef", "permissions": ["connect"]})",
             R"({"type": "updateRole", "roleId": "role-a", "name": "A2", "permissions": ["manageRooms"]})",
             R"({"type": "updateRole", "roleId": "EVERYONE", "name": "x", "permissions": []})",
             R"({"type": "deleteRole", "roleId": "role-a"})",
             R"({"type": "reorderRoles", "roleIds": ["role-admin", "role-a"]})",
             R"({"type": "setRoomPermissions", "roomId": "room-3", "expectedOverwrites": [
                 {"type": "member", "targetId": "tw_alice", "allow": ["manageRooms"], "deny": ["sendMessages"]}],
                 "overwrites": [{"type": "role", "targetId": "role-a", "allow": ["connect"], "deny": []}]})",
         }) {
        std::string command = text;
        for (std::size_t at; (at = command.find("EVERYONE")) != std::string::npos;)
            command.replace(at, 8, kEveryoneRoleId);
        commands.push_back(Json::parse(command));
    }
    return commands;
}

// The role commands, the snapshot and the event listings on a document (or
// with a command) that holds a wrong type somewhere: refusing is fine,
// throwing is not.
TEST(WrongTypes, CommandsAndSnapshotsNeverThrow) {
    const Json base = base_document();
    const std::vector<Json> commands = role_commands();
    // Shows that the commands are accepted on a sound document, so the later runs do not merely
    // repeat an early refusal. Each gets a fresh copy because commands can change it: after
    // deleteRole, the role-a named by reorderRoles would be gone.
    for (const Json& command : commands) {
        Json doc = base;
        ASSERT_TRUE(twtest::run_command(doc, "tw_owner", command)) << command.dump();
    }

    // Tries the owner, an administrator who is not the owner, and an empty actor. The outcome is
    // discarded, and each run has its own copy so that one command's changes cannot reach the
    // next.
    const auto run_all = [](const Json& doc, const Json& command, const std::string& what) {
        for (auto actor : {"tw_owner", "tw_erin", ""}) {
            Json copy = doc;
            EXPECT_NO_THROW((void)twtest::run_command(copy, actor, command)) << what << " " << command.dump();
        }
    };
    std::vector<Json::json_pointer> paths;
    collect_paths(base, Json::json_pointer(), paths);
    for (const auto& path : paths) {
        for (const Json& wrong : wrong_values()) {
            Json doc = base;
            doc[path] = wrong;
            const std::string what = path.to_string() + " = " + wrong.dump();
            for (const Json& command : commands) run_all(doc, command, what);
            // The index is built from the same damaged document as the snapshots that use it.
            // Commas in this block must stay inside parentheses, or the preprocessor would split
            // the block into several macro arguments.
            EXPECT_NO_THROW({
                const CommunityDocument document = CommunityDocument::from_json(doc);
                const EventIndex index = build_event_index(document);
                for (auto viewer : {"tw_owner", "tw_alice", ""})
                    for (bool permissions_v2 : {true, false})
                        (void)community_snapshot(document, index, viewer, permissions_v2, OnlineUsers{"tw_alice"});
                (void)visible_scheduled_events(tw::StateRef(doc), std::nullopt);
                (void)visible_scheduled_events(tw::StateRef(doc), std::optional<std::string_view>("tw_alice"));
            }) << what;
        }
    }
    // The reverse case: the document is sound and the command is damaged, including the command as
    // a whole, since the root path is among those collected.
    for (const Json& command : commands) {
        std::vector<Json::json_pointer> command_paths;
        collect_paths(command, Json::json_pointer(), command_paths);
        for (const auto& path : command_paths)
            for (const Json& wrong : wrong_values()) {
                Json changed = command;
                changed[path] = wrong;
                run_all(base, changed, "command " + path.to_string() + " = " + wrong.dump());
            }
    }
}

TEST(WrongTypes, ReadAsEmptyZeroOrFalse) {
    const Json base = base_document();
    // These answers on the untouched document are the reference: where one differs below, the
    // swapped value is the cause. tw_dave's 2 is the position of role-a, his only role.
    ASSERT_TRUE(has_permission(tw::StateRef(base), "tw_dave", "manageRooms", "room-1"));
    ASSERT_TRUE(has_permission(tw::StateRef(base), "tw_owner", "viewChannel", "room-3"));
    ASSERT_FALSE(tw::fixture::has_access(base, "tw_banned"));
    ASSERT_FALSE(tw::fixture::has_access(base, "tw_nobody"));
    ASSERT_EQ(highest_role_position(tw::StateRef(base), "tw_dave"), 2u);

    for (const Json& wrong : wrong_values()) {
        // Returns a changed copy and leaves base alone. The pointers are written by hand and use
        // list indexes, so they depend on the order in the base document: /members/1 is tw_dave. A
        // pointer to a missing key would add that key rather than fail.
        const auto with = [&](const char* pointer) {
            Json doc = base;
            doc[Json::json_pointer(pointer)] = wrong;
            return doc;
        };
        // None of the wrong values is a list of objects or a non-empty text.
        const std::string what = " = " + wrong.dump();

        // No member list: nobody but the owner holds anything.
        {
            const Json doc = with("/members");
            EXPECT_FALSE(has_permission(tw::StateRef(doc), "tw_dave", "viewChannel")) << "members" << what;
            // Ownership comes from ownerId, which is intact here, so it does not depend on the
            // member list.
            EXPECT_TRUE(has_permission(tw::StateRef(doc), "tw_owner", "viewChannel", "room-2")) << "members" << what;
            EXPECT_EQ(highest_role_position(tw::StateRef(doc), "tw_dave"), 0u) << "members" << what;
        }
        // No room list: every room question is false, the owner's included.
        {
            const Json doc = with("/rooms");
            EXPECT_FALSE(has_permission(tw::StateRef(doc), "tw_owner", "viewChannel", "room-1")) << "rooms" << what;
            // The category list is untouched, so its id can still be found.
            EXPECT_TRUE(has_permission(tw::StateRef(doc), "tw_owner", "viewChannel", "cat-1")) << "rooms" << what;
        }
        // No role list: a member holds the @everyone defaults only.
        {
            const Json doc = with("/roles");
            // The everyone role went with the list, so this permission cannot have come from the
            // document.
            EXPECT_TRUE(has_permission(tw::StateRef(doc), "tw_dave", "sendMessages")) << "roles" << what;
            EXPECT_FALSE(has_permission(tw::StateRef(doc), "tw_dave", "manageRooms")) << "roles" << what;
            EXPECT_FALSE(has_permission(tw::StateRef(doc), "tw_erin", "administrator")) << "roles" << what;
        }
        // A role id list that is not a list of ids grants no roles.
        {
            // The mixed array does contain one text, "x", but no role has that id.
            const Json doc = with("/members/1/roleIds");
            EXPECT_FALSE(has_permission(tw::StateRef(doc), "tw_dave", "manageRooms")) << "roleIds" << what;
            EXPECT_TRUE(has_permission(tw::StateRef(doc), "tw_dave", "sendMessages")) << "roleIds" << what;
        }
        // An owner id that is not text: there is no owner.
        if (wrong != "text") {
            // Plain text is skipped because it is a valid owner id. The approvals name only
            // tw_alice and tw_dave, so without ownership nothing lets tw_owner past the password.
            const Json doc = with("/ownerId");
            EXPECT_FALSE(has_permission(tw::StateRef(doc), "tw_owner", "viewChannel")) << "ownerId" << what;
            EXPECT_FALSE(has_permission(tw::StateRef(doc), "", "viewChannel")) << "ownerId" << what;
            EXPECT_FALSE(tw::fixture::has_access(doc, "tw_owner")) << "ownerId" << what;
        }
        // A ban list that is not a list of bans bans nobody.
        {
            Json doc = with("/bans");
            // With the password gone too, the ban list alone decides; otherwise tw_banned, who is
            // not approved, would be refused for lack of the password.
            doc.erase("access");
            EXPECT_TRUE(tw::fixture::has_access(doc, "tw_banned")) << "bans" << what;
        }
        // No access object, or one without a password text: no password.
        EXPECT_TRUE(tw::fixture::has_access(with("/access"), "tw_nobody")) << "access" << what;
        // Approvals that are not an object of booleans approve nobody.
        EXPECT_FALSE(tw::fixture::has_access(with("/access/approved"), "tw_alice")) << "approved" << what;
        // A true here is the valid approval that the base document already holds.
        if (wrong != true) {
            EXPECT_FALSE(tw::fixture::has_access(with("/access/approved/tw_alice"), "tw_alice")) << "approval" << what;
        }
        // Any non-empty text counts as a password being set, so "text" would rightly keep
        // tw_nobody out.
        if (wrong != "text") {
            EXPECT_TRUE(tw::fixture::has_access(with("/access/passwordHash"), "tw_nobody")) << "passwordHash" << what;
        }
        // Overwrites that are not a list of overwrites change nothing.
        {
            const Json doc = with("/categories/0/overwrites");
            // tw_alice has no roles, so in the base she falls under cat-1's deny of viewChannel
            // for the everyone role, and the allow for role-a does not help her. With the
            // overwrites unreadable, the everyone role's own viewChannel stands.
            EXPECT_TRUE(has_permission(tw::StateRef(doc), "tw_alice", "viewChannel", "room-1")) << "overwrites" << what;
        }
        // A position that is not a non-negative integer counts 0.
        if (!unsigned_integer(wrong)) {
            // The first room's position is 1 in the base, so a 0 cannot be a leftover. Values such
            // as -3 and 1.5 get here, while 0 and 2^64 - 1 are proper positions and are skipped.
            EXPECT_EQ(position_key(with("/rooms/0/position").at("rooms").at(0)), 0u) << "position" << what;
        }
    }
}

}  // namespace
}  // namespace tw
