// History-sharing relays and read positions against a real store and the
// server's own tables, with the clock given as a value: request windows,
// expiry and the counts that outlive a refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "messaging/activity.hpp"
#include "messaging/delivery_receipts.hpp"
#include "messaging/history_sharing.hpp"
#include "messaging/room_events.hpp"
#include "messaging/typing.hpp"
#include "server/state.hpp"
#include "support/process.hpp"
#include "support/requests.hpp"
#include "support/server_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

constexpr const char* kRoom = "0a1b2c3d-0000-4000-8000-000000000001";

// A share message to the handler its type's row names.
tw::Result<void> relay_share(tw::ServerState& state, const tw::Id16& connection, std::string_view member, const Json& message,
                       std::int64_t now) {
    // Anything that is not a request is read as an answer, so a message with a missing or unknown
    // type ends up in the response reader. Form errors and relay refusals come back in the same
    // Result.
    if (message.value("type", "") == "historyShareRequest")
        return twtest::read_then(tw::read_share_request, message, [&](const tw::ShareRequestMessage& r) {
            return tw::relay_history_share_request(state, connection, member, r, now);
        });
    return twtest::read_then(tw::read_share_response, message, [&](const tw::ShareResponseMessage& r) {
        return tw::relay_history_share_response(state, connection, member, r, now);
    });
}
constexpr const char* kPlainRoom = "0a1b2c3d-0000-4000-8000-000000000002";
constexpr std::int64_t kNow = 1'800'000'000;

// Pads the number to the twelve digits of a UUID's last group: 2 gives eleven zeros and a 2, 101
// gives nine zeros and 101. An int is short enough for the zero count not to go below zero.
std::string event_id(int n) { return "0a1b2c3d-1111-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n); }
std::string base64_of(std::size_t bytes) { return tw::base64_encode(std::string(bytes, 'h')); }

// The id follows from the sequence, so event_id(2) names message 2 unless a test overwrites the
// id. That is needed when a second room reuses the low sequences, since SetUp has already taken
// ids 1 to 3. The sender is tw_b, which leaves tw_a to read and acknowledge.
Json event(int sequence, const std::string& kind = "message", const std::string& room = kRoom) {
    return {{"id", event_id(sequence)}, {"roomId", room}, {"kind", kind}, {"sequence", sequence}, {"senderId", "tw_b"}};
}

// Gives a test its own store and two live connections: tw_a on the device dev-laptop, who asks for
// history, and tw_b without a device record, who answers. tw_gone is a member from the start so
// that a test can ban it later. SetUp's three messages are why a first page ends with next 3.
struct Relay : ::testing::Test {
    twtest::TempDir dir;
    // dir has to stay declared above state: members are built in declaration order and destroyed
    // in reverse, so the directory is there before the store opens in it and outlives the store.
    tw::ServerState state{twtest::open_test_store(
                              dir.path(), Json{{"members", Json::array({{{"id", "tw_a"}}, {{"id", "tw_b"}}, {{"id", "tw_gone"}}})},
                                               {"rooms", Json::array({{{"id", kRoom}, {"type", "chat"}},
                                                                      {{"id", kPlainRoom}, {"type", "chat"}}})}}),
                          std::make_shared<std::atomic<bool>>(false), std::nullopt};
    tw::Id16 requester{1};
    tw::Id16 responder{2};

    void SetUp() override {
        connect(requester, "tw_a", "dev-laptop");
        connect(responder, "tw_b", "tw_b");
        for (int sequence = 1; sequence <= 3; ++sequence)
            ASSERT_TRUE(twtest::store_event(state.store, event(sequence)));
    }

    // A device equal to the member means a connection without a device record. The identity then
    // holds the account id alone, and that id also stands for the device in responder lists and
    // receipts.
    void connect(const tw::Id16& id, const std::string& member, const std::string& device) {
        Json identity = {{"id", member}};
        if (device != member) identity["device"] = {{"id", device}, {"publicKey", "pk-" + device}};
        state.realtime.connections.insert_or_assign(
            id, tw::ConnectionEntry{identity,
                                    {std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)},
                                    true,
                                    {}});
    }

    // What the connection was sent since the last look.
    std::vector<Json> received(const tw::Id16& id) {
        std::vector<Json> out;
        // Pushes wait in the outbox until they are handed over to the connection queues, so
        // without this call the newest messages would be missed. The loop below empties the queue,
        // which is why a second look shows just what came in between.
        state.outbox->hand_over();
        auto& queue = *state.realtime.connections.at(id).sender.queue;
        while (auto message = queue.try_pop())
            out.push_back(Json::parse(std::get<tw::OutboundText>(*message).text->flat()));
        return out;
    }

    // n picks the id, so two calls with the same n make the same request. requesterId has to be
    // the device of the asking connection, not its account.
    Json request(int n = 0) const {
        std::string id = "0a1b2c3d-2222-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
        return {{"type", "historyShareRequest"}, {"id", id}, {"roomId", kRoom},
                {"serverId", twtest::kServerTestCommunityId}, {"requesterId", "dev-laptop"},
                {"exchangeKey", base64_of(32)}, {"signature", base64_of(64)}, {"after", 0}};
    }
    // Valid as it stands for the given request; tests spoil one field of a copy at a time. A
    // ciphertext of 28 bytes is the shortest these tests see accepted, and done set to true ends
    // the responder's part.
    Json response(const Json& request, bool done = false) const {
        return {{"type", "historyShareResponse"}, {"id", request["id"]}, {"roomId", kRoom},
                {"exchangeKey", base64_of(32)}, {"signature", base64_of(64)}, {"ciphertext", base64_of(28)},
                {"done", done}};
    }
    // A delivery receipt from the connection `id`, read as its row reads it.
    tw::Result<void> receive_receipt(const tw::Id16& id, const Json& message) {
        return twtest::read_then(tw::read_delivery_receipt, message, [&](const tw::DeliveryReceiptRequest& r) {
            return tw::relay_delivery_receipt(state, id, state.realtime.connections.at(id).identity, r);
        });
    }
    // Empty on success and the refusal's text otherwise, so outcome and reason are compared in one
    // string. answer does the same from tw_b's connection.
    std::string ask(const Json& message, std::int64_t now = kNow) {
        auto result = relay_share(state, requester, "tw_a", message, now);
        return result ? "" : result.error().message;
    }
    std::string answer(const Json& message, std::int64_t now = kNow) {
        auto result = relay_share(state, responder, "tw_b", message, now);
        return result ? "" : result.error().message;
    }
};

