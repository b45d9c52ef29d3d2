// Rooms over the socket with python3-websockets as the client: creating,
// editing, moving and deleting rooms (their stored events with them), a
// temporary room named by the client, and the housekeeping pass removing a
// temporary room whose parent went; a restart keeps every result.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "realtime_support.hpp"
#include "store/store.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using twtest::PeerKind;
using twtest::RealtimeCommunity;
using twtest::Server;
namespace dev = tw::dev_issuer;

// Fixed ids let the checks compare exact values. Both categories are seeded; the room made in the
// first session starts in kCatA and is moved to kCatB in the second.
const std::string kCatA = "0a000000-0000-4000-8000-000000000001";
const std::string kCatB = "0b000000-0000-4000-8000-000000000002";
const std::string kDoomed = "0c000000-0000-4000-8000-000000000001";
const std::string kKept = "0c000000-0000-4000-8000-000000000002";
const std::string kParent = "0c000000-0000-4000-8000-000000000003";
// The id as the client sends it, in braces and upper case. The server is expected to keep and show
// it in the plain lower-case form of kTemporary.
const std::string kTemporaryAsSent = "{0D00000A-0000-4000-8000-0000000000AB}";
const std::string kTemporary = "0d00000a-0000-4000-8000-0000000000ab";
const std::string kSecondTemporary = "0d00000b-0000-4000-8000-0000000000cd";

using twtest::expect;
using twtest::send;

// Builds an event in its stored form, with sender, sequence and time already filled in, because it
// goes straight into the document and not through the server. Sequences count per room, so two
// rooms can both hold a 1.
Json event_in(const std::string& room_id, const std::string& id, int sequence) {
    return {{"type", "envelope"}, {"id", id},        {"roomId", room_id},    {"kind", "message"},
            {"data", "AA=="},     {"senderId", "x"}, {"sequence", sequence}, {"createdAt", "2027-01-15T08:00:00.000Z"}};
}

// The result points into the given snapshot, which must outlive it, and is null when no room has
// that name. The snapshot must have a "rooms" key, since reading a const object does not add one.
const Json* room_named(const Json& snapshot, const std::string& name) {
    for (const Json& room : snapshot["rooms"])
        if (room.value("name", "") == name) return &room;
    return nullptr;
}

// The answers of one session, each its type and error text; and its last
// snapshot.
struct Session {
    std::vector<std::string> replies;
    Json last_snapshot;
};

Session run_session(const Server& server, const RealtimeCommunity& community, const dev::SigningKeyPair& keys,
                    Json steps, double listen_seconds = 0.3) {
    // Waiting for the first snapshot keeps the commands back until the server has let the client
    // in. The steps were passed by value, so the caller's list is unchanged.
    steps.insert(steps.begin(), expect("snapshot"));
    // The closing listen collects what arrives after the last answer. A caller that waits for work
    // the server does on its own needs a longer one.
    steps.push_back(Json{{"listen", listen_seconds}});
    const auto events = twtest::run_peer(
        PeerKind::python,
        twtest::peer_script(server, {"tessellwind", community.ticket(keys, {{"name", "Owner"}}),
                                     "tessellwind-permissions-v2"},
                            std::move(steps)));
    Session session;
    for (const Json& message : twtest::messages_of(events)) {
        const std::string type = message.value("type", "");
        if (type == "snapshot") {
            // Each snapshot replaces the one before, so the session ends up with the newest state.
            // Snapshots stay out of the replies because their number depends on timing.
            session.last_snapshot = message["snapshot"];
            continue;
        }
        // Any other message type lands here too, so an unexpected push would make the comparison
        // of replies fail.
        session.replies.push_back(type + (message.contains("error") ? ": " + message["error"].get<std::string>() : ""));
    }
    return session;
}

