/*
 * Checks the snapshot message that a viewer of a community receives: what the viewer's capability
 * flags let through, and that every way of writing the message gives the same text. A fixture goes
 * through build() into a document and an index, which both writers read. snapshot_message makes
 * one message as Json; the first tests hold it to spelled-out values, and the later ones use it as
 * the yardstick for snapshot_message_texts. That writer serves many viewers at once and can reuse
 * texts from a SnapshotListCache. The cache tests carry versions and cache from call to call, so
 * the order of their calls matters.
 */
#include "realtime/snapshot_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/shared_text_set.hpp"
#include "community/domain.hpp"
#include "built_document.hpp"
#include "store/sealed.hpp"
#include "support/manual_clock.hpp"

namespace tw {
namespace {

// Time stands still here, so two messages built one after the other can be compared as text.
// Statuses in the fixtures that expire at 5 are long over at this time.
const twtest::FixedWallClock kClock{std::chrono::milliseconds(1'700'000'000'000)};

// Takes the text by value because it is edited before parsing. The match is case-sensitive, so the
// role name "@everyone" stays as written.
Json parse(std::string text) {
    // Each pass replaces one placeholder of 8 characters and searches again from the start. The
    // loop ends only as long as the role id does not itself contain the placeholder.
    for (std::size_t at; (at = text.find("EVERYONE")) != std::string::npos;) text.replace(at, 8, kEveryoneRoleId);
    return Json::parse(text);
}

// The owner sees every room and the bans; "tw_mod" holds both moderation
// permissions and a community-feature one.
Json community() {
    // The room ids name the case they stand for: limits just at and just above 6, bitrates just at
    // and just above 128, and values that are zero, negative, fractional or text. "temp" stores
    // neither limit nor quality, and "r-odd" has a string where a list belongs.
    return parse(R"({
      "id": "c-1", "name": "Club", "ownerId": "tw_owner",
      "roles": [
        {"id": "EVERYONE", "name": "@everyone", "permissions": ["viewChannel", "useSoundboard", "connect"]},
        {"id": "r-mod", "name": "mod", "permissions": ["kickMembers", "manageEvents", "banMembers", "pinMessages"]},
        {"id": "r-odd", "name": "odd", "permissions": "kickMembers"}
      ],
      "members": [
        {"id": "tw_mod", "roleIds": ["r-mod"]},
        {"id": "tw_plain"}
      ],
      "categories": [
        {"id": "cat", "name": "c", "overwrites": [{"type": "role", "targetId": "r-mod",
                                                    "allow": ["manageSoundboard", "sendMessages"]}]}
      ],
      "rooms": [
        {"id": "big", "userLimit": 12, "categoryId": "cat", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "deny": ["useSoundboard"], "allow": ["manageEvents"]}],
         "callQuality": {"audioMode": "music", "audioBitrate": 256}},
        {"id": "at-6", "userLimit": 6, "callQuality": {"audioBitrate": 128}},
        {"id": "at-7", "userLimit": 7, "callQuality": {"audioBitrate": 129, "audioMode": "voice"}},
        {"id": "none", "userLimit": 0, "callQuality": {"audioBitrate": 96}},
        {"id": "negative", "userLimit": -12, "callQuality": {"audioBitrate": -300}},
        {"id": "fraction", "userLimit": 12.5, "callQuality": {"audioBitrate": 256.5}},
        {"id": "text", "userLimit": "12", "callQuality": "high"},
        {"id": "temp", "temporaryParentId": "big"}
      ],
      "bans": [{"userId": "tw_gone", "reason": "spam"}],
      "devices": [
        {"id": "d-1", "accountId": "tw_plain", "permissions": ["manageEvents"]},
        {"id": "d-2", "accountId": "tw_gone"},
        "not a device",
        {"id": "d-3"},
        {"id": "d-4", "accountId": "tw_mod", "allow": ["useSoundboard"]},
        {"id": "d-5", "accountId": 7}
      ]
    })");
}

// Returns a reference into the list, so the list has to outlive the result. With duplicate ids the
// first match wins, and entries that are not objects are passed over.
const Json& by_id(const Json& list, std::string_view id) {
    for (const Json& item : list)
        if (item.is_object() && item.value("id", std::string()) == id) return item;
    // A static null gives the function something valid to refer to when the id is missing.
    static const Json none;
    // This records a failure without leaving the function, which a fatal assertion could not do
    // here because the function returns a value.
    ADD_FAILURE() << "no " << id;
    return none;
}

// Every name listed in a "permissions", "allow" or "deny" array anywhere.
std::set<std::string> listed_permissions(const Json& value) {
    // A set is enough, since the callers ask whether a name is listed at all and not where or how
    // often.
    std::set<std::string> names;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A list key whose value is not an array falls to the recursive branch. The string
            // under "r-odd" therefore adds nothing: it is neither object nor array.
            const bool list = it.key() == "permissions" || it.key() == "allow" || it.key() == "deny";
            if (list && it->is_array()) {
                for (const Json& name : *it)
                    if (name.is_string()) names.insert(name.get<std::string>());
            } else {
                // Recursion reaches lists at any depth, such as the "allow" of an overwrite inside
                // a category.
                names.merge(listed_permissions(*it));
            }
        }
    } else if (value.is_array()) {
        // Entries that are plain values give an empty set, so mixed arrays need no check here.
        for (const Json& item : value) names.merge(listed_permissions(item));
    }
    return names;
}

