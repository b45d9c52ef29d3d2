/*
 * Feeds small JSON communities to community_snapshot and checks what a given viewer gets back:
 * rooms, categories, members, roles, bans and scheduled events, filtered by permission and filled
 * in with defaults. community() supplies the shared starting document, which a test may edit as
 * its own copy. snapshot_of builds the document and its index from it and takes the snapshot under
 * a fixed clock; ids and by_id then read the result as a sequence of ids or as a single item. No
 * mutable state is shared between the tests, so their order does not matter.
 */
#include "realtime/snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "activities/community_events.hpp"
#include "community/call_quality.hpp"
#include "community/domain.hpp"
#include "built_document.hpp"
#include "support/manual_clock.hpp"

namespace tw {
namespace {

// The time in milliseconds at which snapshot_of takes its snapshots. Status expiries in the
// fixture are placed against it, NOW exactly on it and LATER one past it, so both sides of the
// expiry edge are covered.
constexpr std::int64_t kNow = 1'700'000'000'000;

using FixedClock = twtest::FixedWallClock;
const FixedClock kClock{std::chrono::milliseconds(kNow)};

// Fills in computed values that a raw string literal cannot hold; 8, 5 and 3 are the placeholder
// lengths. EVERYONE stands inside quotes and becomes a string, while NOW and LATER stand bare and
// become numbers, LATER being 1700000000001. The search is case-sensitive, so the role name
// "@everyone" is left alone. Each loop searches from the start again until nothing is found, so a
// replacement must not contain its own placeholder, or the loop would not end.
Json parse(std::string text) {
    for (std::size_t at; (at = text.find("EVERYONE")) != std::string::npos;) text.replace(at, 8, kEveryoneRoleId);
    for (std::size_t at; (at = text.find("LATER")) != std::string::npos;) text.replace(at, 5, std::to_string(kNow + 1));
    for (std::size_t at; (at = text.find("NOW")) != std::string::npos;) text.replace(at, 3, std::to_string(kNow));
    return Json::parse(text);
}

// Tests reach into this by index, such as rooms[1] for room-a, categories[1] for cat-hidden and
// roles[1] for r-mod, so a new entry belongs at the end of its list. The everyone role grants
// viewChannel, which leaves a room open to members unless something denies it. room-b sits in
// cat-hidden without permissionsSynced, so the category's denial does not reach it; room-synced
// takes that denial over.
Json community() {
    return parse(R"({
      "id": "c-1", "name": "Club", "ownerId": "tw_owner", "channelLayoutRevision": 7,
      "access": {"passwordHash": "$argon2id$..."}, "fileLimits": {"uploadsEnabled": false},
      "roles": [
        {"id": "EVERYONE", "name": "@everyone", "permissions": ["viewChannel", "sendMessages", "connect"],
         "position": 0},
        {"id": "r-mod", "name": "mod", "permissions": ["banMembers", "manageRooms", "manageRoles", "pinMessages"],
         "position": 2, "color": "#ff0000"},
        {"id": "r-vip", "name": "vip", "permissions": ["useSoundboard"], "position": 1}
      ],
      "members": [
        {"id": "tw_mod", "roleIds": ["r-mod"], "availability": "dnd", "statusText": "busy", "statusExpiresAt": NOW},
        {"id": "tw_vip", "roleIds": ["r-vip"], "availability": "invisible", "statusText": "later",
         "statusExpiresAt": LATER},
        {"id": "tw_plain", "statusText": "hi", "statusExpiresAt": 0},
        {"id": "tw_away", "availability": "online", "statusText": "gone", "statusExpiresAt": -5},
        {"id": "tw_frac", "statusText": "kept", "statusExpiresAt": 1.5},
        {"id": "tw_text", "statusText": "kept", "statusExpiresAt": "5"},
        {"id": "tw_huge", "statusText": "kept", "statusExpiresAt": 18446744073709551615}
      ],
      "categories": [
        {"id": "cat-open", "name": "open", "position": 1},
        {"id": "cat-hidden", "name": "hidden",
         "overwrites": [{"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel"]}]},
        {"id": "cat-empty", "name": "empty",
         "overwrites": [{"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel"]}]}
      ],
      "rooms": [
        {"id": "room-b", "position": 2, "categoryId": "cat-hidden", "overwrites": [
          {"type": "role", "targetId": "r-mod", "allow": ["pinMessages"], "deny": []}]},
        {"id": "room-a", "type": "call", "position": 1, "categoryId": "cat-open", "userLimit": 8,
         "slowModeSeconds": 5, "nsfw": true, "shareHistory": false, "callQuality": {"audioBitrate": 96}},
        {"id": "room-vip", "position": 1, "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel"]},
          {"type": "role", "targetId": "r-vip", "allow": ["viewChannel"]}]},
        {"id": "room-synced", "categoryId": "cat-hidden", "permissionsSynced": true, "position": 1},
        {"id": "room-temp", "type": "call", "temporaryParentId": "room-a", "position": 3, "userLimit": 99,
         "nsfw": false, "callQuality": null,
         "overwrites": [{"type": "role", "targetId": "EVERYONE", "deny": ["connect"]}]},
        {"id": "room-temp-bare", "type": "call", "temporaryParentId": "room-bare"},
        {"id": "room-bare", "type": "call", "position": 4}
      ],
      "bans": [{"userId": "tw_banned", "name": "", "reason": "spam", "actorId": "tw_mod"}],
      "scheduledEvents": [
        {"id": "e1", "roomId": null, "interestedIds": ["tw_plain", "tw_mod"], "creatorId": "tw_mod"},
        {"id": "e2", "roomId": "room-vip", "interestedIds": []},
        {"id": "e3", "public": true},
        5,
        {"id": "e4", "roomId": 7}
      ]
    })");
}

