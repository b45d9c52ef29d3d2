/*
 * Tests the role commands and the three checks beneath them, for overwrites, for permission grants
 * and for role rank. The checks are called directly on a document, while whole commands go through
 * twtest::run_command. Tables give the exact refusal text, and where a case breaks several rules
 * at once, that text shows which rule is applied first. expect_refusals also demands that a
 * refused command leaves the document alone, and run returns the changed document for the tests of
 * successful commands.
 */
#include "community/role_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "community/roles.hpp"

#include "fixture.hpp"
#include "support/commands.hpp"

namespace tw {
namespace {

using fixture::parse;

// Roles most senior first: top (5), manager (4), mid (3), low (2). The
// manager holds "manageRoles" but not "pinMessages" or "administrator".
Json community() {
    // Tests reach into this document by index, so the order of entries matters: roles[0] is
    // EVERYONE and roles[3] r-mid, members[1] is tw_plain and members[2] tw_target, rooms[0] is
    // room-1 and rooms[3] room-temp. New entries belong at the end of a list, and a new role also
    // changes the counts and the full role lists that the create and reorder tests use.
    return parse(R"({
      "ownerId": "tw_owner",
      "roles": [
        {"id": "EVERYONE", "name": "@everyone", "color": "#99aab5",
         "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0},
        {"id": "r-top", "name": "top", "permissions": ["administrator"], "position": 5},
        {"id": "r-manager", "name": "manager", "permissions": ["manageRoles", "deleteMessages"], "position": 4},
        {"id": "r-mid", "name": "mid", "permissions": ["pinMessages"], "position": 3},
        {"id": "r-low", "name": "low", "permissions": ["deleteMessages"], "position": 2}
      ],
      "members": [
        {"id": "tw_manager", "roleIds": ["r-manager"]},
        {"id": "tw_plain"},
        {"id": "tw_target", "roleIds": ["r-low", "r-top"]},
        {"id": "tw_admin", "roleIds": ["r-top"]}
      ],
      "categories": [
        {"id": "cat-1", "overwrites": [{"type": "role", "targetId": "r-low", "allow": [], "deny": ["connect"]}]}
      ],
      "rooms": [
        {"id": "room-1", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["sendMessages"]},
          {"type": "role", "targetId": "r-low", "allow": ["pinMessages"], "deny": []},
          {"type": "member", "targetId": "tw_plain", "allow": [], "deny": ["connect"]}]},
        {"id": "room-synced", "categoryId": "cat-1", "permissionsSynced": true},
        {"id": "room-hidden", "overwrites": [
          {"type": "member", "targetId": "tw_manager", "allow": [], "deny": ["viewChannel"]}]},
        {"id": "room-temp", "temporaryParentId": "room-1", "overwrites": []}
      ]
    })");
}

// Success reads as the empty string, which is why the tables write "" for a case that must pass.
std::string error_of(const Result<void>& result) { return result ? "" : result.error().message; }
// Serves results that carry a value, such as the index from check_role_below_actor. The value is
// dropped, and only the message counts.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? "" : result.error().message;
}

// One id more than the 20 that SetRolesChecksOnlyWhatChanges shows to be accepted. The ids all
// name a real role, so the list is wrong only by its length.
Json twenty_one_ids() {
    Json ids = Json::array();
    for (int i = 0; i < 21; ++i) ids.push_back("r-low");
    return ids;
}

// ---- Permission overrides and grant checks ------------------------------------

struct OverwriteCase {
    const char* name;
    const char* actor;
    // The list in force before the change, as JSON text. The change check works on the difference
    // between this and new_list.
    const char* old_list;
    const char* new_list;
    const char* expected;  // "" for success
};