// Three requests at kNow bring the count to 3 and leave one open. The first loop adds 127 accepted
// ones, which makes 128 open and 130 counted; the second adds 110 refused ones and brings the
// count to 240. The next is over both bounds and is refused by the window, so the window is
// checked before the open requests.
TEST_F(Relay, RefusedRequestsStillCountAndTheWindowReopensAfterAMinute) {
    EXPECT_EQ(ask(request(0)), "");
    EXPECT_EQ(ask(request(0)), "History relay is busy");
    Json wrong = request(1);
    wrong["requesterId"] = "tw_a";
    EXPECT_EQ(ask(wrong), "History request identity mismatch");
    // The refusals above counted: 237 more fill the window, refused ones
    // (past the member's share of open requests) too.
    for (int n = 3; n < 130; ++n) ASSERT_EQ(ask(request(n), kNow + 59), "") << n;
    for (int n = 130; n < 240; ++n) ASSERT_EQ(ask(request(n), kNow + 59), "History relay is busy") << n;
    EXPECT_EQ(ask(request(240), kNow + 59), "History request limit reached");
    // At 60 s the window and the first requests are gone.
    EXPECT_EQ(ask(request(240), kNow + 60), "");
    // Request 0, made at kNow, has expired. The 127 made at kNow + 59 last until kNow + 119, and
    // the one just accepted makes 128 again.
    EXPECT_EQ(state.messaging.history_share_requests.size(), 128u);
}