// Document and index are built afresh on each call, so a test changes the Json and calls again
// instead of patching a built one. The default online set holds three members and tw_stranger, who
// is connected without being a member.
Json snapshot_of(const Json& whole, std::string_view viewer, bool permissions_v2 = true,
                 const OnlineUsers& online = {"tw_mod", "tw_vip", "tw_plain", "tw_stranger"}) {
    const Built built = build(whole);
    return community_snapshot(built.document, built.index, viewer, permissions_v2, online, kClock);
}

// An item without an id shows up as "?" and keeps its place, so a comparison fails on it instead
// of passing over it.
std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item.value("id", std::string("?")));
    return out;
}

// Returns a reference into the list, so the list must outlive its use; a result taken from a
// temporary snapshot has to be copied or used up within the same statement.
const Json& by_id(const Json& list, std::string_view id) {
    for (const Json& item : list)
        if (item.value("id", std::string()) == id) return item;
    // Static, so the reference returned after a miss stays valid. ADD_FAILURE is used because the
    // ASSERT_ macros return without a value and do not compile in a function that returns one.
    static const Json none;
    ADD_FAILURE() << "no " << id;
    return none;
}

using Ids = std::vector<std::string>;

TEST(CommunitySnapshot, VisibleRoomsAndCategories) {
    Json doc = community();
    // The message has the lowest sequence and two init events follow it. Getting "init-a" below
    // therefore shows that the kind is looked at and that a later init does not replace the first.
    doc["events"] = parse(R"([
      {"id": "m-0", "roomId": "room-a", "kind": "message", "sequence": 1},
      {"id": "init-a", "roomId": "room-a", "kind": "init", "sequence": 2},
      {"id": "init-a-again", "roomId": "room-a", "kind": "init", "sequence": 3}])");
    const Json plain = snapshot_of(doc, "tw_plain");
    // Ascending by position, equal positions in document order, a missing
    // position counting 0; a room the viewer may not see is left out.
    EXPECT_EQ(ids(plain["rooms"]), (Ids{"room-temp-bare", "room-a", "room-b", "room-temp", "room-bare"}));
    // A hidden category still comes with a visible room listed under it.
    EXPECT_EQ(ids(plain["categories"]), (Ids{"cat-open", "cat-hidden"}));
    EXPECT_EQ(by_id(plain["categories"], "cat-hidden"), doc["categories"][1]);

    EXPECT_EQ(by_id(plain["rooms"], "room-a")["activityGeneration"], "init-a");
    // A room without an init event keeps the key with null, and a room without stored overwrites
    // gets an empty array, so a client finds both keys either way.
    EXPECT_TRUE(by_id(plain["rooms"], "room-b")["activityGeneration"].is_null());
    EXPECT_EQ(by_id(plain["rooms"], "room-b")["overwrites"], doc["rooms"][0]["overwrites"]);
    EXPECT_EQ(by_id(plain["rooms"], "room-a")["overwrites"], Json::array());

    // room-vip denies everyone and allows r-vip, and for tw_vip the role's allow wins. It shares
    // position 1 with room-a and follows it because room-a stands earlier in the document.
    const Json vip = snapshot_of(doc, "tw_vip");
    EXPECT_EQ(ids(vip["rooms"]), (Ids{"room-temp-bare", "room-a", "room-vip", "room-b", "room-temp", "room-bare"}));
    // Holding manageRooms does not open a hidden category. tw_mod gets cat-hidden through room-b,
    // just as tw_plain does, and goes without cat-empty, which has no room.
    const Json mod = snapshot_of(doc, "tw_mod");
    EXPECT_EQ(ids(mod["categories"]), (Ids{"cat-open", "cat-hidden"}));
    // Denials do not bind the owner, so room-synced appears, and so does cat-empty although no
    // room is listed under it.
    const Json owner = snapshot_of(doc, "tw_owner");
    EXPECT_EQ(ids(owner["categories"]), (Ids{"cat-open", "cat-hidden", "cat-empty"}));
    EXPECT_EQ(ids(owner["rooms"]),
              (Ids{"room-temp-bare", "room-a", "room-vip", "room-synced", "room-b", "room-temp", "room-bare"}));
}