// Walks all 64 combinations of five viewer flags and the sfu switch, and derives each expected
// value from the flags instead of from stored output.
TEST(SnapshotMessages, CapabilityFieldsAndTrimsForEveryFlagCombination) {
    const Built built = build(community());
    // The device list does not depend on the viewer, so one list serves the whole loop.
    const Json devices = member_device_list(built.document);
    for (unsigned flags = 0; flags < 64; ++flags) {
        // Bits 0 to 4 fill the viewer's flags in the order of its fields and bit 5 is sfu. For
        // example, flags 37 is 32 + 4 + 1: the first and third flags are on, and so is sfu.
        const SnapshotViewer viewer{"tw_mod", (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0,
                                    (flags & 8) != 0, (flags & 16) != 0};
        const bool sfu = (flags & 32) != 0;
        const bool large = viewer.large_voice, quality = viewer.voice_quality_v2;
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        const Json message = snapshot_message(built.document, built.index, viewer, {"tw_mod"}, sfu, devices, kClock);
        // Stops the test if the message has any other shape, since the lookups below rely on it.
        // The exact size also shows that nothing stands beside "type" and "snapshot".
        ASSERT_EQ(message.size(), 2u);
        EXPECT_EQ(message["type"], "snapshot");
        const Json& s = message["snapshot"];

        for (const char* key : {"communityDevicesSupported", "typingSupported", "deliveryReceiptsSupported",
                                "heartbeatSupported", "watchTogetherSupported", "roomGamesSupported"})
            EXPECT_EQ(s[key], true) << key;
        EXPECT_EQ(s["voiceQualityV2Supported"], quality);
        EXPECT_EQ(s["largeVoiceSupported"], large);
        // Both conditions count: a viewer without large voice is told that sfu is unavailable even
        // when the server has it.
        EXPECT_EQ(s["sfuVoiceAvailable"], large && sfu);
        EXPECT_EQ(s["defaultVoiceParticipants"], large ? 10u : 6u);
        // Three outcomes: 6 without large voice whatever sfu says, 10 with large voice alone, and
        // 64 with both.
        EXPECT_EQ(s["maxVoiceParticipants"], !large ? 6u : (sfu ? 64u : 10u));
        // Json compares numbers by value, so a signed 6 would pass the line above. The type needs
        // a check of its own.
        EXPECT_TRUE(s["maxVoiceParticipants"].is_number_unsigned());

        // Room limits: only unsigned integers above 6 are lowered.
        const Json& rooms = s["rooms"];
        EXPECT_EQ(by_id(rooms, "big")["userLimit"], large ? 12u : 6u);
        // "temp" stores no limit. The 12 comes from "big", its temporary parent, and is lowered to
        // 6 in the same way as the parent's own.
        EXPECT_EQ(by_id(rooms, "temp")["userLimit"], large ? 12u : 6u);
        // 7 is the smallest limit that is lowered; "at-6" below sits on the boundary and stays.
        EXPECT_EQ(by_id(rooms, "at-7")["userLimit"], large ? 7u : 6u);
        EXPECT_EQ(by_id(rooms, "at-6")["userLimit"], 6u);
        EXPECT_EQ(by_id(rooms, "none")["userLimit"], 0u);
        // Odd values pass through as stored, whatever the flags: -12 is not unsigned, 12.5 is not
        // an integer and "12" is not a number.
        EXPECT_EQ(by_id(rooms, "negative")["userLimit"], -12);
        EXPECT_EQ(by_id(rooms, "fraction")["userLimit"], 12.5);
        EXPECT_EQ(by_id(rooms, "text")["userLimit"], "12");

        // Call quality: no audio mode and at most 128 for older clients.
        struct Quality {
            const char* room;
            Json bitrate, bitrate_trimmed;
            const char* mode;  // null: none stored
        };
        // The bitrates follow the same pattern as the limits: 129 drops to 128, while 128 and 96
        // stay, and so do -300 and 256.5. "temp" again shows the values of "big".
        for (const Quality& q : std::vector<Quality>{{"big", 256u, 128u, "music"},
                                                     {"temp", 256u, 128u, "music"},
                                                     {"at-7", 129u, 128u, "voice"},
                                                     {"at-6", 128u, 128u, nullptr},
                                                     {"none", 96u, 96u, nullptr},
                                                     {"negative", -300, -300, nullptr},
                                                     {"fraction", 256.5, 256.5, nullptr}}) {
            // "text" is left out of the table because its call quality is a string, which has no
            // fields to look up; it is compared whole after the loop.
            const Json& call = by_id(rooms, q.room)["callQuality"];
            EXPECT_EQ(call["audioBitrate"], quality ? q.bitrate : q.bitrate_trimmed) << q.room;
            // The mode has to be absent, not null, both for a client without the capability and
            // for a room that never stored one.
            EXPECT_EQ(call.contains("audioMode"), quality && q.mode != nullptr) << q.room;
        }
        EXPECT_EQ(by_id(rooms, "text")["callQuality"], "high");

        // Moderation: the ban list and the two moderation permissions. A
        // legacy client's roles never carry them.
        EXPECT_EQ(s.contains("bans"), viewer.moderation);
        // Without moderation the key itself is missing, so the contents can be compared only on
        // this side.
        if (viewer.moderation) {
            EXPECT_EQ(s["bans"], community()["bans"]);
        }
        // The exact lists below hold for clients with permissions_v2; legacy clients are covered
        // by the looser checks further down.
        if (viewer.permissions_v2) {
            const Json& mod = by_id(s["roles"], "r-mod")["permissions"];
            // "pinMessages" survives all four cases because neither capability governs it.
            // "kickMembers" and "banMembers" need moderation, "manageEvents" needs community
            // features, and the names that remain keep their stored order.
            EXPECT_EQ(mod, viewer.moderation && viewer.community_features
                               ? parse(R"(["kickMembers", "manageEvents", "banMembers", "pinMessages"])")
                           : viewer.moderation ? parse(R"(["kickMembers", "banMembers", "pinMessages"])")
                           : viewer.community_features ? parse(R"(["manageEvents", "pinMessages"])")
                                                       : parse(R"(["pinMessages"])"));
            // A value that is not a list is handed on unfiltered, even to a viewer without
            // moderation.
            EXPECT_EQ(by_id(s["roles"], "r-odd")["permissions"], "kickMembers");
        }

        // Community features: gone from roles and overwrites, never from the
        // devices, which are added afterwards and the same for everyone.
        Json without_devices = s;
        // Devices "d-1" and "d-4" list "manageEvents" and "useSoundboard" themselves. Left in,
        // they would make those names appear present for viewers from whom they must be hidden.
        without_devices.erase("devices");
        const auto names = listed_permissions(without_devices);
        for (const char* feature : {"manageEvents", "manageSoundboard", "useSoundboard"}) {
            const bool listed = names.contains(feature);
            // The two lines are implications. With community features off the name must be absent;
            // with them on and permissions_v2 on it must be present. A legacy client with the
            // features on is bound by neither.
            EXPECT_TRUE(viewer.community_features || !listed) << feature;
            EXPECT_TRUE(!viewer.community_features || !viewer.permissions_v2 || listed) << feature;
        }
        // A legacy client still gets a category's own overwrites.
        EXPECT_EQ(names.contains("manageSoundboard"), viewer.community_features);
        EXPECT_EQ(s["devices"], devices);
    }
}

// Covers which device records count as belonging to a member, and that the result is an array for
// every shape of input.
TEST(SnapshotMessages, DevicesOfCurrentMembersOnly) {
    const Json doc = community();
    // Entries 0 and 4 belong to "tw_plain" and "tw_mod". The others drop out: "tw_gone" is no
    // member, and the rest have no text account id.
    EXPECT_EQ(member_device_list(tw::StateRef(doc)), Json::array({doc["devices"][0], doc["devices"][4]}));

    // A member without a text id owns the records without a text account id.
    Json nameless = doc;
    // Once a member without an id exists, an owner that cannot be read matches that member. Even
    // the plain string is then kept, and entry 1 alone is dropped, because its text id "tw_gone"
    // still matches nobody.
    nameless["members"].push_back(parse(R"({"name": "no id"})"));
    EXPECT_EQ(member_device_list(tw::StateRef(nameless)),
              Json::array({doc["devices"][0], doc["devices"][2], doc["devices"][3], doc["devices"][4],
                           doc["devices"][5]}));

    // Null, an object, an empty array and a list with no member's device all have to give an empty
    // array, never null.
    for (const char* devices : {"null", "{}", "[]", R"([{"id": "d", "accountId": "tw_gone"}])"}) {
        Json other = doc;
        other["devices"] = parse(devices);
        EXPECT_EQ(member_device_list(tw::StateRef(other)), Json::array()) << devices;
    }
    Json none = doc;
    // With the key gone altogether, the message must still carry "devices" as an empty array.
    none.erase("devices");
    const Built built = build(none);
    const Json message = snapshot_message(built.document, built.index, {"tw_plain"}, {}, false,
                                          member_device_list(tw::StateRef(none)), kClock);
    EXPECT_EQ(message["snapshot"]["devices"], Json::array());
}

// Ties the text writer to the Json builder: same content, same compact form, and result i belongs
// to viewer i.
TEST(SnapshotMessages, TextsAreTheCompactMessagesInViewerOrder) {
    const Built built = build(community());
    // The mix has all flags on, all left at their defaults, an empty member id and the owner, so
    // neighbouring texts differ and a swapped order would show.
    const std::vector<SnapshotViewer> viewers = {
        {"tw_plain", true, true, true, true, true}, {"tw_mod"}, {"", true}, {"tw_owner", false, true}};
    const OnlineUsers online{"tw_plain", "tw_mod"};
    const auto texts = snapshot_message_texts(built.document, built.index, viewers, online, true, kClock);
    // A fatal check, because the loop below indexes texts by the viewer's position.
    ASSERT_EQ(texts.size(), viewers.size());
    const Json devices = member_device_list(built.document);
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        const std::string text = texts[i]->flat();
        EXPECT_EQ(text, json_compact(snapshot_message(built.document, built.index, viewers[i], online, true,
                                                      devices, kClock)));
        // Pins the key order at both ends: "snapshot" comes before "type", and "activitySupported"
        // opens the snapshot. A writer that puts the text together from pieces has to keep to this
        // order.
        EXPECT_TRUE(text.starts_with(R"({"snapshot":{"activitySupported":true,)"));
        EXPECT_TRUE(text.ends_with(R"(},"type":"snapshot"})"));
    }
}

