// Catching up over the real server with three devices of two accounts: the
// account key and a second device of one member, and another member. History
// pages, a history-sharing request answered by the other devices, a delivery
// receipt, and read positions over POST /activity that outlive a restart.
// Pages of many megabytes asked for by several connections at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "realtime_support.hpp"
#include "support/net.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using twtest::PeerKind;
using twtest::RealtimeCommunity;
using twtest::Server;
namespace dev = tw::dev_issuer;

// Ids for one open room and one room with sharing turned off. They also serve as well-formed but
// wrong values in the refusal steps: the open room's id is sent once as a server id, and the
// request id once as a room id.
constexpr const char* kRoom = "11111111-1111-4111-8111-111111111111";
constexpr const char* kClosedRoom = "22222222-2222-4222-8222-222222222222";
constexpr const char* kRequest = "33333333-3333-4333-8333-333333333333";
// One message in the seeded history belongs to Alice's account key; the rest are Bob's. A receipt
// for it is refused when her own laptop sends it and relayed when Bob does.
constexpr int kOwnMessage = 10;
// The message that the last event deletes. It still takes up a place in a history page, but is
// skipped among the entries of a sharing page.
constexpr int kDeletedMessage = 3;
// One more than a page and a half: with 100 events to a page, the first holds 1 to 100 and the
// second the remaining 51, so both values of `more` are seen. The page and unread counts below
// follow from this number.
constexpr int kLastEvent = 151;

// Gives each sequence a fixed UUID-shaped id, so tests can name an event without looking it up:
// 151 ends in 000000000151. The text is 36 characters and fits the buffer with its terminator as
// long as the sequence has at most twelve digits.
std::string event_id(int sequence) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", sequence);
    return text;
}

using twtest::expect;
using twtest::send;
Json listen(double seconds) { return {{"listen", seconds}}; }
// Takes the size before encoding, not the length of the text. In padded base64 32 and 33 bytes
// both give 44 characters, and 64 and 66 both give 88, so the wrong-size cases below differ from
// good ones only once decoded.
std::string base64_of(std::size_t bytes) { return tw::base64_encode(std::string(bytes, 'h')); }

// A community whose room history is written before any server starts. The keys are new for each
// instance, so ids must be derived from them with key_id and cannot be written as constants.
struct HistoryCommunity : RealtimeCommunity {
    dev::SigningKeyPair alice = dev::new_signing_key_pair();
    dev::SigningKeyPair alice_laptop = dev::new_signing_key_pair();
    dev::SigningKeyPair bob = dev::new_signing_key_pair();

    HistoryCommunity() {
        // Only the two account keys are members. The laptop key is not in the state at all; it
        // connects by being passed to protocols() together with Alice's key. No owner is set here,
        // so a test that needs one seeds again.
        seed([&](Json& state) {
            state["members"] = Json::array({{{"id", dev::key_id(alice)}}, {{"id", dev::key_id(bob)}}});
            state["rooms"] = Json::array({{{"id", kRoom}, {"name", "history"}, {"type", "chat"}},
                                          {{"id", kClosedRoom}, {"name", "closed"}, {"type", "chat"},
                                           {"shareHistory", false}}});
        });
        // Bob wrote the room's history; one message is Alice's own, one
        // was deleted by the last event.
        std::vector<Json> events;
        const std::string bob_id = dev::key_id(bob);
        // The room's first event. Its id doubles as the room's generation in the read position
        // test, so changing it here changes what /activity must be sent and what it returns.
        events.push_back({{"id", event_id(1)}, {"roomId", kRoom}, {"kind", "init"}, {"sequence", 1},
                          {"senderId", bob_id}});
        // Messages take sequences 2 to 150, which leaves 151 for the deletion. Sequences must run
        // on without gaps, because the tests compute page bounds and unread counts from them.
        for (int sequence = 2; sequence < kLastEvent; ++sequence) {
            const std::string sender = sequence == kOwnMessage ? dev::key_id(alice) : bob_id;
            // The sending device is the account key itself, never the laptop. That is why receipts
            // for these messages are addressed to an account key's id.
            events.push_back({{"id", event_id(sequence)}, {"roomId", kRoom}, {"kind", "message"},
                              {"sequence", sequence}, {"senderId", sender}, {"senderDeviceId", sender},
                              {"createdAt", "2026-12-01T10:00:00.000Z"}, {"data", "sealed"}});
        }
        events.push_back({{"id", event_id(kLastEvent)}, {"roomId", kRoom}, {"kind", "action"},
                          {"sequence", kLastEvent}, {"senderId", bob_id},
                          {"action", {{"type", "delete"}, {"targetId", event_id(kDeletedMessage)}}}});
        append_events(events);
    }
};