TEST(CommunitySnapshot, StrangersSeeNoChannelsButEveryMemberAndRole) {
    // Neither viewer is in the member list. They still receive all seven members and the roles
    // exactly as stored, while the parts they may not see come as empty arrays, not as missing
    // keys.
    for (std::string_view viewer : {"tw_stranger", ""}) {
        const Json snapshot = snapshot_of(community(), viewer);
        EXPECT_EQ(snapshot["rooms"], Json::array()) << viewer;
        EXPECT_EQ(snapshot["categories"], Json::array()) << viewer;
        EXPECT_EQ(snapshot["members"].size(), 7u) << viewer;
        EXPECT_EQ(snapshot["roles"], community()["roles"]) << viewer;
        EXPECT_EQ(snapshot["bans"], Json::array()) << viewer;
    }
    // Unclaimed: the empty viewer is not the owner of a community without one.
    Json unclaimed = community();
    unclaimed["ownerId"] = nullptr;
    EXPECT_EQ(snapshot_of(unclaimed, "")["rooms"], Json::array());
}

TEST(CommunitySnapshot, TemporaryRoomsInheritTheirParent) {
    const Json snapshot = snapshot_of(community(), "tw_plain");
    // room-temp stores userLimit 99, nsfw false and a null callQuality, and each gives way to
    // room-a's value: 8, true and a bitrate of 96. slowModeSeconds and shareHistory, which it does
    // not store, come from room-a too.
    const Json& temp = by_id(snapshot["rooms"], "room-temp");
    EXPECT_EQ(temp["userLimit"], 8);
    EXPECT_EQ(temp["slowModeSeconds"], 5);
    EXPECT_EQ(temp["nsfw"], true);
    EXPECT_EQ(temp["shareHistory"], false);
    // The parent's partial object is passed on as it is; camera and screen are not filled in from
    // the default.
    EXPECT_EQ(temp["callQuality"], parse(R"({"audioBitrate": 96})"));
    // Its parent's overwrites govern it, not its own.
    EXPECT_EQ(temp["overwrites"], Json::array());
    EXPECT_EQ(temp["temporaryParentId"], "room-a");

    // room-bare stores none of these settings, so its child ends up with the defaults. The default
    // call quality applies when the parent has no "callQuality" key, which differs from a stored
    // null.
    const Json& bare = by_id(snapshot["rooms"], "room-temp-bare");
    EXPECT_EQ(bare["userLimit"], 0);
    EXPECT_EQ(bare["slowModeSeconds"], 0);
    EXPECT_EQ(bare["nsfw"], false);
    EXPECT_EQ(bare["shareHistory"], true);
    EXPECT_EQ(bare["callQuality"], default_call_quality());
    // Spelled out as a literal because the comparison above would hold for whatever
    // default_call_quality returned.
    EXPECT_EQ(default_call_quality(), parse(R"({"audioBitrate": 64, "camera": {"bitrate": 800, "fps": 30,
        "height": 720}, "screen": {"bitrate": 1500, "fps": 15, "height": 1080}})"));

    // A parent's "callQuality" is copied whatever it holds; a temporary room
    // of a hidden parent is hidden.
    Json doc = community();
    doc["rooms"][1]["callQuality"] = nullptr;
    // The denial names one member, so tw_plain still sees both rooms in the next check while
    // tw_vip loses them. room-temp itself stores no viewChannel denial; it disappears through its
    // parent.
    doc["rooms"][1]["overwrites"] = parse(R"([{"type": "member", "targetId": "tw_vip", "deny": ["viewChannel"]}])");
    EXPECT_TRUE(by_id(snapshot_of(doc, "tw_plain")["rooms"], "room-temp")["callQuality"].is_null());
    const Ids vip_rooms = ids(snapshot_of(doc, "tw_vip")["rooms"]);
    EXPECT_EQ(std::count(vip_rooms.begin(), vip_rooms.end(), "room-temp"), 0);
    EXPECT_EQ(std::count(vip_rooms.begin(), vip_rooms.end(), "room-a"), 0);
}