// Everything a viewer's output can hinge on: role sets, overwrites of roles
// and of one member, a synced room, temporary rooms (one orphaned), hidden
// categories shown through their rooms, invisible members (one without an
// id, one listed twice), expired statuses, scheduled events in hidden rooms
// and with interest lists, community-feature names outside roles, devices of
// members and of others.
Json varied() {
    // Tests below reach some entries by position: members 2 and 6, role 2, category 1 and room 6.
    // New entries belong at the end of their list, or those positions have to be adjusted. The
    // repeated ids "tw_see", "tw_both" and "lobby" carry different data each time, so picking the
    // wrong one of a pair can change the output.
    return parse(R"({
      "id": "c-2", "name": "Varied", "ownerId": "tw_owner", "channelLayoutRevision": 3,
      "activityReads": {"tw_see": {"r-1": {"generation": "e-1", "sequence": 4}}},
      "files": {"u-1": {"created": 1, "room": "r-1", "owner": "tw_see", "size": 1, "complete": true}},
      "branding": {"icon": "i.webp", "permissions": ["useSoundboard", "x"]},
      "roles": [
        {"id": "EVERYONE", "name": "@everyone", "permissions": ["sendMessages", "useSoundboard", "viewChannel"]},
        {"id": "r-mod", "name": "mod", "permissions": ["kickMembers", "banMembers", "manageEvents", "connect"]},
        {"id": "r-see", "name": "see", "permissions": ["viewChannel", "manageSoundboard"]},
        {"id": "r-admin", "name": "admin", "permissions": ["administrator"]}
      ],
      "members": [
        {"id": "tw_mod", "roleIds": ["r-mod"], "availability": "dnd", "statusText": "s", "statusExpiresAt": 5},
        {"id": "tw_see", "roleIds": ["r-see"], "availability": "invisible", "statusText": "t"},
        {"id": "tw_see2", "roleIds": ["r-see"], "allow": ["manageEvents"]},
        {"id": "tw_named", "roleIds": ["r-see"]},
        {"id": "tw_both", "roleIds": ["r-see", "r-mod"], "availability": "invisible"},
        {"id": "tw_admin", "roleIds": ["r-admin"]},
        {"id": "tw_bare"},
        {"availability": "invisible", "statusText": "nameless"},
        {"id": "tw_see", "roleIds": [], "availability": "online"},
        {"id": "tw_both", "availability": "invisible"}
      ],
      "categories": [
        {"id": "cat-a", "name": "a", "position": 2},
        {"id": "cat-hidden", "name": "h", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel", "useSoundboard"]},
          {"type": "role", "targetId": "r-see", "deny": ["viewChannel"], "allow": ["manageEvents"]}]},
        {"id": "cat-empty", "name": "e", "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel"]},
          {"type": "member", "targetId": "tw_named", "allow": ["viewChannel"]}]}
      ],
      "rooms": [
        {"id": "lobby", "position": 1, "categoryId": "cat-a", "userLimit": 20,
         "callQuality": {"audioMode": "music", "audioBitrate": 320}},
        {"id": "secret", "position": 1, "categoryId": "cat-hidden", "overwrites": [
          {"type": "role", "targetId": "r-mod", "allow": ["viewChannel", "manageSoundboard"]},
          {"type": "member", "targetId": "tw_named", "deny": ["viewChannel", "useSoundboard"]}]},
        {"id": "synced", "position": 0, "categoryId": "cat-hidden", "permissionsSynced": true, "userLimit": 3},
        {"id": "temp", "temporaryParentId": "lobby", "position": 5},
        {"id": "orphan", "temporaryParentId": "gone", "position": 5},
        {"id": "mods", "position": 3, "userLimit": 7, "overwrites": [
          {"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel"]},
          {"type": "role", "targetId": "r-mod", "allow": ["viewChannel"]}]},
        {"id": "lobby", "position": 9, "name": "same id as the lobby", "overwrites": [
          {"type": "member", "targetId": "tw_named", "deny": ["viewChannel"]}]}
      ],
      "bans": [{"userId": "tw_gone", "allow": ["manageEvents"]}],
      "scheduledEvents": [
        {"id": "e-open", "roomId": null, "interestedIds": ["tw_see", "tw_mod", "tw_see", 3, ""]},
        {"id": "e-secret", "roomId": "secret", "interestedIds": ["tw_named", "tw_mod"]},
        {"id": "e-mods", "roomId": "mods", "interestedIds": ["tw_see2"], "allow": ["useSoundboard"]},
        {"id": "e-cat", "roomId": "cat-hidden", "interestedIds": "tw_mod"},
        {"id": "e-odd", "roomId": 4},
        "not an event"
      ],
      "devices": [
        {"id": "d-1", "accountId": "tw_see", "deny": ["manageEvents"]},
        {"id": "d-2", "accountId": "tw_stranger"},
        {"id": "d-3", "accountId": "tw_both"}
      ]
    })");
}