TEST_F(Relay, TheServerHoldsAtMostOneThousandTwentyFourRequestsAndOneMemberAnEighthOfThem) {
    // Other members' open requests fill all but 124 places.
    for (int n = 0; n < 900; ++n) {
        // Put into the table directly, since one member could not get 900 requests past the relay.
        // The fillers need a live connection and an expiry after kNow, or they would be dropped as
        // finished when the next request comes in.
        tw::HistoryShareRequest other;
        other.requester_id = "tw_b";
        other.room_id = kRoom;
        other.requester_connection = responder;
        other.expires_at = kNow + 60;
        state.messaging.history_share_requests.emplace("other-" + std::to_string(n), std::move(other));
    }
    const auto ask_past_window = [&](int n) {
        // Past the member's own window, to reach the bounds on open requests.
        state.messaging.history_request_windows.clear();
        return ask(request(n));
    };
    // 900 and 124 make 1024. tw_a has 124 open, four below its own bound, so the refusal that
    // follows comes from the bound for the whole server.
    for (int n = 0; n < 124; ++n) ASSERT_EQ(ask_past_window(n), "") << n;
    EXPECT_EQ(state.messaging.history_share_requests.size(), 1024u);
    EXPECT_EQ(ask_past_window(124), "History relay is busy");
    // Without the others, the member's share is its bound.
    std::erase_if(state.messaging.history_share_requests,
                  [](const auto& item) { return item.second.requester_id == "tw_b"; });
    // The 124 accepted earlier are still open, so four more reach the member's 128 and the fifth
    // is refused. Request 124 was refused before and left nothing behind, so its id can be used
    // again here.
    for (int n = 124; n < 128; ++n) ASSERT_EQ(ask_past_window(n), "") << n;
    EXPECT_EQ(ask_past_window(128), "History relay is busy");
    EXPECT_EQ(state.messaging.history_share_requests.size(), 128u);
}

TEST_F(Relay, AnswersReachTheRequesterUntilExpiryWithWhatWasDeletedMeanwhile) {
    const Json open = request(1);
    ASSERT_EQ(ask(open), "");
    const auto page = received(requester);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["responders"], Json::array({"tw_b"}));
    EXPECT_EQ(page[0]["next"], 3);
    EXPECT_EQ(received(responder).at(0)["type"], "historyShareRequest");

    // Message 2 is deleted after the page was made.
    Json deletion = event(4, "action");
    // The requester's page still shows message 2, so the answers relayed from now on have to name
    // it in deletedIds.
    deletion["action"] = {{"type", "delete"}, {"targetId", event_id(2)}};
    ASSERT_TRUE(twtest::store_event(state.store, deletion));
    // Each copy breaks one field: a flag that is not a boolean, a ciphertext of 27 bytes, and a
    // room other than the one the request was made for. The last is well formed, so it fails when
    // it is matched with the open request.
    Json bad_flag = response(open);
    bad_flag["done"] = "yes";
    Json short_ciphertext = response(open);
    short_ciphertext["ciphertext"] = base64_of(27);
    Json other_room = response(open);
    other_room["roomId"] = kPlainRoom;
    EXPECT_EQ(answer(bad_flag), "Invalid history completion flag");
    EXPECT_EQ(answer(short_ciphertext), "Invalid history field");
    EXPECT_EQ(answer(other_room), "Unsolicited history response");
    // A responder has six answers per request. The three refusals above used none of them, for six
    // still pass here, and the seventh is stopped. At kNow + 60 exactly the request is over, and
    // that is reported in place of the used-up limit.
    for (int n = 0; n < 6; ++n) EXPECT_EQ(answer(response(open), kNow + 59), "");
    EXPECT_EQ(answer(response(open), kNow + 59), "History response limit reached");
    const auto relayed = received(requester);
    ASSERT_EQ(relayed.size(), 6u);
    EXPECT_EQ(relayed[0]["senderId"], "tw_b");
    EXPECT_EQ(relayed[0]["deletedIds"], Json::array({event_id(2)}));
    EXPECT_EQ(answer(response(open), kNow + 60), "History request expired");

    // A request whose requester went is gone at the next message.
    const Json second = request(2);
    ASSERT_EQ(ask(second, kNow + 60), "");
    // After an answer with done set, the next one is unsolicited, while the request itself stays
    // in the table. Once the requester's connection has gone the request is dropped too, and the
    // text changes from unsolicited to expired.
    EXPECT_EQ(answer(response(second, true), kNow + 61), "");
    EXPECT_EQ(answer(response(second), kNow + 61), "Unsolicited history response");
    state.realtime.connections.erase(requester);
    EXPECT_EQ(answer(response(second), kNow + 61), "History request expired");
}