// Entries are judged one after the other, each completely, before the actor's own permissions
// matter. Within an entry the type and a repeated target come first, then whether the target
// exists, then the names, then a name that stands in both lists.
TEST(ValidateOverwrites, ShapeTargetsAndChangesInOrder) {
    const Json doc = community();
    // Some cases pass one rule to show another. The id r-low used once as role and once as member
    // gets past the duplicate rule, because a target is type and id together, and then fails since
    // no member has that id. An unknown role with a forbidden name reports the role. A conflict in
    // the first entry is reported although the second has a wrong type.
    const std::vector<OverwriteCase> cases = {
        {"everyone entry with both lists", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "EVERYONE", "allow": ["viewChannel"], "deny": []}])", ""},
        {"deny key missing", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "EVERYONE", "allow": ["viewChannel"]}])", "Invalid override permissions"},
        {"type in other letter case", "tw_owner", "[]",
         R"([{"type": "Role", "targetId": "r-low", "allow": [], "deny": []}])", "Invalid channel override target"},
        {"type missing", "tw_owner", "[]", R"([{"targetId": "r-low", "allow": [], "deny": []}])",
         "Invalid channel override target"},
        {"two entries for one member", "tw_owner", "[]",
         R"([{"type": "member", "targetId": "tw_plain", "allow": [], "deny": []},
             {"type": "member", "targetId": "tw_plain", "allow": [], "deny": ["connect"]}])",
         "Invalid channel override target"},
        {"same id as role and member is two targets", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "r-low", "allow": [], "deny": []},
             {"type": "member", "targetId": "r-low", "allow": [], "deny": []}])",
         "Unknown override target"},
        {"member that is no member", "tw_owner", "[]",
         R"([{"type": "member", "targetId": "tw_stranger", "allow": [], "deny": []}])", "Unknown override target"},
        {"target checked before names", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "r-gone", "allow": ["kickMembers"], "deny": []}])",
         "Unknown override target"},
        {"community-wide name", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "r-low", "allow": ["kickMembers"], "deny": []}])",
         "Invalid override permissions"},
        {"administrator in deny", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "r-low", "allow": [], "deny": ["administrator"]}])",
         "Invalid override permissions"},
        {"nine names", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "r-low", "allow": ["manageEvents", "manageSoundboard", "useSoundboard",
             "viewChannel", "sendMessages", "connect", "manageRooms", "manageRoles", "pinMessages"], "deny": []}])",
         "Invalid override permissions"},
        {"a name twice in one list", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "r-low", "allow": ["connect", "connect"], "deny": []}])", ""},
        {"name in both lists", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "r-low", "allow": ["sendMessages"], "deny": ["sendMessages"]}])",
         "Conflicting override permissions"},
        {"the first bad entry decides", "tw_owner", "[]",
         R"([{"type": "role", "targetId": "r-low", "allow": ["sendMessages"], "deny": ["sendMessages"]},
             {"type": "nobody", "targetId": "r-low", "allow": [], "deny": []}])",
         "Conflicting override permissions"},
        // The change check: only names that change need the actor's own.
        {"unchanged list, actor holds nothing", "tw_stranger",
         R"([{"type": "role", "targetId": "r-low", "allow": ["pinMessages"], "deny": ["connect"]}])",
         R"([{"type": "role", "targetId": "r-low", "allow": ["pinMessages"], "deny": ["connect"]}])", ""},
        {"removing a deny needs the name", "tw_manager",
         R"([{"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["sendMessages"]}])", "[]",
         "You can only change permissions you have"},
        {"removing a deny of a held name", "tw_manager",
         R"([{"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["connect"]}])", "[]", ""},
        {"moving a name from deny to allow", "tw_manager",
         R"([{"type": "role", "targetId": "r-low", "allow": [], "deny": ["pinMessages"]}])",
         R"([{"type": "role", "targetId": "r-low", "allow": ["pinMessages"], "deny": []}])",
         "You can only change permissions you have"},
        {"adding an entry with a held name", "tw_manager", "[]",
         R"([{"type": "member", "targetId": "tw_plain", "allow": ["deleteMessages"], "deny": []}])", ""},
        {"old names outside the 13 are not checked", "tw_manager",
         R"([{"type": "role", "targetId": "r-low", "allow": ["madeUp"], "deny": []}])", "[]", ""},
        {"administrator passes every change", "tw_admin",
         R"([{"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["sendMessages"]}])", "[]", ""},
    };
    for (const auto& c : cases) {
        const Json old_list = parse(c.old_list);
        const Json new_list = parse(c.new_list);
        // The actor's permissions are taken in room-1, not community-wide. The manager has
        // sendMessages from EVERYONE, but room-1 denies it to EVERYONE, so lifting such a deny is
        // refused. Its connect is untouched there, as the only connect deny in room-1 is for
        // tw_plain, so lifting a connect deny passes. The administrator isn't bound by the room's
        // denies.
        const auto result = validate_overwrites(tw::StateRef(doc), c.actor, std::string_view("room-1"),
                                                old_list.get<Json::array_t>(), new_list.get<Json::array_t>());
        EXPECT_EQ(error_of(result), c.expected) << c.name;
    }
}

TEST(ValidateOverwrites, LengthBoundComesFirst) {
    Json doc = community();
    // Each entry needs a member of its own, because a repeated target would be refused before the
    // length limit could be shown to allow 200.
    Json full = Json::array();
    for (int i = 0; i < 200; ++i) {
        const std::string id = "tw_m" + std::to_string(i);
        // The target must exist in the document, or the entry would fail as unknown.
        doc["members"].push_back({{"id", id}});
        full.push_back({{"type", "member"}, {"targetId", id}, {"allow", Json::array()}, {"deny", Json::array()}});
    }
    const auto items = full.get<Json::array_t>();
    // Empty allow and deny lists change no permission, so tw_plain passes here without holding
    // manageRoles. That permission isn't this function's concern; the command asks for it.
    EXPECT_EQ(error_of(validate_overwrites(tw::StateRef(doc), "tw_plain", "room-1", {}, items)), "");

    // Parentheses matter: they make 201 copies of the number 5, while braces would make a list of
    // two values. Each copy is malformed, so the message about the count shows that the length is
    // checked before any entry.
    const Json::array_t malformed(201, Json(5));
    EXPECT_EQ(error_of(validate_overwrites(tw::StateRef(doc), "tw_owner", "room-1", {}, malformed)),
              "Too many permission overrides");
}

TEST(ValidateOverwrites, ChannelThatDoesNotResolveRefusesEveryChange) {
    const Json doc = community();
    const Json entry = parse(R"([{"type": "role", "targetId": "r-low", "allow": ["connect"], "deny": []}])");
    // Even the owner holds nothing in a channel that is gone.
    EXPECT_EQ(
        error_of(validate_overwrites(tw::StateRef(doc), "tw_owner", "no-such-room", {}, entry.get<Json::array_t>())),
        "You can only change permissions you have");
    // Without a channel the community-wide permissions count, and there the owner holds
    // everything, so the same entry passes.
    EXPECT_EQ(
        error_of(validate_overwrites(tw::StateRef(doc), "tw_owner", std::nullopt, {}, entry.get<Json::array_t>())), "");
}