TEST(RealtimeChannels, RoomsComeMoveAndGoWithTheirEvents) {
    RealtimeCommunity community;
    const auto owner = dev::new_signing_key_pair();
    {
        // The store has its own block and is closed before the server starts on the same
        // community.
        auto store = community.open_store();
        tw::CommunityDocument next = store.document();
        // The account that signs in below is made the owner, so that it may create, change and
        // delete rooms.
        next.state["ownerId"] = dev::key_id(owner);
        next.state["categories"] = Json::array({Json{{"id", kCatA}, {"name", "A"}, {"position", 0}, {"overwrites", Json::array()}},
                                                Json{{"id", kCatB}, {"name", "B"}, {"position", 1}, {"overwrites", Json::array()}}});
        // All three rooms start outside any category. The call room has allowTemporaryRooms set
        // and is the parent that both createTemporaryRoom commands name.
        next.state["rooms"] = Json::array(
            {Json{{"id", kDoomed}, {"name", "doomed"}, {"type", "chat"}, {"topic", ""}, {"position", 1},
                  {"categoryId", nullptr}, {"permissionsSynced", false}, {"overwrites", Json::array()}},
             Json{{"id", kKept}, {"name", "kept"}, {"type", "chat"}, {"topic", ""}, {"position", 2},
                  {"categoryId", nullptr}, {"permissionsSynced", false}, {"overwrites", Json::array()}},
             Json{{"id", kParent}, {"name", "voice"}, {"type", "call"}, {"topic", ""}, {"position", 3},
                  {"categoryId", nullptr}, {"permissionsSynced", false}, {"overwrites", Json::array()},
                  {"allowTemporaryRooms", true}}});
        // Refers to the room that is deleted, so it must go with it; the stored list is expected
        // to be empty at the end.
        next.state["scheduledEvents"] = Json::array({Json{{"id", "s1"}, {"roomId", kDoomed}}});
        // The doomed room's events lie on both sides of the kept room's one, so the deletion has
        // to pick by room and not cut off one end of the list.
        next.events.push_back(event_in(kDoomed, "e1", 1));
        next.events.push_back(event_in(kKept, "e2", 1));
        next.events.push_back(event_in(kDoomed, "e3", 2));
        auto committed = tw::commit_change(store, next);
        ASSERT_TRUE(committed.has_value()) << committed.error().message;
        ASSERT_TRUE(store.close().has_value());
    }
    // Held by pointer so that a second server can later take its place on the same community.
    auto server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();

    // The name is sent with spaces around it. The first deletion names a title the room does not
    // have and must change nothing; the second, with the right title, removes the room.
    const auto first = run_session(
        *server, community, owner,
        Json::array({send({{"type", "createRoom"}, {"roomType", "chat"}, {"name", " plans "}, {"categoryId", kCatA}}),
                     expect("success"),
                     send({{"type", "deleteRoom"}, {"roomId", kDoomed}, {"expectedName", "old name"}}),
                     expect("error"),
                     send({{"type", "deleteRoom"}, {"roomId", kDoomed}, {"expectedName", "doomed"}}),
                     expect("success"),
                     send({{"type", "createTemporaryRoom"}, {"roomId", kParent}, {"newRoomId", kTemporaryAsSent},
                           {"name", "huddle"}}),
                     expect("success")}));
    EXPECT_EQ(first.replies, (std::vector<std::string>{"success", "error: Channel details changed. Reload before saving.",
                                                       "success", "success"}));
    // Found without the surrounding spaces, which shows that the server trimmed the name. The
    // assertion comes first because the pointer is read next.
    const Json* plans = room_named(first.last_snapshot, "plans");
    ASSERT_NE(plans, nullptr) << first.last_snapshot.dump();
    EXPECT_EQ((*plans)["categoryId"], kCatA);
    EXPECT_EQ(room_named(first.last_snapshot, "doomed"), nullptr);
    const Json* huddle = room_named(first.last_snapshot, "huddle");
    ASSERT_NE(huddle, nullptr);
    EXPECT_EQ((*huddle)["id"], kTemporary);
    // The server chose this id, since createRoom sent none; the second session needs it to name
    // the room.
    const std::string plans_id = (*plans)["id"];
    // The layout revision after the first session, the base for the moves and counts that follow.
    const std::uint64_t revision = first.last_snapshot["channelLayoutRevision"];

    // The first move still passes with the old revision, so the updateRoom before it did not raise
    // the number. The second move repeats that revision, which is stale by then. The three seconds
    // of listening at the end leave time for the housekeeping pass.
    const auto second = run_session(
        *server, community, owner,
        Json::array({send({{"type", "updateRoom"}, {"roomId", plans_id}, {"expectedName", "plans"},
                           {"expectedTopic", ""}, {"name", "roadmap"}, {"topic", "what comes next"}}),
                     expect("success"),
                     send({{"type", "moveRoom"}, {"expectedRevision", revision}, {"roomId", plans_id},
                           {"categoryId", kCatB}, {"syncPermissions", false}}),
                     expect("success"),
                     send({{"type", "moveRoom"}, {"expectedRevision", revision}, {"roomId", plans_id},
                           {"categoryId", kCatA}, {"syncPermissions", false}}),
                     expect("error"),
                     send({{"type", "deleteRoom"}, {"roomId", kTemporary}, {"expectedName", "huddle"}}),
                     expect("success"),
                     send({{"type", "createTemporaryRoom"}, {"roomId", kParent}, {"newRoomId", kSecondTemporary},
                           {"name", "again"}}),
                     expect("success"),
                     send({{"type", "deleteRoom"}, {"roomId", kParent}, {"expectedName", "voice"}}),
                     expect("success")}),
        3);
    EXPECT_EQ(second.replies,
              (std::vector<std::string>{"success", "success",
                                        "error: Channels changed. Try again with the latest layout.", "success",
                                        "success", "success"}));
    // The housekeeping pass removed the orphaned temporary room and told the
    // member at once: one more layout change than the commands made.
    EXPECT_EQ(room_named(second.last_snapshot, "again"), nullptr) << second.last_snapshot.dump();
    // Worked through: the accepted move makes +1, deleting "huddle" +2, creating "again" +3,
    // deleting "voice" +4 and the housekeeping pass +5. The rename and the refused move add
    // nothing.
    EXPECT_EQ(second.last_snapshot["channelLayoutRevision"], revision + 5);
    const Json* roadmap = room_named(second.last_snapshot, "roadmap");
    ASSERT_NE(roadmap, nullptr);
    // Still the category of the accepted move; the refused one asked for kCatA.
    EXPECT_EQ((*roadmap)["categoryId"], kCatB);
    EXPECT_EQ((*roadmap)["topic"], "what comes next");

    // The document is read after the server has stopped, so that nothing is still being written.
    ASSERT_EQ(server->interrupt(), 0);
    const tw::CommunityDocument after = community.stored_document();
    std::vector<std::string> event_ids;
    for (const Json& event : after.events) event_ids.push_back(event["id"]);
    EXPECT_EQ(event_ids, std::vector<std::string>{"e2"});
    EXPECT_EQ(after.state["scheduledEvents"], Json::array());
    // Three rooms were seeded and three created; "doomed", "huddle", "voice" and "again" went,
    // which leaves "kept" and "roadmap".
    EXPECT_EQ(after.state["rooms"].size(), 2u);
    EXPECT_EQ(after.state["channelLayoutRevision"], revision + 5);

    // No temporary room was left for the start to remove: nothing changes.
    server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    ASSERT_EQ(server->interrupt(), 0);
    // The whole document is compared, so any write made by merely starting and stopping would
    // show.
    EXPECT_EQ(community.stored_document(), after);
}

}  // namespace