TEST(CommunitySnapshot, MembersPresenceAndStatus) {
    const Json snapshot = snapshot_of(community(), "tw_plain");
    const Json& members = snapshot["members"];
    EXPECT_EQ(ids(members), (Ids{"tw_mod", "tw_vip", "tw_plain", "tw_away", "tw_frac", "tw_text", "tw_huge"}));
    struct Expect {
        const char* id;
        bool online;
        Json availability;  // null: absent
        const char* status;
    };
    // tw_vip is connected, yet others read online false with availability "online", the same pair
    // as the unconnected tw_away. A status text stays while its expiry is later than now: kNow + 1
    // keeps it, kNow blanks it. tw_huge holds 2^64 - 1, which would wrap to -1 and look expired if
    // forced into a signed 64-bit number; instead it counts as no expiry and the text stays.
    const std::vector<Expect> expected = {
        {"tw_mod", true, "dnd", ""},           // expires this very millisecond
        {"tw_vip", false, "online", "later"},  // invisible to others; expires a millisecond later
        {"tw_plain", true, nullptr, ""},       // no availability counts as visible; expiry 0
        {"tw_away", false, "online", ""},      // not connected; negative expiry
        {"tw_frac", false, nullptr, "kept"},   // a fraction is no expiry
        {"tw_text", false, nullptr, "kept"},  {"tw_huge", false, nullptr, "kept"},  // beyond 64 signed bits
    };
    for (const auto& e : expected) {
        const Json& m = by_id(members, e.id);
        EXPECT_EQ(m["online"], e.online) << e.id;
        // value() turns a missing key into null, so one comparison covers rows with and without an
        // availability.
        EXPECT_EQ(m.value("availability", Json()), e.availability) << e.id;
        EXPECT_EQ(m["statusText"], e.status) << e.id;
    }
    // Blanking an expired text leaves the stored expiry in the reply.
    EXPECT_EQ(by_id(members, "tw_mod")["statusExpiresAt"], kNow);
    // The count is the size of the connected set, not the number of members shown online, which is
    // two. It includes the invisible tw_vip and the non-member tw_stranger.
    EXPECT_EQ(snapshot["onlineCount"], 4);

    // The invisible member sees their own choice.
    const Json own = by_id(snapshot_of(community(), "tw_vip")["members"], "tw_vip");
    EXPECT_EQ(own["availability"], "invisible");
    EXPECT_EQ(own["online"], false);
}