// Every other device of a member who may share the room's history is asked,
// on each of its connections; the requesting device and non-members are not.
TEST_F(Relay, ARequestGoesToEveryConnectionOfTheOtherDevicesThatMayShare) {
    const tw::Id16 responder_again{3};
    const tw::Id16 requester_phone{4};
    const tw::Id16 requester_again{5};
    const tw::Id16 stranger{6};
    connect(responder_again, "tw_b", "tw_b");
    connect(requester_phone, "tw_a", "dev-phone");
    connect(requester_again, "tw_a", "dev-laptop");
    connect(stranger, "tw_stranger", "dev-stranger");
    ASSERT_EQ(ask(request(1)), "");
    const auto page = received(requester);
    ASSERT_EQ(page.size(), 1u);
    // Compared as a set, so the order of the responders is left open. tw_b is one name here but
    // has two connections, and both must get the request.
    const std::set<std::string> responders(page[0]["responders"].begin(), page[0]["responders"].end());
    EXPECT_EQ(responders, (std::set<std::string>{"dev-phone", "tw_b"}));
    for (const tw::Id16& asked : {responder, responder_again, requester_phone}) {
        const auto got = received(asked);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["type"], "historyShareRequest");
    }
    EXPECT_TRUE(received(requester_again).empty());
    EXPECT_TRUE(received(stranger).empty());
}

TEST_F(Relay, ARequestWithNobodyToAskIsStillPagedAndKept) {
    state.realtime.connections.erase(responder);
    ASSERT_EQ(ask(request(1)), "");
    EXPECT_EQ(received(requester).at(0)["responders"], Json::array());
    EXPECT_EQ(state.messaging.history_share_requests.size(), 1u);
}

// A page beyond a connection's own allowance is covered by the pool for slow
// readers before it is written: when the pool is spent, nothing is written
// and the connection fails as a refused push fails it.
TEST_F(Relay, ALargePageThePoolCannotCoverFailsTheConnection) {
    // Twelve messages of 200,000 characters make a page of about 2.4 million. The ids start at 101
    // because SetUp used event_id(1) to event_id(3), though for the other room.
    for (int sequence = 1; sequence <= 12; ++sequence) {
        Json large = event(sequence, "message", kPlainRoom);
        large["data"] = std::string(200'000, 'd');
        large["id"] = event_id(100 + sequence);
        ASSERT_TRUE(twtest::store_event(state.store, large));
    }
    const Json ask_page = {{"type", "history"}, {"roomId", kPlainRoom}};
    auto& pool = tw::server_outbound_pool();
    const std::size_t spare = tw::kSlowOutboundBytes - pool.used();
    ASSERT_TRUE(pool.try_take(spare));
    // Success here does not mean the page was sent. That the pool cannot cover it comes out at the
    // hand-over, through send_failed.
    ASSERT_TRUE(tw::answer_history(state, requester, "tw_a", *tw::read_history_request(ask_page)));
    // The page is written at the hand-over, while the pool is still full.
    state.outbox->hand_over();
    // The pool is reached without the state and so is shared beyond this test; what was taken is
    // given back as soon as the hand-over is done.
    pool.give_back(spare);
    EXPECT_TRUE(received(requester).empty());
    EXPECT_TRUE(state.realtime.connections.at(requester).sender.send_failed->load());

    // With room in the pool the responder is answered, and the pool holds
    // only what its queue keeps.
    const std::size_t before = pool.used();
    ASSERT_TRUE(tw::answer_history(state, responder, "tw_b", *tw::read_history_request(ask_page)));
    state.outbox->hand_over();
    EXPECT_FALSE(state.realtime.connections.at(responder).sender.send_failed->load());
    // The page is charged to the pool while it waits in the queue. received pops it and the charge
    // goes with it, which brings the pool back to where it was.
    EXPECT_GT(pool.used(), before);
    const auto pages = received(responder);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["events"].size(), 12u);
    EXPECT_EQ(pool.used(), before);
}