// Sharing work between viewers must not leak one viewer's view into another's. The test therefore
// writes 320 viewers in one call and compares each with a message built separately.
TEST(SnapshotMessages, SharedBuildEqualsEachViewerBuiltAlone) {
    const Built built = build(varied());
    // "tw_stranger" and the empty id are online without being listed as members by those ids.
    const OnlineUsers online{"tw_see", "tw_both", "tw_mod", "tw_stranger", ""};
    const Json devices = member_device_list(built.document);
    std::vector<SnapshotViewer> viewers;
    // Ten ids with 32 flag sets each, in this order, so viewer i has id i / 32 and flags i % 32.
    // "tw_owner" and "tw_stranger" have no member entry.
    for (std::string_view id : {"tw_owner", "tw_mod", "tw_see", "tw_see2", "tw_named", "tw_both", "tw_admin",
                                "tw_bare", "tw_stranger", ""})
        for (unsigned flags = 0; flags < 32; ++flags)
            viewers.push_back({id, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0,
                               (flags & 16) != 0});
    for (bool sfu : {false, true}) {
        const auto texts = snapshot_message_texts(built.document, built.index, viewers, online, sfu, kClock);
        ASSERT_EQ(texts.size(), viewers.size());
        // The assertion is fatal so that one fault shared by many viewers prints a single pair of
        // long texts, not hundreds.
        for (std::size_t i = 0; i < viewers.size(); ++i)
            ASSERT_EQ(texts[i]->flat(), json_compact(snapshot_message(built.document, built.index, viewers[i],
                                                                      online, sfu, devices, kClock)))
                << "viewer " << viewers[i].member_id << " flags " << i % 32 << " sfu " << sfu;
        // Alone, as the requester of a command gets it.
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            // The pointer and the 1 make a span over a single viewer, so nothing can be shared
            // with others in this call.
            const auto alone = snapshot_message_texts(built.document, built.index, {&viewers[i], 1}, online, sfu, kClock);
            ASSERT_EQ(alone.size(), 1u);
            // Comparing with the shared text is enough, since that one has just been matched
            // against the separately built message.
            ASSERT_EQ(*alone[0], *texts[i]) << "alone: viewer " << viewers[i].member_id << " flags " << i % 32;
        }
    }

    // A viewer listed twice gets the very same text.
    const std::vector<SnapshotViewer> twice = {viewers[40], viewers[41], viewers[40]};
    const auto texts = snapshot_message_texts(built.document, built.index, twice, online, false, kClock);
    // This compares the handles, not the characters: both places must refer to one text object.
    // The next line follows the handles and compares contents.
    EXPECT_EQ(texts[0], texts[2]);
    EXPECT_NE(*texts[0], *texts[1]);
}