// A request that passes every check when sent by the named requester. Refusal cases copy it and
// spoil one thing. `clientNote` is a key outside the protocol's own fields, there to show that the
// page carries the request back as it was sent.
Json share_request(const std::string& community_id, const std::string& requester) {
    return {{"type", "historyShareRequest"}, {"id", kRequest},       {"roomId", kRoom},
            {"serverId", community_id},      {"requesterId", requester}, {"exchangeKey", base64_of(32)},
            {"signature", base64_of(64)},    {"after", 0},            {"clientNote", "kept"}};
}

// One answer to the request above. It names no sender and no deleted ids; the copies that reach
// the requester have both, so the server must add them. With `done` true the responder gives up
// its right to answer again.
Json share_response(bool done) {
    return {{"type", "historyShareResponse"}, {"id", kRequest},           {"roomId", kRoom},
            {"exchangeKey", base64_of(32)},   {"signature", base64_of(64)}, {"ciphertext", base64_of(28)},
            {"done", done}};
}

// Error texts in the order received, so comparing the list checks both which steps were refused
// and in what order.
std::vector<std::string> errors_of(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : twtest::of_type(messages, "error")) out.push_back(m["error"]);
    return out;
}

// Parses what the peer has printed up to now. Call it after wait(), or messages still on their way
// are missed.
std::vector<Json> messages_of(twtest::ChildProcess& peer) { return twtest::messages_of(twtest::events_of(peer.out())); }