TEST_F(Relay, HistoryPagesHideEarlierWebhookPostsInARoomThatKeepsItsHistory) {
    auto closed = state.store.document();
    // Index 1 is kPlainRoom in the list the fixture set up. With shareHistory off, a member gets
    // the webhook posts that follow their admission; tw_b is made the creator so that one of the
    // two readers is exempt.
    closed.lists.edit_whole(tw::LongList::rooms)[1]["shareHistory"] = false;
    closed.lists.edit_whole(tw::LongList::rooms)[1]["creatorId"] = "tw_b";
    ASSERT_TRUE(tw::commit_change(state.store, closed));
    Json early = event(1, "message", kPlainRoom);
    early["webhook"] = {{"content", "before"}};
    // The commit that admits dev-laptop sits at sequence 2, so the first post lies before tw_a's
    // admission and the last one after it. The device record committed below ties dev-laptop to
    // tw_a.
    Json admitted = event(2, "commit", kPlainRoom);
    admitted["targetId"] = "dev-laptop";
    Json later = event(3, "message", kPlainRoom);
    later["webhook"] = {{"content", "after"}};
    for (auto& e : {early, admitted, later}) {
        Json stored = e;
        stored["id"] = event_id(10 + e["sequence"].get<int>());
        ASSERT_TRUE(twtest::store_event(state.store, stored));
    }
    auto devices = state.store.document();
    devices.state["devices"] = Json::array({{{"id", "dev-laptop"}, {"accountId", "tw_a"}}});
    ASSERT_TRUE(tw::commit_change(state.store, devices));

    const Json ask_page = {{"type", "history"}, {"roomId", kPlainRoom}};
    // The page is written piece by piece outside the lock, exactly as the
    // whole reply's compact text.
    auto page = tw::take_history_page(state, requester, "tw_a", *tw::read_history_request(ask_page));
    ASSERT_TRUE(page);
    const std::string text = tw::history_page_text(*page);
    EXPECT_EQ(tw::json_compact(Json::parse(text)), text);
    ASSERT_TRUE(tw::answer_history(state, requester, "tw_a", *tw::read_history_request(ask_page)));
    ASSERT_TRUE(tw::answer_history(state, responder, "tw_b", *tw::read_history_request(ask_page)));
    const auto for_alice = received(requester).at(0);
    EXPECT_EQ(for_alice["more"], false);
    // The earlier event keeps its place in the page, with the webhook content taken out and a mark
    // put in, so the reader sees no gap in the sequences.
    EXPECT_EQ(for_alice["events"][0].value("webhookOmitted", false), true);
    EXPECT_FALSE(for_alice["events"][0].contains("webhook"));
    EXPECT_EQ(for_alice["events"][2]["webhook"]["content"], "after");
    // The creator sees every post.
    EXPECT_EQ(received(responder).at(0)["events"][0]["webhook"]["content"], "before");

    Json null_cursor = ask_page;
    // A null cursor is not the same as none: the requests above leave after out and get a page,
    // whereas null is refused. The reader lets it through and answer_history turns it down.
    null_cursor["after"] = nullptr;
    auto refused = tw::answer_history(state, requester, "tw_a", *tw::read_history_request(null_cursor));
    EXPECT_EQ(refused ? "" : refused.error().message, "Invalid sequence");
}

// ---- Delivery receipts ------------------------------------------------------