// The ban list is written from the document as it stands, whatever it holds;
// a community without one shows the empty list.
TEST(SnapshotMessages, BanListsOfEveryShape) {
    // The null entry stands for a missing key. The others are an empty list, a string, an object
    // with a permission list of its own, and a list with an entry that is not an object.
    const Json shapes[] = {Json(), Json::array(), Json("odd"), Json{{"allow", {"manageEvents", "x"}}},
                           parse(R"([{"userId": "tw_gone", "deny": ["useSoundboard"]}, 3])")};
    const OnlineUsers online{"tw_mod"};
    for (const Json& bans : shapes) {
        Json document = community();
        // Null erases the key instead of being stored as a value.
        if (bans.is_null())
            document.erase("bans");
        else
            document["bans"] = bans;
        const Built built = build(document);
        const Json devices = member_device_list(built.document);
        std::vector<SnapshotViewer> viewers;
        // Stepping by 2 leaves bit 0 unused: the first flag stays true while the other four take
        // all 16 combinations. In a failure message, viewers 0 to 15 are the owner and 16 to 31
        // are "tw_plain".
        for (std::string_view id : {"tw_owner", "tw_plain"})
            for (unsigned flags = 0; flags < 32; flags += 2)
                viewers.push_back({id, true, (flags & 2) == 0, (flags & 4) != 0, (flags & 8) != 0, (flags & 16) != 0});
        const auto texts = snapshot_message_texts(built.document, built.index, viewers, online, false, kClock);
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            const std::string alone = json_compact(
                snapshot_message(built.document, built.index, viewers[i], online, false, devices, kClock));
            ASSERT_EQ(texts[i]->flat(), alone) << bans.dump() << " viewer " << i;
            // The single-viewer call is checked as well, so both paths have to agree on each odd
            // shape.
            ASSERT_EQ(snapshot_message_texts(built.document, built.index, {&viewers[i], 1}, online, false, kClock)[0]
                          ->flat(),
                      alone)
                << bans.dump() << " viewer " << i << " alone";
        }
    }
}

// A broadcast that reads the long lists in place and keeps what it wrote of
// them: the state given without its lists, the lists beside it with their
// versions, as the server's broadcasts read a committed state.
struct KeptBroadcast {
    // The full document stays whole; the constructor works on copies of it.
    Json whole;
    Built rest;
    // Holds the lists that the next member is made from, and stays beside it so that both live
    // equally long.
    StateLists held;
    SnapshotLists lists;

    KeptBroadcast(Json document, const StateListTexts& versions) : whole(std::move(document)) {
        // The rest is built without these three lists, so their content has to come from what is
        // passed beside it.
        Json without = whole;
        // The lists the snapshot reads through SnapshotLists; the rooms stay
        // with the document.
        for (std::string_view key : {"bans", "devices", "members"}) without.erase(std::string(key));
        rest = build(std::move(without));
        // A second copy, because the first has already lost its lists.
        Json split = whole;
        held.take_from(split);
        lists = SnapshotLists::of(held);
        // Has to follow the assignment above, which would otherwise overwrite the versions.
        lists.versions = versions;
    }

    // The caller passes the cache in, so several broadcasts can share one and find what an earlier
    // one kept. The sfu switch is fixed to true here and in alone(); the two must match for their
    // texts to be comparable.
    std::vector<std::string> texts(SnapshotListCache& cache, std::span<const SnapshotViewer> viewers,
                                   const OnlineUsers& online, const WallClock& clock) const {
        std::vector<std::string> flat;
        for (const auto& text :
             snapshot_message_texts(rest.document, rest.index, lists, cache, viewers, online, true, clock))
            flat.push_back(text->flat());
        return flat;
    }
};