TEST(CommunitySnapshot, LegacyViewer) {
    Json doc = community();
    // Together with r-mod and r-vip these make 62 roles, past the legacy limit of 50. The everyone
    // role is not in the legacy list, so two roles precede the extras and index 49 holds extra-47.
    for (int i = 0; i < 60; ++i)
        doc["roles"].push_back({{"id", "extra-" + std::to_string(i)}, {"name", "x"}, {"position", 1}});
    // A permission entry that is not a string is skipped without failing the snapshot.
    doc["roles"][1]["permissions"].push_back(7);
    const Json snapshot = snapshot_of(doc, "tw_mod", false);

    for (const Json& member : snapshot["members"]) {
        EXPECT_FALSE(member.contains("availability"));
        EXPECT_FALSE(member.contains("statusText"));
        EXPECT_FALSE(member.contains("statusExpiresAt"));
        EXPECT_TRUE(member.contains("online"));
    }
    for (const Json& room : snapshot["rooms"]) {
        EXPECT_FALSE(room.contains("overwrites"));
        EXPECT_TRUE(room.contains("activityGeneration"));
    }
    const Json& roles = snapshot["roles"];
    ASSERT_EQ(roles.size(), 50u);
    // A legacy role is cut down to id, name and permissions, and permissions such as banMembers,
    // pinMessages and useSoundboard drop out. A role left with none, like r-vip, is still sent
    // with an empty list.
    EXPECT_EQ(roles[0], parse(R"({"id": "r-mod", "name": "mod", "permissions": ["manageRooms", "manageRoles"]})"));
    EXPECT_EQ(roles[1], parse(R"({"id": "r-vip", "name": "vip", "permissions": []})"));
    EXPECT_EQ(roles[49]["id"], "extra-47");
    // Categories keep their own stored overwrites.
    EXPECT_TRUE(by_id(snapshot["categories"], "cat-hidden").contains("overwrites"));
}

// tw_mod may ban through r-mod's banMembers, tw_owner through ownership alone. A viewer who may
// not ban gets the same empty array as a community without bans, so the reply does not reveal
// which case it is.
TEST(CommunitySnapshot, BansOnlyForThoseWhoMayBan) {
    const Json doc = community();
    EXPECT_EQ(snapshot_of(doc, "tw_mod")["bans"], doc["bans"]);
    EXPECT_EQ(snapshot_of(doc, "tw_owner")["bans"], doc["bans"]);
    EXPECT_EQ(snapshot_of(doc, "tw_plain")["bans"], Json::array());
    Json without = doc;
    without.erase("bans");
    EXPECT_EQ(snapshot_of(without, "tw_mod")["bans"], Json::array());
}