TEST_F(Relay, ReceiptsAreCheckedThenReachOnlyTheSendingDevice) {
    const tw::Id16 second_tab{3};
    const tw::Id16 banned{4};
    connect(second_tab, "tw_b", "tw_b");
    connect(banned, "tw_gone", "tw_gone");
    ASSERT_TRUE(twtest::store_event(state.store, event(4, "commit")));
    Json gone_message = event(5);
    gone_message["senderId"] = "tw_gone";
    ASSERT_TRUE(twtest::store_event(state.store, gone_message));
    ASSERT_TRUE(twtest::store_event(state.store, event(6, "message", kPlainRoom)));
    auto banned_state = state.store.document();
    banned_state.state["bans"] = Json::array({{{"userId", "tw_gone"}}});
    ASSERT_TRUE(tw::commit_change(state.store, banned_state));

    // Passes the checks as it stands: recipientId and publicKey describe the acknowledging
    // connection's device, and targetId is the sender of message 2. The extra note key is there to
    // show that it is not passed on.
    const Json receipt = {{"type", "deliveryReceipt"}, {"roomId", kRoom}, {"messageId", event_id(2)},
                          {"recipientId", "dev-laptop"}, {"publicKey", "pk-dev-laptop"}, {"targetId", "tw_b"},
                          {"digest", base64_of(32)}, {"signature", base64_of(64)}, {"note", "dropped"}};
    // One key is changed per row, so the expected text shows which check stopped the receipt.
    // Event 4 is a commit and event 6 lies in the other room, so neither is a message this receipt
    // could name. The first bad digest encodes 66 bytes in 88 characters and the second is 89
    // characters long. The last row is the one accepted receipt, which the queues are checked for
    // after the loop.
    struct Case {
        const char* key;
        Json value;
        const char* expected;
    } cases[] = {
        {"roomId", "room", "Invalid receipt destination"},
        {"messageId", 7, "Invalid receipt destination"},
        {"roomId", "0a1b2c3d-9999-4000-8000-000000000000", "Channel access required"},
        {"messageId", event_id(99), "Unknown receipt message"},
        {"recipientId", "tw_a", "Receipt device mismatch"},
        {"publicKey", "pk-other", "Receipt device mismatch"},
        {"targetId", "dev-other", "Receipt message mismatch"},
        {"messageId", event_id(4), "Receipt message mismatch"},
        {"messageId", event_id(6), "Receipt message mismatch"},
        {"digest", tw::base64_encode(std::string(66, 'd')), "Invalid receipt proof"},
        {"digest", std::string(89, 'A'), "Invalid receipt proof"},
        {"signature", base64_of(32), "Invalid receipt proof"},
        {"note", "ignored", ""},
    };
    for (const auto& c : cases) {
        Json changed = receipt;
        changed[c.key] = c.value;
        auto result = receive_receipt(requester, changed);
        EXPECT_EQ(result ? "" : result.error().message, c.expected) << c.key << " " << c.value.dump();
    }
    Json undecodable = receipt;
    std::string starred = base64_of(32);
    // The length stays right but one character falls outside the base64 alphabet, so the refusal
    // comes from decoding and has a text of its own.
    starred[0] = '*';
    undecodable["digest"] = starred;
    auto refused = receive_receipt(requester, undecodable);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message, "Invalid receipt proof");

    // Both of Bob's connections got the one accepted receipt, without the
    // extra key; the sender got nothing.
    Json relayed = receipt;
    relayed.erase("note");
    EXPECT_EQ(received(responder), std::vector<Json>{relayed});
    EXPECT_EQ(received(second_tab), std::vector<Json>{relayed});
    EXPECT_TRUE(received(requester).empty());

    // A receipt for a banned member's message is accepted and goes nowhere.
    Json to_banned = receipt;
    to_banned["messageId"] = event_id(5);
    to_banned["targetId"] = "tw_gone";
    EXPECT_TRUE(receive_receipt(requester, to_banned));
    EXPECT_TRUE(received(banned).empty());
    // Nor may one acknowledge a message of one's own account.
    Json own = receipt;
    // tw_b acknowledges its own message. Its connection has no device, so the account id and a
    // null key get the receipt past the device check and on to the message check.
    own["recipientId"] = "tw_b";
    own["publicKey"] = nullptr;
    auto self = receive_receipt(responder, own);
    EXPECT_EQ(self ? "" : self.error().message, "Receipt message mismatch");
}

// ---- Read positions ---------------------------------------------------------

struct Reads : Relay {
    Json item(const Json& room, const Json& sequence, const Json& generation = "g0") const {
        return {{"roomId", room}, {"sequence", sequence}, {"generation", generation}};
    }
    // Gives the error's text, or status and body with a space between, so an empty body leaves a
    // trailing space as in "429 ". A null pointer is passed on both when ahead is off and when the
    // preparation gave nothing.
    std::string post(const Json& body, std::int64_t now = kNow, const std::string& member = "tw_a") {
        // Made on the head as the request handler makes it, off the lock.
        std::optional<tw::ActivityAhead> early;
        if (ahead) early = tw::prepare_activity_ahead(*state.store.head_shelf(), member, body);
        auto reply = twtest::settled(state, tw::record_activity_reads(state, member, body, now, early ? &*early : nullptr));
        if (!reply) return reply.error().message;
        return std::to_string(reply->status) + " " + reply->body;
    }
    Json stored() const { return state.store.document().whole_state().activity_reads_of("tw_a"); }
    void positions_move_forward_only_and_failures_store_nothing();
    // Whether each post's change is made ahead of the lock first.
    bool ahead = false;
};

TEST_F(Reads, PositionsMoveForwardOnlyAndFailuresStoreNothing) { positions_move_forward_only_and_failures_store_nothing(); }

// The change made ahead is staged only when the checks let through the
// positions it moved: a room the member may not see, a wrong generation or
// a position past the room's end moves nothing, as without it.
TEST_F(Reads, PositionsMadeAheadOfTheLockPassTheSameChecks) {
    ahead = true;
    positions_move_forward_only_and_failures_store_nothing();
}

