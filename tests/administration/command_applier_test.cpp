/*
 * Applies community commands to small in-memory documents and checks the answer, the changed state
 * and the audit log. Two builders give the starting points, one owned and one awaiting its setup
 * code, and run() turns an outcome into "ok" or the refusal's message. It changes the document in
 * place, so within one test the order of commands matters, while the table-driven tests build a
 * new document for each case. Time is passed in as an argument, which keeps expiry and timestamps
 * exact.
 */
#include "administration/command_applier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "support/commands.hpp"

namespace {

using tw::CommunityDocument;
using tw::Json;

// Identities are "tw_" and 64 lower-case hex digits; the refusal table shows that upper case or a
// trailing space makes one invalid. kLeft is well formed but in no member list, so it serves as a
// non-member.
const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kModerator = "tw_" + std::string(64, 'b');
const std::string kMember = "tw_" + std::string(64, 'c');
const std::string kJunior = "tw_" + std::string(64, 'd');
const std::string kPeer = "tw_" + std::string(64, 'e');
const std::string kLeft = "tw_" + std::string(64, 'f');
const std::string kSetupCode = "correct horse battery staple";
// In UTC this is 2027-01-15T08:00:00.000Z, the text expected in the claim and ban records below;
// the two must be changed together.
const tw::SystemTime kNow{std::chrono::milliseconds(1'800'000'000'000)};

// An owned community: a moderator role (kick and ban) above a junior role
// (kick only), a peer holding the moderator role too, a plain member, and
// traces of the plain member in approvals, an offer and overwrites.
CommunityDocument community() {
    CommunityDocument d;
    // The offer expires at 1, long before kNow, so accepting it is refused until a new one is
    // made. The room has two overwrites with the same targetId but different types, to show that a
    // ban matches on type too. Starting from 41 lets a rise to 42 be told from a restart at 1.
    d.state = Json{
        {"id", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"},
        {"name", "Test"},
        {"ownerId", kOwner},
        {"setupHash", nullptr},
        {"channelLayoutRevision", 41},
        {"roles", Json::array({Json{{"id", "mod"}, {"name", "Mod"}, {"position", 2},
                                    {"permissions", {"kickMembers", "banMembers"}}},
                               Json{{"id", "junior"}, {"name", "Junior"}, {"position", 1},
                                    {"permissions", {"kickMembers"}}}})},
        {"members", Json::array({Json{{"id", kOwner}, {"name", "Owner"}},
                                 Json{{"id", kModerator}, {"name", "Mod"}, {"roleIds", {"mod"}}},
                                 Json{{"id", kPeer}, {"name", "Peer"}, {"roleIds", {"mod"}}},
                                 Json{{"id", kJunior}, {"name", "Junior"}, {"roleIds", {"junior"}}},
                                 Json{{"id", kMember}, {"name", "Member"}}})},
        {"access", Json{{"approved", Json{{kMember, true}, {kJunior, true}}}}},
        {"transfer", Json{{"from", kOwner}, {"to", kMember}, {"expires", 1}}},
        {"rooms", Json::array({Json{{"id", "r1"},
                                    {"overwrites", Json::array({Json{{"type", "member"}, {"targetId", kMember}},
                                                                Json{{"type", "role"}, {"targetId", kMember}}})}}})},
        {"categories", Json::array({Json{{"id", "c1"},
                                         {"overwrites", Json::array({Json{{"type", "member"}, {"targetId", kMember}}})}}})},
        {"bans", Json::array()},
    };
    return d;
}

CommunityDocument unclaimed() {
    CommunityDocument d;
    // Only the hash of the setup code is stored. No channelLayoutRevision is present, which is why
    // a claim leaves it at 1.
    d.state = Json{{"ownerId", nullptr}, {"setupHash", tw::sha256_hex(kSetupCode)}, {"rooms", Json::array()},
                   {"members", Json::array()}};
    return d;
}

std::string run(CommunityDocument& d, const std::string& actor, const Json& command, tw::SystemTime now = kNow) {
    auto result = twtest::apply_command(d, actor, command, now);
    return result ? "ok" : result.error().message;
}

Json kick(const std::string& target) { return Json{{"type", "kickMember"}, {"userId", target}}; }
Json ban(const std::string& target) { return Json{{"type", "banMember"}, {"userId", target}}; }

TEST(ApplyCommand, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        bool claimed;
        std::string actor;
        Json command;
        std::string message;
    };
    // Commands with two faults show which check comes first: the unknown type "dance" with request
    // ID 7 is answered for the ID, and a kick of "nobody" with a 301-character reason is answered
    // for the reason, not the identity. The rank cases rest on role positions: a moderator (2)
    // cannot remove a peer (2), nor a junior (1) a moderator, because the target has to stand
    // strictly lower. Claims that test the code start unclaimed, since an owned community answers
    // that setup is complete.
    const std::vector<Case> cases = {
        {"not an object", true, kOwner, Json::array(), "Unsupported command"},
        {"no type", true, kOwner, Json::object(), "Unsupported command"},
        {"numeric type", true, kOwner, Json{{"type", 7}}, "Unsupported command"},
        {"wrong case", true, kOwner, Json{{"type", "createrole"}}, "Unsupported command"},
        {"unknown", true, kOwner, Json{{"type", "dance"}}, "Unsupported command"},
        {"numeric request id before the type", true, kOwner, Json{{"type", "dance"}, {"requestId", 7}},
         "Invalid request ID"},
        {"three-letter request id", true, kOwner, Json{{"type", "updateServer"}, {"requestId", "abc"}},
         "invalid length: found 3"},
        {"wrong code", false, kMember, Json{{"type", "claim"}, {"secret", "correct horse battery stable"}},
         "Invalid setup code"},
        {"code in another case", false, kMember, Json{{"type", "claim"}, {"secret", "CORRECT HORSE BATTERY STAPLE"}},
         "Invalid setup code"},
        {"15-character code", false, kMember, Json{{"type", "claim"}, {"secret", "abcdefghijklmno"}},
         "Invalid secret"},
        {"claimed already", true, kMember, Json{{"type", "claim"}, {"secret", kSetupCode}},
         "Server setup is already complete"},
        {"offer by a non-owner", true, kModerator, Json{{"type", "offerOwnership"}, {"userId", kMember}},
         "Invalid ownership transfer"},
        {"offer to oneself", true, kOwner, Json{{"type", "offerOwnership"}, {"userId", kOwner}},
         "Invalid ownership transfer"},
        {"offer to a stranger", true, kOwner, Json{{"type", "offerOwnership"}, {"userId", kLeft}},
         "Invalid ownership transfer"},
        {"offer without target", true, kOwner, Json{{"type", "offerOwnership"}}, "Invalid userId"},
        {"expired offer", true, kMember, Json{{"type", "acceptOwnership"}}, "No valid ownership offer"},
        {"rename by a non-owner", true, kModerator, Json{{"type", "updateServer"}, {"name", "X"}},
         "Only the owner can change server settings"},
        {"empty name", true, kOwner, Json{{"type", "updateServer"}, {"name", "   "}}, "Invalid name"},
        {"long reason first", true, kOwner,
         Json{{"type", "kickMember"}, {"userId", "nobody"}, {"reason", std::string(301, 'r')}},
         "Reason must be at most 300 characters"},
        {"upper-case id", true, kOwner, kick("tw_" + std::string(64, 'C')), "Invalid member identity"},
        {"id with a space", true, kOwner, kick(kMember + " "), "Invalid member identity"},
        {"kick without permission", true, kMember, kick(kJunior), "Moderation permission required"},
        {"ban with kick alone", true, kJunior, ban(kMember), "Moderation permission required"},
        {"kick oneself", true, kModerator, kick(kModerator), "You cannot remove yourself or the server owner"},
        {"kick the owner", true, kModerator, kick(kOwner), "You cannot remove yourself or the server owner"},
        {"kick one who left", true, kOwner, kick(kLeft), "Member is no longer in this server"},
        {"kick an equal", true, kModerator, kick(kPeer), "You can only moderate members below your highest role"},
        {"kick a senior", true, kJunior, kick(kModerator), "You can only moderate members below your highest role"},
        {"unban one not banned", true, kModerator, Json{{"type", "unbanMember"}, {"userId", kMember}},
         "This member is not banned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommunityDocument d = c.claimed ? community() : unclaimed();
        EXPECT_EQ(run(d, c.actor, c.command), c.message);
    }
}

TEST(ApplyCommand, ClaimTakesTheTrimmedCodeAndAddsTheDefaultRooms) {
    CommunityDocument d = unclaimed();
    // The code has two spaces before it and one after, and the request ID is an upper-case UUID in
    // braces. Both are accepted, although the code itself is compared with regard to case and a
    // malformed ID such as "abc" is refused.
    ASSERT_EQ(run(d, kMember, Json{{"type", "claim"}, {"secret", "  " + kSetupCode + " "},
                                   {"requestId", "{6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB}"}}),
              "ok");
    EXPECT_EQ(d.state["ownerId"], kMember);
    EXPECT_TRUE(d.state["setupHash"].is_null());
    EXPECT_EQ(d.state["channelLayoutRevision"], 1);
    ASSERT_EQ(d.state["rooms"].size(), 2u);
    const Json& general = d.state["rooms"][0];
    EXPECT_EQ(general["name"], "general");
    EXPECT_EQ(general["type"], "chat");
    EXPECT_EQ(general["topic"], "A place for your people.");
    EXPECT_EQ(general["creatorId"], kMember);
    EXPECT_EQ(general.size(), 5u);
    EXPECT_EQ(d.state["rooms"][1]["name"], "The lounge");
    EXPECT_EQ(d.state["rooms"][1]["type"], "call");
    EXPECT_NE(general["id"], d.state["rooms"][1]["id"]);
    // The claimant becomes owner without being listed, so an owner is not necessarily found among
    // the members.
    EXPECT_EQ(d.state["members"], Json::array());
    ASSERT_EQ(d.audit.size(), 1u);
    // The whole entry is compared, so neither the secret nor the request ID may appear in the
    // audit log.
    EXPECT_EQ(d.audit.back(), (Json{{"action", "claim"}, {"userId", kMember}, {"at", "2027-01-15T08:00:00.000Z"}}));
    EXPECT_EQ(run(d, kMember, Json{{"type", "claim"}, {"secret", kSetupCode}}), "Server setup is already complete");
}

TEST(ApplyCommand, TheOfferLastsFiveMinutesAndOnlyForItsTarget) {
    using std::chrono::milliseconds;
    CommunityDocument d = community();
    ASSERT_EQ(run(d, kOwner, Json{{"type", "offerOwnership"}, {"userId", " " + kMember + " "}}), "ok");
    EXPECT_EQ(d.state["transfer"]["to"], kMember);
    const Json accept{{"type", "acceptOwnership"}};
    // An attempt by someone else must leave the offer standing, because its target still has to
    // accept it below.
    EXPECT_EQ(run(d, kModerator, accept, kNow), "No valid ownership offer");
    {
        // The late attempt runs on a copy, so whatever it does to the offer cannot disturb the
        // accept that follows. The limit is exclusive: 300,000 ms after the offer is too late,
        // 299,999 ms is still in time.
        CommunityDocument late = d;
        EXPECT_EQ(run(late, kMember, accept, kNow + milliseconds(300'000)), "No valid ownership offer");
    }
    ASSERT_EQ(run(d, kMember, accept, kNow + milliseconds(299'999)), "ok");
    EXPECT_EQ(d.state["ownerId"], kMember);
    EXPECT_FALSE(d.state.contains("transfer"));
    EXPECT_EQ(d.state["channelLayoutRevision"], 41);
    // One entry for the offer and one for its acceptance; the moderator's refused attempt adds
    // none.
    EXPECT_EQ(d.audit.size(), 2u);
    EXPECT_EQ(run(d, kOwner, Json{{"type", "updateServer"}, {"name", "Theirs"}}),
              "Only the owner can change server settings");
}

TEST(ApplyCommand, LayoutRevisionRaisedOnlyForLayoutCommandsAndNeverWrapped) {
    struct Case {
        const char* name;
        Json before;
        Json command;
        Json after;  // null: the command fails
    };
    const Json rename{{"type", "updateServer"}, {"name", " New "}};
    // kMember has no roles to begin with, so an assignment raises the revision even when the roles
    // stay empty.
    const Json set_roles{{"type", "setRoles"}, {"userId", kMember}, {"roleIds", Json::array()}};
    // Missing, negative and fractional revisions are not errors: the count restarts at 1. The
    // maximum is refused instead, because adding 1 to 2^64 - 1 would wrap to 0 and a new layout
    // would seem older than the last. The kick case meets the same refusal, which shows that a
    // kick raises the revision as well.
    const std::vector<Case> cases = {
        {"renaming keeps it", 41, rename, 41},
        {"role assignment raises it", 41, set_roles, 42},
        {"missing restarts at 1", Json(), set_roles, 1},
        {"negative restarts at 1", -3, set_roles, 1},
        {"fractional restarts at 1", 2.5, set_roles, 1},
        {"the largest value is not wrapped", std::numeric_limits<std::uint64_t>::max(), set_roles, Json()},
        {"nor by a kick", std::numeric_limits<std::uint64_t>::max(), kick(kMember), Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommunityDocument d = community();
        if (c.before.is_null()) d.state.erase("channelLayoutRevision");
        else d.state["channelLayoutRevision"] = c.before;
        const std::string result = run(d, kOwner, c.command);
        if (c.after.is_null()) {
            EXPECT_EQ(result, "Invalid state: channelLayoutRevision");
            continue;
        }
        ASSERT_EQ(result, "ok");
        EXPECT_TRUE(tw::json_strict_equal(d.state["channelLayoutRevision"], c.after));
        ASSERT_EQ(d.audit.size(), 1u);
        EXPECT_EQ(d.audit.back()["action"], c.command["type"]);
    }
}

TEST(ApplyCommand, ABanRemovesEveryTraceAndRecordsTargetAndReason) {
    CommunityDocument d = community();
    Json command = ban(kMember);
    // This is 303 characters: two spaces, 300 letters and a no-break space. Trimming comes before
    // the limit of 300 is applied and takes the no-break space too, so the reason passes, whereas
    // 301 letters are refused.
    command["reason"] = "  " + std::string(300, 'r') + "\u00a0";
    ASSERT_EQ(run(d, kModerator, command), "ok");
    const Json& s = d.state;
    EXPECT_EQ(s["members"].size(), 4u);
    EXPECT_FALSE(s["access"]["approved"].contains(kMember));
    EXPECT_TRUE(s["access"]["approved"].contains(kJunior));
    EXPECT_FALSE(s.contains("transfer"));
    // The role overwrite stays although its targetId is the same text; only the one of type
    // "member" goes.
    EXPECT_EQ(s["rooms"][0]["overwrites"], Json::array({Json{{"type", "role"}, {"targetId", kMember}}}));
    EXPECT_EQ(s["categories"][0]["overwrites"], Json::array());
    EXPECT_EQ(s["channelLayoutRevision"], 42);
    const Json expected_ban{{"userId", kMember}, {"name", "Member"}, {"reason", std::string(300, 'r')},
                            {"actorId", kModerator}, {"createdAt", "2027-01-15T08:00:00.000Z"}};
    EXPECT_EQ(s["bans"], Json::array({expected_ban}));
    ASSERT_EQ(d.audit.size(), 1u);
    // The two records use userId differently: in the ban it is the banned member, with the
    // moderator in actorId, while in the audit entry it is the moderator, with the member in
    // targetId.
    EXPECT_EQ(d.audit.back(), (Json{{"action", "banMember"}, {"userId", kModerator}, {"targetId", kMember},
                                    {"reason", std::string(300, 'r')}, {"at", "2027-01-15T08:00:00.000Z"}}));

    EXPECT_EQ(run(d, kOwner, ban(kMember)), "This member is already banned");
    // One who left can still be banned, with no name; unbanning restores no membership.
    ASSERT_EQ(run(d, kOwner, ban(kLeft)), "ok");
    EXPECT_EQ(d.state["bans"][1]["name"], "");
    ASSERT_EQ(run(d, kModerator, Json{{"type", "unbanMember"}, {"userId", kMember}}), "ok");
    EXPECT_EQ(d.state["bans"].size(), 1u);
    EXPECT_EQ(d.state["members"].size(), 4u);
    // Only one step up from 42, although two commands have succeeded since: the ban of kLeft and
    // the unban.
    EXPECT_EQ(d.state["channelLayoutRevision"], 43);
    EXPECT_EQ(d.audit.back()["action"], "unbanMember");
}

TEST(ApplyCommand, AFullBanListRefusesBansButNotKicks) {
    CommunityDocument d = community();
    Json bans = Json::array();
    // Only the number of entries matters. The short IDs "tw_0", "tw_1" and so on match no member,
    // so the refusal below cannot come from an existing ban.
    for (std::size_t i = 0; i < tw::kMaxBans; ++i) bans.push_back(Json{{"userId", "tw_" + std::to_string(i)}});
    d.state["bans"] = bans;
    EXPECT_EQ(run(d, kOwner, ban(kMember)), "Ban list is full");
    // The refused ban must have left the member in place, or this kick would answer that they are
    // no longer in the server.
    EXPECT_EQ(run(d, kOwner, kick(kMember)), "ok");
}

// Every command of the table, each field it reads given each wrong type:
// an answer every time, never an exception.
TEST(ApplyCommand, WrongTypedFieldsAreAnsweredNeverThrown) {
    const std::vector<std::string> types = {
        "claim", "createRoom", "updateRoom", "deleteRoom", "createTemporaryRoom", "setTemporaryRoomPolicy",
        "offerOwnership", "acceptOwnership", "updateServer", "kickMember", "banMember", "unbanMember", "moveRoom",
        "createCategory", "updateCategory", "deleteCategory", "moveCategory", "setCategoryPermissions", "setRoles",
        "createRole", "updateRole", "deleteRole", "reorderRoles", "setRoomPermissions", "saveEvent", "deleteEvent",
        "setEventPrivacy", "eventInterest"};
    const std::vector<std::string> fields = {
        "secret", "userId", "name", "reason", "roleIds", "roleId", "permissions", "roomId", "requestId", "color",
        "position", "categoryId", "eventId", "startsAt", "endsAt", "expectedRevision", "interested", "public",
        "status", "newRoomId", "roomType", "overwrites", "syncPermissions", "expectedName", "enabled",
        "allowPublicEventsWithPassword"};
    // Some of these suit some of the fields, such as "x" for a name; that does no harm, since no
    // particular answer is expected.
    const std::vector<Json> values = {nullptr, true, -1, 1.5, "x", Json::array({1, nullptr}), Json::object()};
    for (const auto& type : types) {
        for (const auto& name : fields) {
            for (const auto& value : values) {
                for (const bool claimed : {true, false}) {
                    // With 28 types, 26 fields, 7 values and 2 starting states this makes 10,192
                    // runs. Each has its own document, so a command that succeeds cannot change
                    // what the next one meets.
                    CommunityDocument d = claimed ? community() : unclaimed();
                    Json command{{"type", type}, {name, value}};
                    EXPECT_NO_THROW(run(d, kOwner, command)) << command.dump();
                }
            }
        }
    }
}

}  // namespace