TEST(CheckPermissionGrant, NamesThenGrants) {
    const Json doc = community();
    struct Case {
        const char* name;
        // Decides only the grant step. The names must be valid whoever asks, the owner included.
        const char* actor;
        const char* new_list;
        // The permissions that the role has already. Names in this list may stay without the actor
        // holding them.
        const char* previous;
        const char* expected;
    };
    // The limit counts entries, not different names: 14 times "connect" fails even for the owner,
    // although a repeated name is otherwise fine. In the second case tw_plain lacks administrator,
    // which alone would give the grant message, but the wrong letter case of "ManageRoles" is
    // found first. Removing names is free, so an actor can strip a role of permissions that it
    // doesn't hold itself.
    const std::vector<Case> cases = {
        {"fourteen entries, none granted", "tw_owner",
         R"(["connect", "connect", "connect", "connect", "connect", "connect", "connect", "connect", "connect",
             "connect", "connect", "connect", "connect", "connect"])", "[]", "Invalid permissions"},
        {"names checked before grants", "tw_plain", R"(["administrator", "ManageRoles"])", "[]",
         "Invalid permissions"},
        {"not a text", "tw_owner", R"([7])", "[]", "Invalid permissions"},
        {"repeated names pass", "tw_manager", R"(["deleteMessages", "deleteMessages"])", "[]", ""},
        {"adding a name the actor lacks", "tw_manager", R"(["deleteMessages", "administrator"])", "[]",
         "You can only grant permissions you have"},
        {"keeping a name the actor lacks", "tw_manager", R"(["administrator"])", R"(["administrator"])", ""},
        {"dropping names needs nothing", "tw_manager", "[]", R"(["administrator", "banMembers"])", ""},
        {"the owner grants anything", "tw_owner", R"(["administrator", "banMembers"])", "[]", ""},
        {"an administrator too", "tw_admin", R"(["banMembers"])", "[]", ""},
    };
    for (const auto& c : cases) {
        const Json new_list = parse(c.new_list);
        const Json previous = parse(c.previous);
        EXPECT_EQ(error_of(check_permission_grant(tw::StateRef(doc), c.actor, new_list.get<Json::array_t>(),
                                                  previous.get<Json::array_t>())),
                  c.expected)
            << c.name;
    }
}

TEST(CheckRoleBelowActor, Hierarchy) {
    // Positions and array places differ on purpose here: r-five is at index 1 and r-four at index
    // 2, so a returned position can't pass for an index. tw_owner isn't among the members, so its
    // rights come from ownerId alone.
    const Json doc = parse(R"({
      "ownerId": "tw_owner",
      "roles": [{"id": "EVERYONE", "position": 0}, {"id": "r-five", "position": 5}, {"id": "r-four", "position": 4},
                {"id": "r-third"}],
      "members": [{"id": "tw_five", "roleIds": ["r-five"]}, {"id": "tw_none"},
                  {"id": "tw_third", "roleIds": ["r-third"]}]
    })");
    struct Case {
        const char* actor;
        const char* role;
        // Place of the role in the roles array, which the check returns on success.
        std::optional<std::size_t> index;  // none: refused
    };
    // The role must stand strictly below the actor's highest one. tw_five at 5 reaches r-four at 4
    // but not its own role, and tw_none, who holds no role, can't even manage EVERYONE at 0. The
    // owner passes at any rank.
    const std::vector<Case> cases = {
        {"tw_owner", kEveryoneRoleId.data(), 0},
        {"tw_owner", "r-five", 1},
        {"tw_five", "r-four", 2},
        {"tw_five", "r-five", std::nullopt},
        {"tw_five", kEveryoneRoleId.data(), 0},
        {"tw_none", kEveryoneRoleId.data(), std::nullopt},
        {"tw_none", "r-four", std::nullopt},
        // A role without position counts its place: the fourth stands at 4.
        {"tw_third", "r-four", std::nullopt},
        {"tw_five", "r-third", 3},
        {"", "r-four", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = check_role_below_actor(tw::StateRef(doc), c.actor, c.role);
        if (c.index) {
            // A refusal turns into 99, which is no index in this list of four roles, and so shows
            // up as a plain mismatch.
            EXPECT_EQ(result.value_or(99), *c.index) << c.actor << " " << c.role;
        } else {
            EXPECT_EQ(error_of(result), "You can only manage roles below your highest role")
                << c.actor << " " << c.role;
        }
    }
    // Rank doesn't hold the owner back, but the role still has to exist.
    EXPECT_EQ(error_of(check_role_below_actor(tw::StateRef(doc), "tw_owner", "r-gone")), "Unknown role");

    // Nobody owns a community whose owner is unset, not even the empty id.
    Json unclaimed = doc;
    unclaimed["ownerId"] = nullptr;
    // An empty actor must not match an unset owner. Otherwise a caller without an id would pass
    // the rank check for each role.
    EXPECT_EQ(error_of(check_role_below_actor(tw::StateRef(unclaimed), "", "r-four")),
              "You can only manage roles below your highest role");
}

