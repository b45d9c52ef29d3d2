/*
 * Replaces one value at a time in a valid community, or in a valid command, with a value of the
 * wrong kind, and demands only that no exception escapes. collect_paths lists the places to damage
 * and wrong_values what to put there. The first half runs role commands, snapshots and event
 * listings on damaged documents; the second runs damaged commands on the whole document. Results
 * are dropped because a refusal is as welcome as a success.
 */
#include <gtest/gtest.h>
#include "community/role_commands.hpp"
#include "community/roles.hpp"
#include "community/snapshot.hpp"
#include "activities/community_events.hpp"
#include "fixture.hpp"
namespace tw { namespace {
// Entries lean on each other, so one damaged value reaches several rules: room-synced takes its
// overwrites from cat-1, room-temp points to room-1, and event e names both a room and a member.
// The manager at position 4 stands above r-low at 2 and below r-top at 5.
Json base() {
    return fixture::parse(R"({
      "ownerId": "tw_owner", "id": "c", "name": "n",
      "roles": [
        {"id": "EVERYONE", "name": "@everyone", "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0},
        {"id": "r-top", "name": "top", "permissions": ["administrator"], "position": 5},
        {"id": "r-manager", "name": "manager", "permissions": ["manageRoles", "deleteMessages", "banMembers"], "position": 4},
        {"id": "r-low", "name": "low", "permissions": ["deleteMessages"], "position": 2}
      ],
      "members": [
        {"id": "tw_manager", "roleIds": ["r-manager"], "availability": "invisible", "statusExpiresAt": 3, "statusText": "x"},
        {"id": "tw_target", "roleIds": ["r-low"]}
      ],
      "categories": [{"id": "cat-1", "overwrites": [{"type": "role", "targetId": "r-low", "allow": [], "deny": ["connect"]}]}],
      "rooms": [
        {"id": "room-1", "categoryId": "cat-1", "overwrites": [{"type": "role", "targetId": "EVERYONE", "allow": [], "deny": ["sendMessages"]}]},
        {"id": "room-synced", "categoryId": "cat-1", "permissionsSynced": true},
        {"id": "room-temp", "temporaryParentId": "room-1", "overwrites": [], "callQuality": {}}
      ],
      "bans": [{"userId": "x"}], "access": {"passwordHash": "h", "approved": {"tw_target": true}},
      "scheduledEvents": [{"id": "e", "roomId": "room-1", "interestedIds": ["tw_manager"]}, {"id": "f"}],
      "branding": {}, "fileLimits": {"uploadsEnabled": true}, "events": []
    })");
}
// The ids match those in base(), so the commands find their targets while the document is whole.
// Of the two reorderRoles commands, the first repeats the present order by position and the second
// puts r-low above r-manager.
std::vector<Json> commands() {
    return {
      fixture::parse(R"({"type":"setRoles","userId":"tw_target","roleIds":["r-low"]})"),
      fixture::parse(R"({"type":"setRoles","userId":"tw_target","roleIds":[]})"),
      fixture::parse(R"({"type":"createRole","name":"new","permissions":["deleteMessages"],"color":"#aaaaaa"})"),
      fixture::parse(R"({"type":"updateRole","roleId":"r-low","name":"x","permissions":["deleteMessages"]})"),
      fixture::parse(R"({"type":"updateRole","roleId":"EVERYONE","name":"x","permissions":[]})"),
      fixture::parse(R"({"type":"deleteRole","roleId":"r-low"})"),
      fixture::parse(R"({"type":"reorderRoles","roleIds":["r-top","r-manager","r-low"]})"),
      fixture::parse(R"({"type":"reorderRoles","roleIds":["r-top","r-low","r-manager"]})"),
      fixture::parse(R"({"type":"setRoomPermissions","roomId":"room-1","overwrites":[]})"),
      fixture::parse(R"({"type":"setRoomPermissions","roomId":"room-temp","overwrites":[{"type":"role","targetId":"r-low","allow":["connect"],"deny":[]}]})"),
    };
}
const std::vector<Json>& wrong_values() {
    // Holds each kind of JSON value, with edge cases: the largest unsigned 64-bit number, which
    // doesn't fit a signed one, and an object whose key "0" looks like an array index.
    static const std::vector<Json> values{
        nullptr, false, true, 0, -3, 1.5, 18446744073709551615ull, "", "text", Json::array(),
        Json::parse(R"([1, "x", null, [], true])"), Json::object(), Json::parse(R"({"id": 5, "0": "x"})"),
    };
    return values;
}
// Adds a value's own path before those of its children. For {"a": [7]} the result is the empty
// path, /a and /a/0, and the empty path means that the whole value gets replaced as well.
void collect_paths(const Json& value, const Json::json_pointer& at, std::vector<Json::json_pointer>& out) {
    out.push_back(at);
    if (value.is_object())
        for (const auto& [key, child] : value.items()) collect_paths(child, at / key, out);
    else if (value.is_array())
        for (std::size_t i = 0; i < value.size(); ++i) collect_paths(value[i], at / i, out);
}
TEST(R3Probe, NoThrow) {
    const Json b = base();
    std::vector<Json::json_pointer> paths;
    collect_paths(b, Json::json_pointer(), paths);
    // Each damaged document goes through 10 commands for 3 actors and 6 snapshots, so a new entry
    // in base() makes the test noticeably longer.
    for (const auto& path : paths)
        for (const Json& wrong : wrong_values()) {
            // Starting again from the whole document keeps the damage to one value and makes sure
            // that the path still exists.
            Json doc = b;
            doc[path] = wrong;
            for (const Json& cmd : commands())
                for (auto actor : {"tw_owner", "tw_manager", ""}) {
                    // The command may change its document, so each actor needs a fresh copy of the
                    // damaged one.
                    Json copy = doc;
                    // A throw is recorded and the loops go on, so one run reports all failing
                    // combinations.
                    try { (void)apply_role_command(copy, actor, cmd); }
                    catch (const std::exception& e) { ADD_FAILURE() << path.to_string() << "=" << wrong.dump() << " " << cmd.dump() << " " << actor << ": " << e.what(); }
                }
            for (auto viewer : {"tw_owner", "tw_manager", ""})
                for (bool v2 : {true, false}) {
                    // One try block covers loading, indexing and listing, so a throw in an early
                    // step skips the later ones for this viewer and form.
                    try {
                        auto d = CommunityDocument::from_json(doc);
                        auto idx = build_event_index(d);
                        (void)community_snapshot(d, idx, viewer, v2, OnlineUsers{"tw_manager"});
                        (void)visible_scheduled_events(doc, std::nullopt);
                        (void)visible_scheduled_events(doc, std::optional<std::string_view>(viewer));
                    } catch (const std::exception& e) { ADD_FAILURE() << path.to_string() << "=" << wrong.dump() << " snap " << viewer << ": " << e.what(); }
                }
        }
    // also commands with wrong types at each path
    for (const Json& cmd0 : commands()) {
        std::vector<Json::json_pointer> cpaths;
        collect_paths(cmd0, Json::json_pointer(), cpaths);
        for (const auto& path : cpaths)
            for (const Json& wrong : wrong_values()) {
                // With the empty path the command itself becomes null, a number, a text or a list.
                Json cmd = cmd0; cmd[path] = wrong;
                for (auto actor : {"tw_owner", "tw_manager"}) {
                    Json copy = b;
                    try { (void)apply_role_command(copy, actor, cmd); }
                    catch (const std::exception& e) { ADD_FAILURE() << "cmd " << cmd.dump() << " " << actor << ": " << e.what(); }
                }
            }
    }
}
}}