TEST(RealtimeHistory, PagesSharingAndReceiptsAcrossThreeDevices) {
    HistoryCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string alice_id = dev::key_id(community.alice);
    const std::string laptop_id = dev::key_id(community.alice_laptop);
    const std::string bob_id = dev::key_id(community.bob);

    // Bob answers twice and is done; a third answer is unsolicited. Then he
    // waits for the receipt of his message.
    auto bob = twtest::start_peer(
        PeerKind::python,
        twtest::peer_script(server, community.protocols(community.bob),
                            Json::array({expect("snapshot"), expect("historyShareRequest", 40),
                                         send(share_response(false)), send(share_response(true)),
                                         send(share_response(false)), expect("error"),
                                         expect("deliveryReceipt", 40), listen(1)})));
    // Alice's account key answers until its limit.
    Json alice_steps = Json::array({expect("snapshot"), expect("historyShareRequest", 40)});
    // Seven answers, one more than the limit of six for one device. All say they are not done, so
    // the seventh is refused for the count and not because the device had finished.
    for (int i = 0; i < 7; ++i) alice_steps.push_back(send(share_response(false)));
    alice_steps.push_back(expect("error"));
    // Staying connected gives a receipt sent to the wrong device time to arrive. Without it the
    // later check that Alice's account key got none would prove little.
    alice_steps.push_back(listen(4));
    auto alice = twtest::start_peer(PeerKind::node,
                                    twtest::peer_script(server, community.protocols(community.alice), alice_steps));
    // Both responders must be connected before the laptop asks. A device that joined later would
    // be absent from `responders`, and its script would wait for a request that had already gone
    // out.
    ASSERT_TRUE(bob->wait_for_stdout("snapshot", 20s)) << bob->err();
    ASSERT_TRUE(alice->wait_for_stdout("snapshot", 20s)) << alice->err();

    const Json history = {{"type", "history"}, {"roomId", kRoom}};
    Json request = share_request(twtest::kCommunityId, laptop_id);
    // Copies the request, replaces one field and wraps the result as a send step. The original
    // stays good for the later accepted request, and each refusal has a single cause.
    const auto with = [&](const char* key, const Json& value) {
        Json changed = request;
        changed[key] = value;
        return send(changed);
    };
    // Every known field is still valid here, so only the total size can be the reason for the
    // refusal.
    Json oversized = request;
    oversized["padding"] = std::string(4096, 'p');
    // Message 20 is Bob's, so his device is the target, while the laptop is the recipient and
    // gives its own public key. `extra` shows that unknown keys are dropped from a receipt, unlike
    // those of a sharing request.
    Json receipt = {{"type", "deliveryReceipt"},
                    {"roomId", kRoom},
                    {"messageId", event_id(20)},
                    {"recipientId", laptop_id},
                    {"publicKey", dev::public_key_text(community.alice_laptop)},
                    {"targetId", bob_id},
                    {"digest", base64_of(32)},
                    {"signature", base64_of(64)},
                    {"extra", "not relayed"}};
    // The target really is the device that sent message 10, but that device belongs to the
    // laptop's own account. The receipt must be refused even though its ids agree.
    Json own_receipt = receipt;
    own_receipt["messageId"] = event_id(kOwnMessage);
    own_receipt["targetId"] = alice_id;
    Json long_digest = receipt;
    long_digest["digest"] = base64_of(66);
    // The quotes are part of the text looked for, so the bare word inside some other message does
    // not match. Waiting after each bad step keeps the errors in step order.
    const auto expect_error = expect("\"error\"");
    // The bad requests come first, and none of them may use up the relay: the good one after them
    // still gets its page. Sending that same request again is busy, and the laptop cannot answer
    // its own request. The accepted receipt has no reply to wait for, so the next step follows at
    // once. The final listen collects the answers of the other two devices.
    Json steps = Json::array({
        expect("snapshot"),
        send(history), expect("\"type\":\"history\""),
        send({{"type", "history"}, {"roomId", kRoom}, {"after", 100}}), expect("\"type\":\"history\""),
        send({{"type", "history"}, {"roomId", kRoom}, {"after", -1}}), expect_error,
        send({{"type", "history"}, {"roomId", kRoom}, {"after", "5"}}), expect_error,
        send({{"type", "history"}, {"roomId", kRequest}}), expect_error,
        with("id", "not-a-uuid"), expect_error,
        with("roomId", kClosedRoom), expect_error,
        with("serverId", kRoom), expect_error,
        with("exchangeKey", base64_of(33)), expect_error,
        with("signature", std::string(129, 'A')), expect_error,
        send(oversized), expect_error,
        with("after", "5"), expect_error,
        send(request), expect("historySharePage"),
        send(request), expect_error,
        send(share_response(true)), expect_error,
        send(receipt),
        send(own_receipt), expect_error,
        send(long_digest), expect_error,
        listen(6),
    });
    // This blocks until the laptop's script ends, while the two responders run beside it. The
    // account is Alice's, but the connection acts as the laptop device.
    const auto laptop_events = twtest::run_peer(
        PeerKind::python,
        twtest::peer_script(server, community.protocols(community.alice, Json::object(), &community.alice_laptop),
                            steps),
        90s);
    const auto laptop = twtest::messages_of(laptop_events);
    // Both must have exited before their output is read below; status 0 also shows that their
    // scripts ran through.
    ASSERT_EQ(bob->wait(40s), 0);
    ASSERT_EQ(alice->wait(40s), 0);

    const auto pages = twtest::of_type(laptop, "history");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["events"].size(), 100u);
    EXPECT_EQ(pages[0]["more"], true);
    EXPECT_EQ(pages[0]["events"][0]["sequence"], 1);
    // Index 99 holding sequence 100 means nothing was left out: the deleted message 3 still has
    // its place in plain history.
    EXPECT_EQ(pages[0]["events"][99]["sequence"], 100);
    EXPECT_EQ(pages[0]["events"][1]["data"], "sealed");
    // After 100 come 101 to 151, which is 51 events, the deletion included.
    EXPECT_EQ(pages[1]["events"].size(), 51u);
    EXPECT_EQ(pages[1]["more"], false);
    EXPECT_EQ(pages[1]["events"][50]["sequence"], kLastEvent);

    // One text for each of the fourteen refused steps, in script order. Adding or moving a refused
    // step means changing this list at the same place.
    EXPECT_EQ(errors_of(laptop), (std::vector<std::string>{
                                     "Invalid sequence",
                                     "Invalid sequence",
                                     "Channel not found",
                                     "invalid character: found `n` at 1",
                                     "History sharing is disabled or channel access ended",
                                     "History request identity mismatch",
                                     "Invalid history field",
                                     "History field too large",
                                     "Invalid history request",
                                     "Invalid history cursor",
                                     "History relay is busy",
                                     "Unsolicited history response",
                                     "Receipt message mismatch",
                                     "Invalid receipt proof",
                                 }));

    // The page: the request as sent, and the 20 events after 0 that are not
    // the deleted message nor its deletion.
    const auto shared = twtest::of_type(laptop, "historySharePage");
    ASSERT_EQ(shared.size(), 1u);
    const Json& page = shared[0];
    EXPECT_EQ(page["clientNote"], "kept");
    EXPECT_EQ(page["more"], true);
    // Sequence 1 is the init event and 3 is deleted, so the entries are 2 and then 4 to 22: 1 + 19
    // = 20. The cursor for the next page is the sequence of the last entry.
    EXPECT_EQ(page["next"], 22);
    ASSERT_EQ(page["entries"].size(), 20u);
    // The whole entry is compared, so it also proves that the message's `data` is not in the page.
    // The server hands out only the facts about a message; its content has to come from a
    // responder.
    EXPECT_EQ(page["entries"][0], (Json{{"id", event_id(2)}, {"senderId", bob_id}, {"senderDeviceId", bob_id},
                                        {"createdAt", "2026-12-01T10:00:00.000Z"}, {"sequence", 2},
                                        {"action", nullptr}}));
    EXPECT_EQ(page["entries"][1]["sequence"], 4);
    // A set, because the order of responders is not part of what is checked. The laptop, which
    // asked, must not be among them.
    std::set<std::string> responders(page["responders"].begin(), page["responders"].end());
    EXPECT_EQ(responders, (std::set<std::string>{alice_id, bob_id}));

    // Bob's two answers and six of the account key's reach the laptop, each
    // naming its device.
    std::map<std::string, int> answers;
    for (const auto& response : twtest::of_type(laptop, "historyShareResponse")) {
        answers[response["senderId"]]++;
        EXPECT_EQ(response["deletedIds"], Json::array());
        EXPECT_EQ(response["ciphertext"], base64_of(28));
    }
    // Bob stops at two because his second answer said done, well below the limit of six. Alice's
    // account key stops at six because of the limit.
    EXPECT_EQ(answers, (std::map<std::string, int>{{alice_id, 6}, {bob_id, 2}}));
    const auto alice_messages = messages_of(*alice);
    EXPECT_EQ(errors_of(alice_messages), std::vector<std::string>{"History response limit reached"});
    const auto bob_messages = messages_of(*bob);
    EXPECT_EQ(errors_of(bob_messages), std::vector<std::string>{"Unsolicited history response"});

    // The receipt reached Bob's device alone, without the extra key.
    const auto receipts = twtest::of_type(bob_messages, "deliveryReceipt");
    ASSERT_EQ(receipts.size(), 1u);
    Json relayed = receipt;
    relayed.erase("extra");
    // Equality with the sent receipt minus `extra` means that the other fields pass unchanged and
    // that nothing is added.
    EXPECT_EQ(receipts[0], relayed);
    EXPECT_TRUE(twtest::of_type(alice_messages, "deliveryReceipt").empty());
    EXPECT_TRUE(twtest::of_type(laptop, "deliveryReceipt").empty());
    EXPECT_EQ(server.interrupt(), 0);
}