// ---- Role commands: refusals --------------------------------------------------

struct CommandCase {
    const char* name;
    const char* actor;
    // Kept as a bare pointer. Where a case builds its text with c_str() on a temporary string,
    // that string lives only until the end of the expect_refusals call, so such a list must stand
    // inside the call and not in a variable.
    const char* command;
    const char* expected;
};

// Every refusal leaves the document exactly as it was.
void expect_refusals(const Json& doc, const std::vector<CommandCase>& cases) {
    for (const auto& c : cases) {
        // A fresh copy for each case keeps a command that goes through by mistake from changing
        // the starting point of the next.
        Json copy = doc;
        const Json command = parse(c.command);
        EXPECT_EQ(error_of(twtest::run_command(copy, c.actor, command)), c.expected) << c.name;
        // A message alone isn't enough: a command that changes something first and refuses
        // afterwards would pass the line above and fail here.
        EXPECT_TRUE(json_strict_equal(copy, doc)) << c.name << ": document changed";
    }
}

// The permission is settled before the fields are read, as the createRole without any field shows.
// setRoomPermissions asks for manageRoles in the room itself. The manager loses it in room-hidden,
// where a member entry denies viewChannel, and the owner has nothing in a room that doesn't exist.
// A category id does resolve as a channel, so cat-1 gets past the permission and is refused only
// because it is no room.
TEST(RoleCommands, PermissionComesBeforeEverything) {
    expect_refusals(community(), {
        // A type no row lists never reaches the role commands.
        {"no permission, unknown type", "tw_plain", R"({"type": "bogus"})", "Unsupported command"},
        {"no permission, malformed", "tw_plain", R"({"type": "createRole"})", "Manage roles permission required"},
        {"not an object", "tw_plain", R"(7)", "Unsupported command"},
        {"unknown type", "tw_manager", R"({"type": "bogus"})", "Unsupported command"},
        {"room that names nothing, owner", "tw_owner",
         R"({"type": "setRoomPermissions", "roomId": "nope", "overwrites": []})", "Manage roles permission required"},
        {"room the actor cannot see", "tw_manager",
         R"({"type": "setRoomPermissions", "roomId": "room-hidden", "overwrites": []})",
         "Manage roles permission required"},
        {"category id", "tw_owner", R"({"type": "setRoomPermissions", "roomId": "cat-1", "overwrites": []})",
         "Channel no longer exists"},
    });
}

TEST(RoleCommands, SetRolesRefusals) {
    Json doc = community();
    // At position 1 this role is well below the manager, but it carries pinMessages, which the
    // manager lacks. Rank therefore passes, and the grant check is what refuses it.
    doc["roles"].push_back({{"id", "r-rich"}, {"permissions", {"pinMessages"}}, {"position", 1}});
    // The case on removals before additions sends only r-mid for tw_target, who has r-low and
    // r-top. Adding r-mid would fail with the grant message, since it carries pinMessages, so the
    // rank message proves that losing r-top was judged first. Likewise, 21 ids for a member who
    // doesn't exist report the list and not the member.
    expect_refusals(doc, {
        {"no list", "tw_manager", R"({"type": "setRoles", "userId": "tw_plain"})", "Invalid role assignment"},
        {"21 ids, before the member", "tw_owner",
         (R"({"type": "setRoles", "userId": "tw_gone", "roleIds": )" + twenty_one_ids().dump() + "}").c_str(),
         "Invalid role assignment"},
        {"unknown member", "tw_manager", R"({"type": "setRoles", "userId": "tw_gone", "roleIds": []})",
         "Member not found"},
        {"the @everyone id", "tw_owner", R"({"type": "setRoles", "userId": "tw_plain", "roleIds": ["EVERYONE"]})",
         "Invalid role assignment"},
        {"no such role", "tw_owner", R"({"type": "setRoles", "userId": "tw_plain", "roleIds": ["r-gone"]})",
         "Invalid role assignment"},
        {"removing a role above the actor", "tw_manager",
         R"({"type": "setRoles", "userId": "tw_target", "roleIds": ["r-low"]})",
         "You can only manage roles below your highest role"},
        {"adding the actor's own rank", "tw_manager",
         R"({"type": "setRoles", "userId": "tw_plain", "roleIds": ["r-manager"]})",
         "You can only manage roles below your highest role"},
        {"removals are checked before additions", "tw_manager",
         R"({"type": "setRoles", "userId": "tw_target", "roleIds": ["r-mid"]})",
         "You can only manage roles below your highest role"},
        {"adding a role with a permission the actor lacks", "tw_manager",
         R"({"type": "setRoles", "userId": "tw_plain", "roleIds": ["r-low", "r-rich"]})",
         "You can only grant permissions you have"},
    });
}