TEST(CommunitySnapshot, ScheduledEventsTheViewerMaySee) {
    // e2 is dropped because room-vip is hidden from tw_plain, 5 because it is no object, and e4
    // because its roomId is not a string. A null or missing roomId ties an event to no room, so e1
    // and e3 stay. The interestedIds list is replaced by its length and a flag for the viewer: two
    // ids including tw_plain give 2 and true.
    const Json plain = snapshot_of(community(), "tw_plain")["scheduledEvents"];
    EXPECT_EQ(plain, parse(R"([
      {"id": "e1", "roomId": null, "creatorId": "tw_mod", "interestedCount": 2, "interested": true},
      {"id": "e3", "public": true, "interestedCount": 0, "interested": false}])"));
    const Json vip = snapshot_of(community(), "tw_vip")["scheduledEvents"];
    EXPECT_EQ(ids(vip), (Ids{"e1", "e2", "e3"}));
    EXPECT_EQ(vip[0]["interested"], false);
    // The stand-alone listing answers the same.
    EXPECT_EQ(visible_scheduled_events(tw::StateRef(community()), std::optional<std::string_view>("tw_vip")), vip);
}

TEST(CommunitySnapshot, FlagsRevisionsAndDefaults) {
    const Json full = snapshot_of(community(), "tw_plain");
    EXPECT_EQ(full["passwordProtected"], true);
    EXPECT_EQ(full["fileUploadsEnabled"], false);
    EXPECT_EQ(full["channelLayoutRevision"], 7);
    EXPECT_EQ(full["id"], "c-1");
    EXPECT_EQ(full["name"], "Club");
    EXPECT_EQ(full["ownerId"], "tw_owner");

    // Compares the whole object, so a key added to or removed from the snapshot must be changed
    // here as well.
    const Json empty = snapshot_of(Json::object(), "tw_plain", true, {});
    EXPECT_EQ(empty, parse(R"({
      "activitySupported": true, "allowPublicEventsWithPassword": false, "bans": [],
      "branding": {"banner": null, "icon": null}, "brandingCropSupported": true, "categories": [],
      "channelCategoriesSupported": true, "channelLayoutRevision": 0, "channelLimitsSupported": true,
      "communityFeaturesSupported": true, "eventPrivacyRevision": 0, "expressions": [],
      "fileUploadControlSupported": true, "fileUploadsEnabled": true, "historySharingSupported": true,
      "id": null, "maxVoiceParticipants": 64, "members": [], "moderationSupported": true, "name": null,
      "onlineCount": 0, "ownerId": null, "passwordProtected": false, "roles": [], "rooms": [],
      "scheduledEvents": [], "serverPasswordSupported": true, "soundboard": [], "temporaryRoomsSupported": true,
      "voiceChatSupported": true, "voiceStatusSupported": true})"));

    // Values of the wrong kind fall back to the default: a negative revision and the
    // fractional-typed 2.0 both read as 0, and "no" leaves uploads enabled. Branding and
    // expressions are passed through as stored instead, so branding gains no null banner, and a
    // stored null for expressions stays null where a missing key gives an empty array.
    Json odd = parse(R"({"channelLayoutRevision": -3, "eventPrivacyRevision": 2.0, "access": {"passwordHash": 5},
      "fileLimits": {"uploadsEnabled": "no"}, "allowPublicEventsWithPassword": true, "branding": {"icon": "a.webp"},
      "soundboard": [{"id": "s"}], "expressions": null})");
    const Json read = snapshot_of(odd, "tw_plain");
    EXPECT_EQ(read["channelLayoutRevision"], 0);
    EXPECT_EQ(read["eventPrivacyRevision"], 0);
    EXPECT_EQ(read["passwordProtected"], false);
    EXPECT_EQ(read["fileUploadsEnabled"], true);
    EXPECT_EQ(read["allowPublicEventsWithPassword"], true);
    EXPECT_EQ(read["branding"], odd["branding"]);
    EXPECT_EQ(read["soundboard"], odd["soundboard"]);
    EXPECT_TRUE(read["expressions"].is_null());
}

}  // namespace
}  // namespace tw