// A receipt for a message of Alice's account key goes to both of that
// device's connections and to no other: not to her laptop, not to Bob's
// connections. Once Alice may no longer view the room, the next receipt is
// still accepted and reaches nobody.
TEST(RealtimeHistory, ReceiptsReachEveryConnectionOfTheSendingDeviceAlone) {
    HistoryCommunity community;
    const std::string alice_id = dev::key_id(community.alice);
    const std::string bob_id = dev::key_id(community.bob);
    // Seeding again changes the state already built, so the members and rooms stay. Bob has to be
    // the owner here, since he changes the room's permissions and renames the server.
    community.seed([&](Json& state) {
        state["ownerId"] = bob_id;
        state["setupHash"] = nullptr;
    });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // Each listener stays until the server is renamed, after both receipts.
    const Json listen_steps = Json::array({expect("snapshot"), expect("Finished", 60)});
    std::vector<std::unique_ptr<twtest::ChildProcess>> targets;
    // Two connections with the same key, one from each kind of peer. Both count as the same
    // device, so both must get the receipt.
    for (auto kind : {PeerKind::python, PeerKind::node})
        targets.push_back(
            twtest::start_peer(kind, twtest::peer_script(server, community.protocols(community.alice), listen_steps)));
    auto laptop = twtest::start_peer(
        PeerKind::python,
        twtest::peer_script(server, community.protocols(community.alice, Json::object(), &community.alice_laptop),
                            listen_steps));
    auto bob_elsewhere =
        twtest::start_peer(PeerKind::node, twtest::peer_script(server, community.protocols(community.bob), listen_steps));
    // Borrowed pointers for looping over all four; the unique_ptrs above keep the peers alive
    // until the test ends.
    std::vector<twtest::ChildProcess*> listeners = {targets[0].get(), targets[1].get(), laptop.get(),
                                                     bob_elsewhere.get()};
    for (auto* peer : listeners) ASSERT_TRUE(peer->wait_for_stdout("snapshot", 20s)) << peer->err();

    Json receipt = {{"type", "deliveryReceipt"},
                    {"roomId", kRoom},
                    {"messageId", event_id(kOwnMessage)},
                    {"recipientId", bob_id},
                    {"publicKey", dev::public_key_text(community.bob)},
                    {"targetId", alice_id},
                    {"digest", base64_of(32)},
                    {"signature", base64_of(64)},
                    {"extra", "not relayed"}};
    // A different digest makes this receipt distinct from the first, so it cannot pass for a
    // repeat of it if it were relayed by mistake.
    Json after_loss = receipt;
    after_loss["digest"] = tw::base64_encode(std::string(32, 'z'));
    const Json hide_room = {{"type", "setRoomPermissions"},
                            {"roomId", kRoom},
                            {"overwrites", Json::array({{{"type", "member"},
                                                         {"targetId", alice_id},
                                                         {"allow", Json::array()},
                                                         {"deny", {"viewChannel"}}}})}};
    // The order carries the test. Waiting for success after hiding the room makes sure the loss of
    // access is in force before the second receipt goes out. The rename comes last, so a listener
    // that sees the new name has already been sent whatever the receipts caused.
    const auto bob = twtest::messages_of(twtest::run_peer(
        PeerKind::python,
        twtest::peer_script(server, community.protocols(community.bob),
                            Json::array({expect("snapshot"), send(receipt), send(hide_room), expect("success"),
                                         send(after_loss), send({{"type", "updateServer"}, {"name", "Finished"}}),
                                         expect("success")}))));
    // No error at all means that the second receipt was accepted too, although nobody could be
    // given it.
    EXPECT_EQ(errors_of(bob), std::vector<std::string>{});
    EXPECT_TRUE(twtest::of_type(bob, "deliveryReceipt").empty());
    for (auto* peer : listeners) ASSERT_EQ(peer->wait(40s), 0) << peer->err();

    Json relayed = receipt;
    relayed.erase("extra");
    // Comparing with a list of exactly one receipt proves two things at once: the first arrived on
    // each connection, and the one sent after access was lost did not.
    for (const auto& target : targets)
        EXPECT_EQ(twtest::of_type(messages_of(*target), "deliveryReceipt"), std::vector<Json>{relayed});
    EXPECT_TRUE(twtest::of_type(messages_of(*laptop), "deliveryReceipt").empty());
    EXPECT_TRUE(twtest::of_type(messages_of(*bob_elsewhere), "deliveryReceipt").empty());
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(RealtimeHistory, ReadPositionsOutliveARestartAndNeverMoveBack) {
    HistoryCommunity community;
    const std::string ticket = community.ticket(community.alice);
    // Takes the server as an argument because the port is read at each call, and the second server
    // may have another one. The same ticket is used before and after the restart.
    const auto post = [&](const Server& server, const Json& reads) {
        auto result = twtest::curl({"-s", "-X", "POST", "-H", "Authorization: Bearer " + ticket, "-H",
                                    "Content-Type: application/json", "--data-binary",
                                    Json{{"reads", reads}}.dump(),
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/activity"});
        return Json::parse(result.out);
    };
    // A position names the room's generation, here the id of its init event, along with the
    // sequence.
    const auto read = [](int sequence) {
        return Json::array({{{"roomId", kRoom}, {"sequence", sequence}, {"generation", event_id(1)}}});
    };
    // Read up to 120, Alice has messages 121 to 150 left, which is 30. Event 151 is a deletion and
    // not a message, so it raises `sequence` but not `unread`.
    const Json expected_rooms = Json::array({{{"roomId", kRoom}, {"generation", event_id(1)},
                                              {"sequence", kLastEvent}, {"readSequence", 120},
                                              {"unread", 30}, {"mentions", 0}}});
    {
        // The inner scope ends the first server before the second one starts on the same files, so
        // the later answer can only come from what was stored.
        Server server(community);
        ASSERT_TRUE(server.start()) << server.process().err();
        EXPECT_EQ(post(server, read(120)), (Json{{"id", twtest::kCommunityId}, {"rooms", expected_rooms}}));
        // 50 lies behind the 120 already held. The answer must be the same as before, without
        // moving back and without an error.
        EXPECT_EQ(post(server, read(50))["rooms"], expected_rooms);
        EXPECT_EQ(server.interrupt(), 0);
    }
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    // An empty list changes nothing and still returns the rooms, which makes it a plain query of
    // the restored position.
    EXPECT_EQ(post(server, Json::array())["rooms"], expected_rooms);
    EXPECT_EQ(server.interrupt(), 0);

    // The store is opened directly, after the server has stopped, to see what was written rather
    // than what the server reports.
    auto key = tw::base64_decode_checked(community.config["storageKey"].get<std::string>());
    auto stored = tw::load_state_read_only(tw::legacy_store_path(community.config_path()), *key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->state_json()["activityReads"][dev::key_id(community.alice)][kRoom],
              (Json{{"generation", event_id(1)}, {"sequence", 120}}));
    // Reading a room must leave no trace in the audit log.
    EXPECT_TRUE(stored->audit.empty());
}

// One member cannot hold more than an eighth of the server's history-share
// slots, so a few members cannot lock everyone else out of sharing.
TEST(RealtimeHistory, OneMemberHoldsNoMoreThanItsShareOfTheRelaySlots) {
    HistoryCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string laptop_id = dev::key_id(community.alice_laptop);
    // Each request needs an id of its own to take a slot of its own; the first test shows a
    // repeated id being refused as busy. All other fields stay the same.
    const auto numbered = [&](int i) {
        Json request = share_request(twtest::kCommunityId, laptop_id);
        char id[40];
        std::snprintf(id, sizeof id, "33333333-3333-4333-8333-%012d", i);
        request["id"] = id;
        return send(request);
    };
    // The account's history budget holds 128 requests; the pause refills
    // more than the four that follow. The peer waits for every answer rather
    // than for a time, which a slow build on a busy machine can overrun.
    Json steps = Json::array({expect("snapshot")});
    // All are sent before the first page is awaited. Nobody else is connected to answer them, and
    // getting a page does not free the slot, so all 128 are still held when the next four arrive.
    for (int i = 0; i < 128; ++i) steps.push_back(numbered(i));
    for (int i = 0; i < 128; ++i) steps.push_back(expect("historySharePage", 60));
    steps.push_back(listen(1));
    for (int i = 128; i < 132; ++i) steps.push_back(numbered(i));
    // Waiting for this exact text tells a full share of slots apart from a spent request budget,
    // which is what the pause above is there to rule out.
    for (int i = 128; i < 132; ++i) steps.push_back(expect("History relay is busy", 60));
    steps.push_back(listen(0.5));
    const auto laptop = twtest::messages_of(twtest::run_peer(
        PeerKind::python,
        twtest::peer_script(server, community.protocols(community.alice, {}, &community.alice_laptop), steps)));
    // 128 accepted and exactly four refused puts the limit for one member at 128. The counts cover
    // the whole run, so a late extra page or error would show here.
    EXPECT_EQ(twtest::of_type(laptop, "historySharePage").size(), 128u);
    EXPECT_EQ(errors_of(laptop), std::vector<std::string>(4, "History relay is busy"));

    // Another member still gets a page.
    const auto bob = twtest::messages_of(twtest::run_peer(
        PeerKind::node, twtest::peer_script(server, community.protocols(community.bob),
                                            Json::array({expect("snapshot"),
                                                         send(share_request(twtest::kCommunityId,
                                                                            dev::key_id(community.bob))),
                                                         expect("historySharePage")}))));
    // Bob's request uses the fixed id, which none of the numbered ones equals, and he asks while
    // Alice's slots are taken. His page shows that the limit is counted for each member.
    EXPECT_EQ(twtest::of_type(bob, "historySharePage").size(), 1u);
}

// Pages beyond a connection's own allowance are built a few at a time
// across the server; many asked for at once by several connections, mixed
// with smaller ones, are all answered, each connection's in the order it
// asked, every page's text exactly as stored.
TEST(RealtimeHistory, ManyLargePagesAtOnceAreAllAnsweredInOrder) {
    constexpr int kEvents = 150;
    constexpr std::size_t kDataBytes = 12'000;  // a page of 100 events: about 1.2 MB
    // The plain community is used because this test needs its own members and large events, with
    // messages from sequence 1 on and no init event.
    RealtimeCommunity community;
    std::vector<dev::SigningKeyPair> accounts(3);
    for (auto& account : accounts) account = dev::new_signing_key_pair();
    community.seed([&](Json& state) {
        state["members"] = Json::array();
        for (const auto& account : accounts) state["members"].push_back({{"id", dev::key_id(account)}});
        state["rooms"] = Json::array({{{"id", kRoom}, {"name", "large"}, {"type", "chat"}}});
    });
    std::vector<Json> events;
    for (int sequence = 1; sequence <= kEvents; ++sequence) {
        const std::string sender = dev::key_id(accounts[0]);
        // The fill letter changes with each sequence (1 gives b, 25 gives z, 26 gives a), so an
        // event that is missing, swapped or cut short changes the page's text.
        events.push_back({{"id", event_id(sequence)}, {"roomId", kRoom}, {"kind", "message"},
                          {"sequence", sequence}, {"senderId", sender}, {"senderDeviceId", sender},
                          {"createdAt", "2026-12-01T10:00:00.000Z"},
                          {"data", std::string(kDataBytes, static_cast<char>('a' + sequence % 26))}});
    }
    community.append_events(events);
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // The text of the page after `after`.
    const auto page_text = [&](int after) {
        const int last = std::min(after + 100, kEvents);
        Json page = {{"events", std::vector<Json>(events.begin() + after, events.begin() + last)},
                     {"more", last - after == 100},
                     {"roomId", kRoom},
                     {"type", "history"}};
        return page.dump();
    };
    // Three full pages and one of half the size, with the first page asked for twice. That is 350
    // events or about 4.2 MB for a connection, and about 25 MB over the six of them.
    const std::vector<int> cursors = {0, 100, 0, 20};
    const std::string nonce = "44444444-4444-4444-8444-444444444444";
    Json steps = Json::array({expect("snapshot")});
    // No step waits between the requests, so they pile up on the server. The ping goes last and
    // its pong must come last too, which lets one wait at the end stand for all the answers.
    for (int after : cursors) steps.push_back(send({{"type", "history"}, {"roomId", kRoom}, {"after", after}}));
    steps.push_back(send({{"type", "ping"}, {"nonce", nonce}}));
    steps.push_back(expect("pong", 60));
    // Two connections of each account, all asking at once. Python peers: the
    // node peer may lose the end of a large output when it exits.
    std::vector<std::unique_ptr<twtest::ChildProcess>> peers;
    for (const auto& account : accounts)
        for (int copy = 0; copy < 2; ++copy)
            peers.push_back(
                twtest::start_peer(PeerKind::python, twtest::peer_script(server, community.protocols(account), steps)));

    std::vector<std::string> expected;
    for (int after : cursors) expected.push_back(page_text(after));
    expected.push_back(Json{{"nonce", nonce}, {"type", "pong"}}.dump());
    for (auto& peer : peers) {
        ASSERT_EQ(peer->wait(90s), 0) << peer->err();
        // The pages and the pong as sent, in order; other pushes aside.
        std::vector<std::string> answers;
        for (const auto& event : twtest::events_of(peer->out())) {
            if (event["event"] != "message") continue;
            // The text is kept as received and parsed only to find its type. Writing the parsed
            // value out again could hide a difference from what was sent.
            const std::string text = event["data"];
            const std::string type = Json::parse(text).value("type", "");
            // Errors are collected with the answers, so a refused page makes the comparison fail
            // instead of being passed over.
            if (type == "history" || type == "pong" || type == "error") answers.push_back(text);
        }
        // Must stop the test when the counts differ, because the loop below indexes both lists by
        // the same number.
        ASSERT_EQ(answers.size(), expected.size());
        // Compares with == inside EXPECT_TRUE so that a failure prints the first 200 characters
        // and not two texts of over a megabyte.
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(answers[i] == expected[i]) << "answer " << i << " begins " << answers[i].substr(0, 200);
    }
    EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