TEST(RoleCommands, CreateAndUpdateRefusals) {
    Json full = community();
    // The five roles of community() and these 46 make 51, with @everyone counted.
    for (int i = 0; i < 46; ++i) full["roles"].push_back({{"id", "extra-" + std::to_string(i)}, {"position", 1}});
    // Ends the test here if community() gains or loses a role, as the next case rests on this
    // count.
    ASSERT_EQ(full["roles"].size(), 51u);
    // The owner sends the command, so rank can't be the reason and the number of roles must be.
    expect_refusals(full, {{"51 roles", "tw_owner", R"({"type": "createRole", "name": "x", "permissions": []})",
                            "Role limit or hierarchy prevents creation"}});

    Json everyone_manages = community();
    // Gives tw_plain manageRoles through EVERYONE. The command then gets past the permission check
    // and fails on rank: without a listed role, tw_plain has no place above the bottom under which
    // a new role could go.
    everyone_manages["roles"][0]["permissions"].push_back("manageRoles");
    expect_refusals(everyone_manages, {{"only @everyone", "tw_plain",
                                        R"({"type": "createRole", "name": "x", "permissions": []})",
                                        "Role limit or hierarchy prevents creation"}});

    // The name is checked first, then that the permissions are a list, then the color, as the
    // cases with two faults show. The long name has 26 letters and 7 digits, which makes 33.
    // "1234567" is as long as a proper color, so only its missing hash is at fault. For updateRole
    // the name comes before the lookup of the role, and rank and grants are checked after it.
    expect_refusals(community(), {
        {"spaces only", "tw_manager", R"({"type": "createRole", "name": "   ", "permissions": [], "color": 5})",
         "Invalid role name"},
        {"33 characters", "tw_manager", R"({"type": "createRole", "name": "abcdefghijklmnopqrstuvwxyz0123456"})",
         "Invalid role name"},
        {"name before color", "tw_manager", R"({"type": "createRole", "name": "", "color": "red"})",
         "Invalid role name"},
        {"permissions not a list", "tw_manager", R"({"type": "createRole", "name": "x", "color": "red"})",
         "Invalid permissions"},
        {"five digits", "tw_manager", R"({"type": "createRole", "name": "x", "permissions": [], "color": "#12345"})",
         "Invalid color"},
        {"no hash", "tw_manager", R"({"type": "createRole", "name": "x", "permissions": [], "color": "1234567"})",
         "Invalid color"},
        {"letter beyond f", "tw_manager",
         R"({"type": "createRole", "name": "x", "permissions": [], "color": "#12345g"})", "Invalid color"},
        {"granting what the actor lacks", "tw_manager",
         R"({"type": "createRole", "name": "x", "permissions": ["pinMessages"]})",
         "You can only grant permissions you have"},
        {"update: name before role", "tw_manager", R"({"type": "updateRole", "roleId": "r-gone", "name": " "})",
         "Invalid role name"},
        {"update: unknown role", "tw_manager",
         R"({"type": "updateRole", "roleId": "r-gone", "name": "x", "permissions": []})", "Unknown role"},
        {"update: role above", "tw_manager",
         R"({"type": "updateRole", "roleId": "r-top", "name": "x", "permissions": []})",
         "You can only manage roles below your highest role"},
        {"update: adding a name", "tw_manager",
         R"({"type": "updateRole", "roleId": "r-low", "name": "x", "permissions": ["deleteMessages", "pinMessages"]})",
         "You can only grant permissions you have"},
    });
}

TEST(RoleCommands, DeleteAndReorderRefusals) {
    // A new order must name each role except @everyone exactly once. r-mid listed twice gives the
    // right length of four and still fails. For the manager, the places from the top down to its
    // own are fixed: r-top must stay first and r-manager second. The last case moves r-mid, which
    // is below the manager, but into second place, and that pushes r-manager down.
    expect_refusals(community(), {
        {"delete @everyone", "tw_owner", R"({"type": "deleteRole", "roleId": "EVERYONE"})",
         "@everyone cannot be deleted"},
        {"delete unknown", "tw_owner", R"({"type": "deleteRole", "roleId": "r-gone"})", "Unknown role"},
        {"delete above", "tw_manager", R"({"type": "deleteRole", "roleId": "r-manager"})",
         "You can only manage roles below your highest role"},
        {"one missing", "tw_owner", R"({"type": "reorderRoles", "roleIds": ["r-top", "r-manager", "r-mid"]})",
         "Role list changed. Reload before reordering."},
        {"one unknown", "tw_owner",
         R"({"type": "reorderRoles", "roleIds": ["r-top", "r-manager", "r-mid", "r-low", "r-new"]})",
         "Role list changed. Reload before reordering."},
        {"one twice", "tw_owner", R"({"type": "reorderRoles", "roleIds": ["r-top", "r-manager", "r-mid", "r-mid"]})",
         "Role list changed. Reload before reordering."},
        {"@everyone listed", "tw_owner",
         R"({"type": "reorderRoles", "roleIds": ["r-top", "r-manager", "r-mid", "EVERYONE"]})",
         "Role list changed. Reload before reordering."},
        {"no list", "tw_owner", R"({"type": "reorderRoles"})", "Role list changed. Reload before reordering."},
        {"moving the actor's own role", "tw_manager",
         R"({"type": "reorderRoles", "roleIds": ["r-manager", "r-top", "r-mid", "r-low"]})",
         "You can only reorder roles below your highest role"},
        {"moving a role into the actor's place", "tw_manager",
         R"({"type": "reorderRoles", "roleIds": ["r-top", "r-mid", "r-manager", "r-low"]})",
         "You can only reorder roles below your highest role"},
    });

    Json everyone_manages = community();
    // tw_plain may now send role commands but holds no listed role, so nothing counts as below it.
    // Even the present order, sent back without a change, is refused.
    everyone_manages["roles"][0]["permissions"].push_back("manageRoles");
    expect_refusals(everyone_manages, {{"actor without a listed role", "tw_plain",
                                        R"({"type": "reorderRoles",
                                            "roleIds": ["r-top", "r-manager", "r-mid", "r-low"]})",
                                        "Role hierarchy prevents reordering"}});

    Json only_everyone = everyone_manages;
    // With EVERYONE alone there is nothing to list. A command without roleIds then behaves like
    // one with an empty list, which matches, so the owner succeeds, while in the case above with
    // four roles the same command was refused as outdated.
    only_everyone["roles"] = Json::array({everyone_manages["roles"][0]});
    expect_refusals(only_everyone, {{"nothing to reorder, not the owner", "tw_plain", R"({"type": "reorderRoles"})",
                                     "Role hierarchy prevents reordering"}});
    Json copy = only_everyone;
    EXPECT_TRUE(twtest::run_command(copy, "tw_owner", parse(R"({"type": "reorderRoles"})")));
    // Success with nothing to order must not write anything either, such as a new position on
    // EVERYONE.
    EXPECT_TRUE(json_strict_equal(copy, only_everyone));
}