// Each viewer's message built alone from the whole document.
std::vector<std::string> alone(const Json& whole, std::span<const SnapshotViewer> viewers, const OnlineUsers& online,
                               const WallClock& clock) {
    // Uses no cache and no split lists, which makes the result independent of everything the cache
    // tests vary.
    const Built built = build(whole);
    const Json devices = member_device_list(built.document);
    std::vector<std::string> flat;
    for (const SnapshotViewer& viewer : viewers)
        flat.push_back(json_compact(snapshot_message(built.document, built.index, viewer, online, true, devices, clock)));
    return flat;
}

// Goes through the things a kept text depends on, changing one at a time: list versions, who is
// online, and the time.
TEST(SnapshotMessages, KeptListTextsServeOnlyTheVersionsOnlineSetAndTimeTheyWereWrittenFor) {
    // A clock that can be moved, since the last part lets a status expire between two calls.
    twtest::ManualWallClock clock{std::chrono::milliseconds(1'700'000'000'000)};
    Json first = varied();
    // A status that expires a second from now, and one already expired.
    first["members"][2]["statusText"] = "soon over";
    // Exactly 1'000 ms after the clock's start, so the later advance lands on the moment of expiry
    // itself.
    first["members"][2]["statusExpiresAt"] = 1'700'000'001'000;
    std::vector<SnapshotViewer> viewers;
    // Five ids with flags 0, 3, 6 up to 30 give 55 viewers. This is a sample, but each flag still
    // occurs both on and off.
    for (std::string_view id : {"tw_owner", "tw_mod", "tw_see", "tw_both", ""})
        for (unsigned flags = 0; flags < 32; flags += 3)
            viewers.push_back({id, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0,
                               (flags & 16) != 0});
    // Each call makes a new set and fills it before handing it over as const, so two results never
    // share a set.
    const auto online_set = [](std::initializer_list<std::string_view> ids) {
        auto set = std::make_shared<SharedTextSet>();
        for (std::string_view id : ids) set->insert(id);
        return OnlineUsers(std::shared_ptr<const SharedTextSet>(std::move(set)));
    };
    const OnlineUsers online = online_set({"tw_see", "tw_mod", "tw_see2"});
    const StateListTexts versions = StateListTexts::fresh();
    SnapshotListCache cache;

    // The first call finds an empty cache and fills it; the comparisons that follow depend on what
    // it leaves there.
    const KeptBroadcast one(first, versions);
    EXPECT_EQ(one.texts(cache, viewers, online, clock), alone(first, viewers, online, clock));

    // Lists that differ under the same versions: the texts kept are served,
    // which shows they are kept (the store never gives two lists one text).
    Json second = first;
    // All three edits would show in freshly written texts. The new device belongs to "tw_bare", a
    // member; a stranger's device would be filtered out and prove nothing.
    second["members"][6]["name"] = "renamed";
    second["bans"].push_back(parse(R"({"userId": "tw_other"})"));
    second["devices"].push_back(parse(R"({"id": "d-9", "accountId": "tw_bare"})"));
    // The broadcast holds the second document, yet the expected texts come from the first: equal
    // versions alone decide that kept texts are served.
    const KeptBroadcast same_versions(second, versions);
    EXPECT_EQ(same_versions.texts(cache, viewers, online, clock), alone(first, viewers, online, clock));

    // Each list under a version of its own is written again.
    for (std::size_t changed = 0; changed < kLongStateLists.size(); ++changed) {
        StateListTexts next = versions;
        // One list gets a new version and the others keep theirs, so their kept texts remain
        // usable.
        next.lists[changed] = StateListTexts::fresh().lists[changed];
        Json expected = first;
        // The expected document takes just this list from the second one. Where the two documents
        // agree on a list, the new version alone must not alter the output.
        expected[std::string(kLongStateLists[changed])] = second[std::string(kLongStateLists[changed])];
        // A cache for each round, so that texts written for one changed list cannot help or hide a
        // fault in the next.
        SnapshotListCache own;
        const KeptBroadcast seeded(first, versions);
        // The result is dropped; the call is made to fill the cache with texts of the first
        // document.
        seeded.texts(own, viewers, online, clock);
        EXPECT_EQ(KeptBroadcast(expected, next).texts(own, viewers, online, clock),
                  alone(expected, viewers, online, clock))
            << kLongStateLists[changed];
    }

    // Another set of who is online, and a status that expires, are written
    // again too.
    const OnlineUsers others = online_set({"tw_both"});
    // The lists and versions are those of the first call, so the online set is the one thing that
    // can make the kept texts wrong.
    EXPECT_EQ(one.texts(cache, viewers, others, clock), alone(first, viewers, others, clock));
    // Moves the clock to 1'700'000'001'000, the value stored in "statusExpiresAt". Versions and
    // online set stay the same, leaving time as the sole difference.
    clock.advance(std::chrono::milliseconds(1'000));
    const auto expired = one.texts(cache, viewers, others, clock);
    EXPECT_EQ(expired, alone(first, viewers, others, clock));
    // One millisecond earlier the status still stands, so those texts must differ. This shows that
    // the expiry is visible in the output and that a status is already over at its exact expiry
    // time.
    EXPECT_NE(expired, alone(first, viewers, others, twtest::FixedWallClock(std::chrono::milliseconds(1'700'000'000'999))));
}


// A change that leaves most items of a list as they were: the state row's
// text made after the text of the state before it, and the snapshots of a
// broadcast after the one before it, copy what they wrote of the items
// kept. Each step of the table changes the state the step before left,
// and its row and snapshots read exactly as those written afresh.
TEST(SnapshotMessages, TextsKeptFromTheVersionBeforeAChangeReadAsTextsWrittenAfresh) {
    struct Step {
        std::string_view name;
        std::function<void(CommunityDocument&)> change;
        // Whether the row is written at this step: a state left unwritten
        // leaves the next to copy from the last written.
        bool written = true;
    };
    // Finds an entry's place by id in the document as it is at that moment.
    const auto place_of = [](const CommunityDocument& document, LongList list, std::string_view id) {
        const auto place = document.lists.find_item(list, [&](const Json& item) { return str_field(item, "id") == id; });
        // A missing id fails the test but still returns place 0, so the remaining steps run.
        EXPECT_TRUE(place.has_value()) << id;
        return place.value_or(0);
    };
    // Gives back a change to be run later. It captures its arguments by value because they are
    // gone by then, and looks the place up when it runs, after earlier steps may have moved the
    // entry.
    const auto renamed = [&](LongList list, std::string_view id, std::string name) {
        return [=](CommunityDocument& document) {
            Json item = *document.lists.item(list, place_of(document, list, id));
            item["name"] = name;
            document.lists.replace(list, place_of(document, list, id), std::move(item));
        };
    };
    // Takes a place, not an id, because at the start two rooms are called "lobby" and an id cannot
    // tell them apart.
    const auto room_id_set = [](std::size_t place, std::string id) {
        return [=](CommunityDocument& document) {
            Json item = *document.lists.item(LongList::rooms, place);
            item["id"] = id;
            document.lists.replace(LongList::rooms, place, std::move(item));
        };
    };
    // The order is part of the test. "lobby-2" exists only once the first step has run, and the
    // step that gives "mods" back its id undoes the one before it.
    const Step steps[] = {
        // The rooms' ids are distinct from here on, until a room takes
        // another's id.
        {"room with another's id given its own", room_id_set(6, "lobby-2")},
        {"room renamed", renamed(LongList::rooms, "mods", "moderators \u00e9")},
        {"room's overwrites name one of two members with the same roles",
         [&](CommunityDocument& document) {
             // "tw_see2" and "tw_named" hold the same single role, but this overwrite lets
             // "tw_see2" alone of the two into "mods". From here on, a result shared by role set
             // would be wrong for one of them.
             const std::size_t place = place_of(document, LongList::rooms, "mods");
             Json item = *document.lists.item(LongList::rooms, place);
             item["overwrites"].push_back(parse(R"({"type": "member", "targetId": "tw_see2", "allow": ["viewChannel"]})"));
             document.lists.replace(LongList::rooms, place, std::move(item));
         }},
        {"room added",
         [](CommunityDocument& document) {
             // A limit of 40 and a bitrate of 512 are both above what older clients may get, so
             // the new room has to be written in trimmed and untrimmed form.
             document.lists.append(LongList::rooms, parse(R"({"id": "new", "position": 2, "userLimit": 40,
                 "callQuality": {"audioMode": "voice", "audioBitrate": 512},
                 "overwrites": [{"type": "member", "targetId": "tw_see2", "allow": ["viewChannel"]}]})"));
         }},
        {"rooms reordered",
         [](CommunityDocument& document) {
             // Moves the first two rooms to the end without touching any room, so kept texts fit
             // but their order does not. The reference is needed; a copy would leave the document
             // unchanged.
             auto& rooms = document.lists.edit_items(LongList::rooms);
             std::rotate(rooms.begin(), rooms.begin() + 2, rooms.end());
         }},
        {"room's activity begun",
         [](CommunityDocument& document) {
             // No list changes in this step, so every list keeps its version. Any difference in
             // the rooms has to come through the event index, which check() builds anew.
             document.events.push_back(parse(R"({"type": "envelope", "id": "e-init", "roomId": "mods",
                 "kind": "init", "senderId": "tw_owner", "sequence": 1})"));
         }},
        {"room's overwrites changed",
         [&](CommunityDocument& document) {
             // Hides the room from everyone but reopens it for one member, so the set of viewers
             // who see it changes along with its text.
             const std::size_t place = place_of(document, LongList::rooms, "lobby-2");
             Json item = *document.lists.item(LongList::rooms, place);
             item["overwrites"] = parse(R"([{"type": "role", "targetId": "EVERYONE", "deny": ["viewChannel"]},
                                            {"type": "member", "targetId": "tw_see", "allow": ["viewChannel"]}])");
             document.lists.replace(LongList::rooms, place, std::move(item));
         }},
        {"community renamed and its branding set",
         [](CommunityDocument& document) {
             // These fields lie outside the long lists. The branding again carries a
             // community-feature name under "permissions", where no role is involved.
             document.state["name"] = "Renamed";
             document.state["branding"] = parse(R"({"icon": "icon-2", "permissions": ["manageSoundboard"]})");
         }},
        {"revisions bumped",
         [](CommunityDocument& document) {
             // One revision goes from 3 to 4; the other appears for the first time.
             document.state["channelLayoutRevision"] = 4;
             document.state["eventPrivacyRevision"] = 2;
         }},
        {"revisions of no count",
         [](CommunityDocument& document) {
             // A negative number and a string must come out the same way as in a message built
             // without kept texts.
             document.state["channelLayoutRevision"] = -5;
             document.state["eventPrivacyRevision"] = "x";
         }},
        {"role's permissions changed",
         [](CommunityDocument& document) { document.state["roles"][2]["permissions"] = Json::array({"kickMembers"}); }},
        {"category's overwrites changed",
         [](CommunityDocument& document) {
             // Entry 1 is "cat-hidden" and its overwrite 1 is for "r-see", which now allows what
             // it denied. No room entry changes, yet a room synced to this category can become
             // visible.
             document.state["categories"][1]["overwrites"][1]["allow"].push_back("viewChannel");
             document.state["categories"][1]["overwrites"][1]["deny"] = Json::array();
         }},
        {"member's roles changed",
         [&](CommunityDocument& document) {
             // Swaps "r-see" for "r-mod", so this viewer needs different rooms although no room,
             // role or category has changed.
             const std::size_t place = place_of(document, LongList::members, "tw_see2");
             Json item = *document.lists.item(LongList::members, place);
             item["roleIds"] = Json::array({"r-mod"});
             document.lists.replace(LongList::members, place, std::move(item));
         }},
        {"room given another's id",
         [&](CommunityDocument& document) { room_id_set(place_of(document, LongList::rooms, "synced"), "mods")(document); }},
        {"room given its own id again",
         [&](CommunityDocument& document) { room_id_set(place_of(document, LongList::rooms, "mods"), "synced")(document); }},
        {"member replaced", renamed(LongList::members, "tw_named", "named again"), false},
        {"member removed",
         [&](CommunityDocument& document) {
             // The step before writes no row, so this one copies from a text two changes back and
             // has to account for a replaced and a removed member together.
             document.lists.erase(LongList::members, place_of(document, LongList::members, "tw_bare"));
         }},
        {"ban added",
         [](CommunityDocument& document) {
             // The reason contains quotes and a line break, which need escaping, so a copied ban
             // has to carry its escapes unharmed.
             document.lists.append(LongList::bans, parse(R"({"userId": "tw_other", "reason": "\"spam\"\n"})"));
         }},
        {"ban removed and room renamed",
         [&](CommunityDocument& document) {
             // Two lists change in one step, and what is left of the bans is the entry added just
             // before.
             document.lists.erase(LongList::bans, 0);
             renamed(LongList::rooms, "lobby", "hall")(document);
         }},
    };
    // Seven ids with flags 0, 5, 10 up to 30 give 49 viewers, again with each flag both on and
    // off.
    std::vector<SnapshotViewer> viewers;
    for (std::string_view id : {"tw_owner", "tw_mod", "tw_see", "tw_see2", "tw_named", "tw_both", ""})
        for (unsigned flags = 0; flags < 32; flags += 5)
            viewers.push_back({id, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0,
                               (flags & 16) != 0});
    // One set serves all steps, so a change of who is online never forces the texts to be written
    // again.
    const auto online_set = std::make_shared<SharedTextSet>();
    for (std::string_view id : {"tw_see", "tw_mod", "tw_named"}) online_set->insert(id);
    const auto online = OnlineUsers(std::shared_ptr<const SharedTextSet>(online_set));

    // Document, versions and cache live across the whole table. Making them anew at each step
    // would leave nothing to copy from.
    CommunityDocument document = CommunityDocument::from_json(varied());
    StateListTexts texts = StateListTexts::fresh();
    SnapshotListCache cache;
    const auto check = [&](std::string_view name, bool written) {
        // Built for each state, because steps change rooms and events that an older index would
        // not know.
        const EventIndex index = build_event_index(document);
        const Json whole = document.to_json();
        // Writing the row is what leaves a text for later rows to copy, so an unwritten step must
        // skip the call itself and not just the comparison.
        if (written) {
            EXPECT_EQ(state_envelope_text(document.state, document.lists, texts),
                      json_compact(state_envelope(document.state_json())))
                << name;
        }
        // Built from the plain Json of the state, so the yardstick shares nothing with the texts
        // kept.
        const auto expected = alone(whole, viewers, online, kClock);
        // Each viewer on its own first, as a command's requester is, with
        // what the last broadcast and the last viewer kept, then all.
        std::vector<std::string> one_by_one;
        for (const SnapshotViewer& viewer : viewers)
            one_by_one.push_back(snapshot_message_texts(document, index, SnapshotLists::of(document.lists, texts), cache,
                                                        std::span(&viewer, 1), online, true, kClock)[0]
                                     ->flat());
        EXPECT_EQ(one_by_one, expected) << name << ", one viewer at a time";
        std::vector<std::string> kept;
        // By now the cache also holds what the single viewers left for this same state, and the
        // joint call must still agree.
        for (const auto& text : snapshot_message_texts(document, index, SnapshotLists::of(document.lists, texts), cache,
                                                       viewers, online, true, kClock))
            kept.push_back(text->flat());
        EXPECT_EQ(kept, expected) << name;
    };
    // Writes the starting state first; without it the first step would have no earlier text to
    // copy from.
    check("first", true);
    for (const Step& step : steps) {
        // The change is made on a copy, because the comparison below needs the state before it as
        // well.
        CommunityDocument next = document;
        step.change(next);
        StateListTexts next_texts;
        // An untouched list keeps its version. A changed one gets a version linked to the one
        // before, unlike fresh(), so that unchanged items can be copied. The cast relies on
        // LongList and kLongStateLists having the same order.
        for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
            next_texts.lists[i] = next.lists.same(static_cast<LongList>(i), document.lists)
                                      ? texts.lists[i]
                                      : StateListTexts::changed_from(texts, i);
        // Comes after the loop, which still compares with the old document and takes versions from
        // the old texts.
        document = std::move(next);
        texts = std::move(next_texts);
        check(step.name, step.written);
    }
}

}  // namespace
}  // namespace tw