// One made ahead on a head that a later post moved further is made again:
// the position stays where the later post put it.
TEST_F(Reads, APositionMadeAheadOnAnOlderHeadIsMadeAgain) {
    ASSERT_TRUE(
        twtest::store_event(state.store, Json{{"id", "g0"}, {"roomId", kRoom}, {"kind", "init"}, {"sequence", 9}}));
    // Prepared for position 3 while nothing is stored. The post in between moves the position to
    // 5, so the prepared change is out of date when it is used; the reply is still 200 and 5
    // remains.
    const Json older{{"reads", Json::array({item(kRoom, 3)})}};
    auto early = tw::prepare_activity_ahead(*state.store.head_shelf(), "tw_a", older);
    ASSERT_TRUE(early);
    EXPECT_TRUE(post(Json{{"reads", Json::array({item(kRoom, 5)})}}).starts_with("200 "));
    auto reply = twtest::settled(state, tw::record_activity_reads(state, "tw_a", older, kNow, &*early));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(stored(), (Json{{kRoom, {{"generation", "g0"}, {"sequence", 5}}}}));
}

void Reads::positions_move_forward_only_and_failures_store_nothing() {
    // The init event's id is the generation that the positions must name, and its sequence 9 is
    // the room's end, so a position of 10 lies past it.
    ASSERT_TRUE(
        twtest::store_event(state.store, Json{{"id", "g0"}, {"roomId", kRoom}, {"kind", "init"}, {"sequence", 9}}));
    const Json room(kRoom);
    // An id in braces gets past the parser that refuses x, but it moves no position.
    const std::string braces = std::string("{") + kRoom + "}";
    // The rows share one store and run in order. A request fails as a whole: the valid first item
    // of the second row stores nothing. Of 2, 3 and 1 in one request the highest stays, and the
    // row after it posts 2 and leaves 3 in place. 9,007,199,254,740,992 is two to the 53rd, one
    // above the largest integer that a double holds unambiguously.
    struct Case {
        Json reads;
        const char* outcome;   // the failure, or "" for a 200
        Json after;            // the member's stored positions afterwards
    } cases[] = {
        {Json::object(), "Invalid read receipts", nullptr},
        {Json::array({item(room, 2), item("x", 3)}), "invalid character: found `x` at 1", nullptr},
        {Json::array({item(room, 2), item(room, -1)}), "Invalid sequence", nullptr},
        {Json::array({item(room, 1.5)}), "Invalid sequence", nullptr},
        {Json::array({item(room, "5")}), "Invalid sequence", nullptr},
        {Json::array({item(room, 9'007'199'254'740'992ull)}), "Invalid sequence", nullptr},
        {Json::array({item(braces, 2), item(room, 10), item(room, 2, event_id(1)), item(kPlainRoom, 1)}), "", nullptr},
        {Json::array({item(room, 2), item(room, 3), item(room, 1)}), "", {{kRoom, {{"generation", "g0"}, {"sequence", 3}}}}},
        {Json::array({item(room, 2)}), "", {{kRoom, {{"generation", "g0"}, {"sequence", 3}}}}},
    };
    for (const auto& c : cases) {
        const std::string outcome = post(Json{{"reads", c.reads}});
        if (*c.outcome != '\0') EXPECT_EQ(outcome, c.outcome) << c.reads.dump();
        else EXPECT_TRUE(outcome.starts_with("200 ")) << outcome;
        EXPECT_EQ(stored(), c.after) << c.reads.dump();
    }
    Json many = Json::array();
    // The bound is on the entries sent, not on distinct rooms: 201 copies of one position are too
    // many and 200 pass.
    for (int n = 0; n < 201; ++n) many.push_back(item(room, 3));
    EXPECT_EQ(post(Json{{"reads", many}}), "Too many read receipts");
    many.erase(many.size() - 1);
    EXPECT_TRUE(post(Json{{"reads", many}}).starts_with("200 "));
    EXPECT_TRUE(state.store.document().audit.empty());
    EXPECT_FALSE(state.snapshot_dirty->load());
}

TEST_F(Reads, AWindowOfOneHundredTwentyRequestsPerAccount) {
    EXPECT_EQ(post(Json::object(), kNow, "tw_stranger"), R"(403 {"error":"Community access required"})");
    // A body without reads fails but still counts. The first of these opens the window at kNow +
    // 59, so it is over at kNow + 119, where the post with an empty list succeeds.
    for (int n = 0; n < 120; ++n) ASSERT_EQ(post(Json::object(), kNow + 59), "Invalid read receipts") << n;
    EXPECT_EQ(post(Json::object(), kNow + 59), "429 ");
    EXPECT_EQ(post(Json::object(), kNow + 59, "tw_b"), "Invalid read receipts");
    EXPECT_EQ(post(Json{{"reads", Json::array()}}, kNow + 59 + 60), R"(200 {"id":")" + std::string(twtest::kServerTestCommunityId) + R"(","rooms":[]})");
    // The windows that are over went, another account's too.
    EXPECT_EQ(state.messaging.activity_request_windows.size(), 1u);
    EXPECT_EQ(state.messaging.activity_request_windows.at("tw_a").count, 1u);
    // A clock that went back leaves a window opened later at the front's
    // back; it is over all the same once its minute is.
    EXPECT_EQ(post(Json::object(), kNow + 200, "tw_b"), "Invalid read receipts");
    // The post at kNow + 200 also swept out tw_a's window from kNow + 119, so tw_a starts a new
    // one here. This is its first request, the loop adds 119, and the next gets 429.
    EXPECT_EQ(post(Json::object(), kNow + 150), "Invalid read receipts");
    for (int n = 1; n < 120; ++n) ASSERT_EQ(post(Json::object(), kNow + 150), "Invalid read receipts") << n;
    EXPECT_EQ(post(Json::object(), kNow + 150), "429 ");
    // Sixty seconds after kNow + 150. tw_b's window, opened at kNow + 200, still runs and must not
    // keep tw_a's from ending.
    EXPECT_EQ(post(Json::object(), kNow + 210), "Invalid read receipts");
}

// Every message family a member's connection reaches, each field it reads
// given each wrong type: an answer every time, never an exception, and the
// server's tables still usable afterwards.
TEST_F(Relay, WrongTypedFieldsOfEveryMessageFamilyAreAnsweredNeverThrown) {
    const Json share = request(7);
    const std::vector<Json> messages = {
        {{"type", "envelope"}, {"id", event_id(50)}, {"roomId", kRoom}, {"kind", "message"}, {"data", "QUJD"},
         {"targetId", "x"}, {"welcome", "AA"}, {"action", {{"type", "react"}, {"targetId", event_id(1)}}},
         {"notification", {{"kind", "mention"}}}},
        {{"type", "history"}, {"roomId", kRoom}, {"after", 0}},
        share,
        response(share),
        {{"type", "deliveryReceipt"}, {"roomId", kRoom}, {"messageId", event_id(2)}, {"recipientId", "dev-laptop"},
         {"publicKey", "pk-dev-laptop"}, {"targetId", "tw_b"}, {"digest", base64_of(32)},
         {"signature", base64_of(64)}},
        {{"type", "typing"}, {"roomId", kRoom}, {"active", true}},
    };
    const std::vector<Json> values = {nullptr, true, -1, 1.5, "", "x", Json::array({1, nullptr}), Json::object(),
                                      std::string(300, '=')};
    const Json identity = {{"id", "tw_a"}, {"device", {{"id", "dev-laptop"}, {"publicKey", "pk-dev-laptop"}}}};
    // Hands a message to the handler for its type. The results for the changed messages are thrown
    // away, since a refusal is as good as success there and an exception is what fails the test.
    const auto run = [&](const Json& message) -> tw::Result<void> {
        const std::string type = message.value("type", "");
        if (type == "envelope") {
            auto event = twtest::accepted_envelope(state, "tw_a", "dev-laptop", message, tw::SystemTime(std::chrono::milliseconds(kNow * 1000)));
            if (!event) return tw::fail(std::move(event.error()));
            return {};
        }
        if (type == "history") return tw::answer_history(state, requester, "tw_a", *tw::read_history_request(message));
        if (type == "deliveryReceipt")
            return twtest::read_then(tw::read_delivery_receipt, message, [&](const tw::DeliveryReceiptRequest& r) {
                return tw::relay_delivery_receipt(state, requester, identity, r);
            });
        if (type == "typing")
            return twtest::read_then(tw::read_typing_request, message, [&](const tw::TypingRequest& r) {
                return tw::handle_typing_message(state, requester, "tw_a", r);
            });
        return relay_share(state, requester, "tw_a", message, kNow);
    };
    for (const Json& message : messages) {
        for (const auto& [key, ignored] : message.items()) {
            if (key == "type") continue;
            for (const Json& value : values) {
                Json changed = message;
                changed[key] = value;
                EXPECT_NO_THROW((void)run(changed)) << changed.dump();
            }
            Json without = message;
            without.erase(key);
            EXPECT_NO_THROW((void)run(without)) << without.dump();
        }
    }
    // Empties the queue of what the changed messages brought about, so that the answer found below
    // comes from the unchanged history request, messages[1].
    received(requester);
    ASSERT_TRUE(run(messages[1]));
    EXPECT_FALSE(received(requester).empty());
}

}  // namespace