TEST(RoleCommands, SetRoomPermissionsRefusals) {
    // The same list as room-1 has in community(). As expectedOverwrites it must match, or the last
    // case would stop at the reload message and never reach the permission check. Change both
    // together.
    const std::string current =
        R"([{"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["sendMessages"]},
            {"type": "role", "targetId": "r-low", "allow": ["pinMessages"], "deny": []},
            {"type": "member", "targetId": "tw_plain", "allow": [], "deny": ["connect"]}])";
    Json many = Json::array();
    // The entries are malformed as well as too many. The command answers with its own message, not
    // with "Too many permission overrides" from validate_overwrites, so it checks the length
    // before it calls that function.
    for (int i = 0; i < 201; ++i) many.push_back(5);
    // expectedOverwrites is optional: the case with the type "Role" leaves it out and gets as far
    // as validation. Once the key is there it has to match, and null counts as a mismatch. In the
    // last case the empty list would remove the sendMessages deny on EVERYONE, a name that the
    // manager lacks in room-1 because of that same deny.
    expect_refusals(community(), {
        {"not a list", "tw_owner", R"({"type": "setRoomPermissions", "roomId": "room-1", "overwrites": {}})",
         "Invalid channel overrides"},
        {"201 entries", "tw_owner",
         (R"({"type": "setRoomPermissions", "roomId": "room-1", "overwrites": )" + many.dump() + "}").c_str(),
         "Invalid channel overrides"},
        {"synced room", "tw_owner", R"({"type": "setRoomPermissions", "roomId": "room-synced", "overwrites": []})",
         "Use custom permissions before editing a synced channel"},
        {"expected null", "tw_owner",
         R"({"type": "setRoomPermissions", "roomId": "room-1", "overwrites": [], "expectedOverwrites": null})",
         "Channel permissions changed. Reload before saving."},
        {"expected stale", "tw_owner",
         R"({"type": "setRoomPermissions", "roomId": "room-1", "overwrites": [], "expectedOverwrites": []})",
         "Channel permissions changed. Reload before saving."},
        {"validation passes through", "tw_owner",
         R"({"type": "setRoomPermissions", "roomId": "room-1", "overwrites": [{"type": "Role"}]})",
         "Invalid channel override target"},
        {"lifting a deny the actor is under", "tw_manager",
         (R"({"type": "setRoomPermissions", "roomId": "room-1", "overwrites": [], "expectedOverwrites": )" + current +
          "}")
             .c_str(),
         "You can only change permissions you have"},
    });
}

// ---- Role commands: changes ---------------------------------------------------

Json run(Json doc, std::string_view actor, const std::string& command) {
    // doc is a copy, so the caller's document stays as it was and can be used for several runs. A
    // refusal is recorded with its message, but the test goes on with the returned document.
    auto result = twtest::run_command(doc, actor, parse(command));
    EXPECT_TRUE(result) << command << ": " << error_of(result);
    return doc;
}

std::vector<Json> positions(const Json& doc) {
    std::vector<Json> out;
    // Follows the order of the array, not the rank. A missing position becomes null, so it can't
    // be mistaken for 0.
    for (const Json& role : doc["roles"]) out.push_back(role.value("position", Json()));
    return out;
}

TEST(RoleCommands, CreateRoleEntersBelowEveryOtherRole) {
    const Json doc = parse(R"({"ownerId": "tw_owner", "roles": [
        {"id": "EVERYONE", "position": 0}, {"id": "a", "position": 1}, {"id": "b", "position": 2}, {"id": "c"}]})");
    const Json after = run(doc, "tw_owner",
                           R"({"type": "createRole", "name": "  helpers  ", "permissions": ["banMembers", 
                               "connect"]})");
    // The new role enters at 1 and the others except EVERYONE move up by one: a from 1 to 2 and b
    // from 2 to 3. c had no position and ends at 2, as if it had stood at 1. The tie between a and
    // c is allowed to stand.
    EXPECT_EQ(positions(after), (std::vector<Json>{0, 2, 3, 2, 1}));
    const Json& role = after["roles"][4];
    // The five are id, name, color, permissions and position. Copying the whole command into the
    // role would add its type and fail here.
    EXPECT_EQ(role.size(), 5u);
    // The spaces around the name in the command are gone, while an all-space name is refused in
    // CreateAndUpdateRefusals.
    EXPECT_EQ(role["name"], "helpers");
    // The command has no color, so the default is stored instead of leaving the key out.
    EXPECT_EQ(role["color"], "#99aab5");
    EXPECT_EQ(role["permissions"], parse(R"(["banMembers", "connect"])"));
    const std::string id = role["id"];
    EXPECT_TRUE(check_uuid_text(id));
    // The new id must already be in normal form, so that it compares equal as plain text wherever
    // other entries refer to it.
    EXPECT_EQ(id, normalize_uuid(id));
    // In the 8-4-4-4-12 layout 8 + 1 + 4 + 1 = 14 characters come before the version digit, and 4
    // marks a random UUID.
    EXPECT_EQ(id[14], '4');

    // Upper-case digits are kept; 32 emoji make a name of 32 characters.
    std::string emoji_name;
    // Each of these takes four bytes in UTF-8, so the name has 128 bytes. It passes only if the
    // limit of 32 counts characters.
    for (int i = 0; i < 32; ++i) emoji_name += "\U0001F600";
    const Json named = run(doc, "tw_owner",
                           R"({"type": "createRole", "permissions": [], "color": "#ABCdef", "name": ")" + emoji_name +
                               R"("})");
    EXPECT_EQ(named["roles"][4]["color"], "#ABCdef");
    EXPECT_EQ(named["roles"][4]["name"], emoji_name);
}

TEST(RoleCommands, UpdateRole) {
    const Json after = run(community(), "tw_manager",
                           R"({"type": "updateRole", "roleId": "EVERYONE", "name": "everybody",
                               "permissions": ["viewChannel"]})");
    const Json& everyone = after["roles"][0];
    // The command succeeds although it sends "everybody": for EVERYONE the name is ignored and
    // only the permissions are taken over.
    EXPECT_EQ(everyone["name"], "@everyone");
    EXPECT_EQ(everyone["color"], "#99aab5");
    EXPECT_EQ(everyone["permissions"], parse(R"(["viewChannel"])"));
    // An update leaves the rank alone; only creating and reordering roles change positions.
    EXPECT_EQ(everyone["position"], 0);

    // A permission the actor lacks may stay on the role; a missing color
    // resets it.
    Json doc = community();
    // Any color other than the default will do. It makes the reset visible, since r-mid has no
    // color in community().
    doc["roles"][3]["color"] = "#123456";
    const Json kept = run(doc, "tw_manager",
                          R"({"type": "updateRole", "roleId": "r-mid", "name": "middle",
                              "permissions": ["pinMessages"]})");
    EXPECT_EQ(kept["roles"][3]["name"], "middle");
    EXPECT_EQ(kept["roles"][3]["color"], "#99aab5");
    EXPECT_EQ(kept["roles"][3]["position"], 3);
}

TEST(RoleCommands, DeleteRoleRemovesEveryReference) {
    Json doc = community();
    // r-low stands twice with a number between the text ids. Both copies must go, and the 7 must
    // survive in its place instead of being dropped or causing a refusal.
    doc["members"][2]["roleIds"] = parse(R"(["r-low", 7, "r-top", "r-low"])");
    const Json after = run(doc, "tw_manager", R"({"type": "deleteRole", "roleId": "r-low"})");
    // The remaining roles keep their positions, so 2 is simply free afterwards. Unlike a reorder,
    // a deletion doesn't number the list again.
    EXPECT_EQ(positions(after), (std::vector<Json>{0, 5, 4, 3}));
    EXPECT_EQ(after["members"][2]["roleIds"], parse(R"([7, "r-top"])"));
    // The only entry of cat-1 was for r-low. The list stays as an empty one and the key isn't
    // removed.
    EXPECT_EQ(after["categories"][0]["overwrites"], Json::array());
    // The deleted entry allowed pinMessages, which the manager lacks. Through setRoomPermissions
    // it couldn't have removed that, but deleting a role asks only for rank, not for the
    // permissions in its overwrites. The other two entries keep their order.
    EXPECT_EQ(after["rooms"][0]["overwrites"],
              parse(R"([{"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["sendMessages"]},
                        {"type": "member", "targetId": "tw_plain", "allow": [], "deny": ["connect"]}])"));
}

TEST(RoleCommands, ReorderBelowTheActorsOwnRole) {
    // The manager's role is second in the present order; what lies below it
    // may move, and the whole list is renumbered n down to 1.
    const Json after = run(community(), "tw_manager",
                           R"({"type": "reorderRoles", "roleIds": ["r-top", "r-manager", "r-low", "r-mid"]})");
    // The four listed roles get 4 down to 1: r-top 4, r-manager 3, r-low 2 and r-mid 1. The array
    // itself isn't sorted, so r-mid still comes before r-low and the result reads 1, 2 at the end.
    EXPECT_EQ(positions(after), (std::vector<Json>{0, 4, 3, 1, 2}));

    // The present order is by position, ties in list order; the owner may
    // move anything.
    Json doc = community();
    doc["roles"][1]["position"] = 2;  // r-top now ties with r-low, listed first
    const Json owner = run(doc, "tw_owner",
                           R"({"type": "reorderRoles", "roleIds": ["r-low", "r-top", "r-mid", "r-manager"]})");
    // The list sent gives r-low 4, r-top 3, r-mid 2 and r-manager 1. Read in array order, that is
    // 3, 1, 2, 4 after EVERYONE.
    EXPECT_EQ(positions(owner), (std::vector<Json>{0, 3, 1, 2, 4}));
    // Now the manager's role leads, and the role that was above may move.
    Json moved = doc;
    // The present order is r-manager, r-mid, r-top, r-low. Putting r-mid in front would take
    // r-manager out of first place, and a change at or above the actor's own place is refused even
    // when the actor would only lose rank.
    EXPECT_EQ(error_of(twtest::run_command(moved, "tw_manager",
                                          parse(R"({"type": "reorderRoles",
                                                    "roleIds": ["r-mid", "r-manager", "r-top", "r-low"]})"))),
              "You can only reorder roles below your highest role");
    // r-manager stays first, so the three roles after it are free to move. r-top is among them
    // because only position counts here, not the administrator permission it carries.
    EXPECT_TRUE(twtest::run_command(moved, "tw_manager",
                                   parse(R"({"type": "reorderRoles",
                                             "roleIds": ["r-manager", "r-mid", "r-low", "r-top"]})")));
    // r-manager gets 4, r-mid 3, r-low 2 and r-top 1, shown in array order with r-top first after
    // EVERYONE.
    EXPECT_EQ(positions(moved), (std::vector<Json>{0, 1, 4, 3, 2}));
}

TEST(RoleCommands, SetRolesChecksOnlyWhatChanges) {
    // The member's present roles again, in another order, need no rank even
    // though one stands above the actor.
    const Json reordered = run(community(), "tw_manager",
                               R"({"type": "setRoles", "userId": "tw_target", "roleIds": ["r-top", "r-low"]})");
    // Nothing was added or removed, but the new order is still stored.
    EXPECT_EQ(reordered["members"][2]["roleIds"], parse(R"(["r-top", "r-low"])"));

    const Json added = run(community(), "tw_manager",
                           R"({"type": "setRoles", "userId": "tw_plain", "roleIds": ["r-low", "r-low"]})");
    // A repeated id is neither refused nor merged; the list is stored as sent. The manager may add
    // r-low because it is below r-manager and carries only deleteMessages, which the manager
    // holds.
    EXPECT_EQ(added["members"][1]["roleIds"], parse(R"(["r-low", "r-low"])"));

    Json twenty = Json::array();
    // Twenty entries are the longest list accepted. Only two different roles occur, which shows
    // again that the limit is on the length of the list.
    for (int i = 0; i < 20; ++i) twenty.push_back(i % 2 ? "r-top" : "r-mid");
    const Json owner = run(community(), "tw_owner",
                           R"({"type": "setRoles", "userId": "tw_plain", "roleIds": )" + twenty.dump() + "}");
    // Compares the whole list, so merged duplicates or a cut at some shorter length would show.
    EXPECT_EQ(owner["members"][1]["roleIds"], twenty);
}

TEST(RoleCommands, SetRoomPermissionsReplacesTheRoomsOwnList) {
    // Against the list in community() the only real change is that tw_plain is allowed
    // deleteMessages, which the manager holds. The entries for tw_plain and r-low have swapped
    // places, and that counts as no change, so sendMessages and pinMessages may stay although the
    // manager lacks them in room-1.
    const std::string replacement =
        R"([{"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["sendMessages"]},
            {"type": "member", "targetId": "tw_plain", "allow": ["deleteMessages"], "deny": ["connect"]},
            {"type": "role", "targetId": "r-low", "allow": ["pinMessages"], "deny": []}])";
    const Json after = run(community(), "tw_manager",
                           R"({"type": "setRoomPermissions", "roomId": "room-1", "overwrites": )" + replacement + "}");
    // The order of the entries is kept as sent, not restored to the former one.
    EXPECT_EQ(after["rooms"][0]["overwrites"], parse(replacement));

    // A temporary room is compared with its parent's list but gets its own.
    const Json parent_list = community()["rooms"][0]["overwrites"];
    // room-temp has an empty list of its own, yet expectedOverwrites must be the three entries of
    // room-1, since those are in force there. Against them the empty list drops sendMessages,
    // pinMessages and connect, and the owner holds them all.
    const Json temp = run(community(), "tw_owner",
                          R"({"type": "setRoomPermissions", "roomId": "room-temp", "overwrites": [],
                              "expectedOverwrites": )" + parent_list.dump() + "}");
    EXPECT_EQ(temp["rooms"][3]["overwrites"], Json::array());
    // The parent's list was only read for the comparison. Writing the new list there would strip
    // room-1 of its three entries.
    EXPECT_EQ(temp["rooms"][0]["overwrites"], parent_list);
    // Storing the list must not add a sync flag to a room that had none.
    EXPECT_FALSE(temp["rooms"][3].contains("permissionsSynced"));
}

}  // namespace
}  // namespace tw
