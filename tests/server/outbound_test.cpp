#include "server/outbound.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/connection_table.hpp"

namespace {

using tw::Json;

tw::ConnectionSender new_sender(std::size_t capacity = tw::kOutboundQueueCapacity) {
    return {std::make_shared<tw::OutboundQueue>(capacity), std::make_shared<std::atomic<bool>>(false)};
}

TEST(Outbound, CloseDirectivesBecomeCloseFramesAndEverythingElseCompactText) {
    struct Case {
        const char* message;
        // A close code, or the text that goes out.
        std::optional<std::uint16_t> code;
        const char* text;
    };
    const Case cases[] = {
        {R"({"_close":4005,"reason":"You were kicked from this server. You may join again."})", 4005,
         "You were kicked from this server. You may join again."},
        {R"({"_close":4006})", 4006, ""},
        {R"({"_close":4006,"reason":17})", 4006, ""},
        {R"({"_close":-1})", std::nullopt, R"({"_close":-1})"},
        {R"({"_close":4005.5})", std::nullopt, R"({"_close":4005.5})"},
        {R"({"_close":"4005"})", std::nullopt, R"({"_close":"4005"})"},
        {R"({"type": "pong", "nonce": "x"})", std::nullopt, R"({"nonce":"x","type":"pong"})"},
        {R"({"type":"e","text":"tab\there é"})", std::nullopt, "{\"text\":\"tab\\there é\",\"type\":\"e\"}"},
    };
    for (const auto& c : cases) {
        const auto message = tw::outbound_message_of(Json::parse(c.message));
        if (c.code) {
            const auto* close = std::get_if<tw::OutboundClose>(&message);
            ASSERT_NE(close, nullptr) << c.message;
            EXPECT_EQ(close->code, *c.code);
            EXPECT_EQ(close->reason, c.text);
        } else {
            const auto* text = std::get_if<tw::OutboundText>(&message);
            ASSERT_NE(text, nullptr) << c.message;
            EXPECT_EQ(text->text->flat(), c.text);
        }
    }
}

TEST(Outbound, AFullOrClosedQueueRefusesAndMarksTheConnectionFailed) {
    auto sender = new_sender();
    for (std::size_t i = 0; i < tw::kOutboundQueueCapacity; ++i)
        ASSERT_TRUE(tw::send_to_connection(sender, Json{{"n", i}}));
    EXPECT_FALSE(sender.send_failed->load());
    EXPECT_FALSE(tw::send_to_connection(sender, Json{{"n", "one too many"}}));
    EXPECT_TRUE(sender.send_failed->load());
    // What was queued comes out in order; the flag stays.
    EXPECT_EQ(std::get<tw::OutboundText>(*sender.queue->try_pop()).text->flat(), R"({"n":0})");
    EXPECT_TRUE(tw::send_to_connection(sender, Json{{"n", "room again"}}));
    EXPECT_TRUE(sender.send_failed->load());

    auto ended = new_sender();
    ended.queue->close();
    EXPECT_FALSE(tw::queue_message(ended, tw::OutboundClose{4005, ""}));
    EXPECT_TRUE(ended.send_failed->load());
}

tw::OutboundText text_of(std::size_t bytes) {
    return {std::make_shared<const tw::SharedText>(std::string(bytes, 'x'))};
}

// Messages wait for the consumer itself until it stops to wait for its
// socket; from then on they wait for the client, until it takes again.
TEST(Outbound, MessagesWaitForTheConsumerUntilItWaitsForItsSocket) {
    auto sender = new_sender();
    EXPECT_FALSE(sender.queue->consumer_behind());
    ASSERT_TRUE(tw::send_to_connection(sender, Json{{"n", 1}}));
    ASSERT_TRUE(tw::send_to_connection(sender, Json{{"n", 2}}));
    EXPECT_TRUE(sender.queue->consumer_behind());
    // Taking one, it is still at them.
    ASSERT_TRUE(sender.queue->try_pop());
    EXPECT_TRUE(sender.queue->consumer_behind());
    sender.queue->consumer_waits();
    EXPECT_FALSE(sender.queue->consumer_behind());
    ASSERT_TRUE(tw::send_to_connection(sender, Json{{"n", 3}}));
    EXPECT_FALSE(sender.queue->consumer_behind());
    ASSERT_TRUE(sender.queue->try_pop());
    EXPECT_TRUE(sender.queue->consumer_behind());
    ASSERT_TRUE(sender.queue->try_pop());
    EXPECT_FALSE(sender.queue->consumer_behind());
    ASSERT_TRUE(tw::send_to_connection(sender, Json{{"n", 4}}));
    EXPECT_TRUE(sender.queue->consumer_behind());
    // Behind by a given number of messages: as many must wait.
    EXPECT_FALSE(sender.queue->consumer_behind(2));
    ASSERT_TRUE(tw::send_to_connection(sender, Json{{"n", 5}}));
    EXPECT_TRUE(sender.queue->consumer_behind(2));
    EXPECT_FALSE(sender.queue->consumer_behind(3));
    sender.queue->consumer_waits();
    EXPECT_FALSE(sender.queue->consumer_behind(2));
    sender.queue->close();
    EXPECT_FALSE(sender.queue->consumer_behind());
}

TEST(Outbound, QueuedBytesAreBoundedPerConnectionAndServerWide) {
    constexpr std::size_t kMiB = 1024 * 1024;
    tw::OutboundBytePool pool(3 * kMiB);
    const auto sender_with = [&](std::size_t max_bytes) {
        return tw::ConnectionSender{std::make_shared<tw::OutboundQueue>(tw::kOutboundQueueCapacity, max_bytes, pool),
                                    std::make_shared<std::atomic<bool>>(false)};
    };
    // One message larger than the bound passes alone; nothing joins it
    // until it has been written.
    auto slow = sender_with(4 * kMiB);
    ASSERT_TRUE(tw::queue_message(slow, text_of(3 * kMiB)));
    EXPECT_EQ(pool.used(), 2 * kMiB);
    ASSERT_TRUE(slow.queue->try_pop());
    // A producer can learn so before it builds the text.
    EXPECT_FALSE(slow.queue->has_room(2 * kMiB));
    EXPECT_TRUE(slow.queue->has_room(kMiB));
    EXPECT_FALSE(tw::queue_message(slow, text_of(2 * kMiB)));
    EXPECT_TRUE(slow.send_failed->load());
    slow.queue->written();
    EXPECT_TRUE(slow.queue->has_room(4 * kMiB));
    EXPECT_EQ(pool.used(), 0u);
    ASSERT_TRUE(tw::queue_message(slow, text_of(2 * kMiB)));
    ASSERT_TRUE(tw::queue_message(slow, text_of(kMiB)));
    EXPECT_EQ(pool.used(), 2 * kMiB);

    // Another slow reader gets what is left of the pool and no more; a
    // shared text costs the pool nothing; what a closed queue drew returns.
    auto other = sender_with(8 * kMiB);
    ASSERT_TRUE(tw::queue_message(other, text_of(2 * kMiB)));
    EXPECT_EQ(pool.used(), 3 * kMiB);
    EXPECT_FALSE(tw::queue_message(other, text_of(kMiB)));
    const auto shared = text_of(2 * kMiB);
    EXPECT_TRUE(tw::queue_message(other, shared));
    EXPECT_EQ(pool.used(), 3 * kMiB);
    slow.queue->close();
    EXPECT_EQ(pool.used(), kMiB);
    EXPECT_TRUE(tw::queue_message(other, text_of(kMiB)));
    other.queue.reset();
    EXPECT_EQ(pool.used(), 0u);
}

// A connection that fails while its writer is in the middle of a large
// frame still holds that frame until the writer lets it go: the pool must
// not lend its bytes to another slow reader meanwhile.
TEST(Outbound, AClosedQueueCountsTheMessageUnderWayUntilItsWriterLetsGo) {
    constexpr std::size_t kMiB = 1024 * 1024;
    tw::OutboundBytePool pool(4 * kMiB);
    const auto sender = [&] {
        return tw::ConnectionSender{std::make_shared<tw::OutboundQueue>(tw::kOutboundQueueCapacity, 8 * kMiB, pool),
                                    std::make_shared<std::atomic<bool>>(false)};
    };
    auto failing = sender();
    ASSERT_TRUE(tw::queue_message(failing, text_of(3 * kMiB)));
    ASSERT_TRUE(tw::queue_message(failing, text_of(kMiB)));
    EXPECT_EQ(pool.used(), 3 * kMiB);
    auto under_way = failing.queue->try_pop();
    ASSERT_TRUE(under_way);
    failing.queue->close();
    EXPECT_FALSE(failing.queue->has_room(1));
    // What waited is gone; the frame under way keeps its share of the pool.
    EXPECT_EQ(pool.used(), 2 * kMiB);
    auto other = sender();
    EXPECT_FALSE(tw::queue_message(other, text_of(4 * kMiB)));
    EXPECT_TRUE(other.send_failed->load());

    under_way.reset();
    failing.queue->written();
    EXPECT_EQ(pool.used(), 0u);
    auto third = sender();
    EXPECT_TRUE(tw::queue_message(third, text_of(4 * kMiB)));
    EXPECT_EQ(pool.used(), 3 * kMiB);

    // A queue dropped while its message is still taken gives its share back.
    ASSERT_TRUE(third.queue->try_pop());
    third.queue->close();
    EXPECT_EQ(pool.used(), 3 * kMiB);
    third.queue.reset();
    EXPECT_EQ(pool.used(), 0u);
}

TEST(Outbound, OneSharedTextReachesEveryQueueUncopied) {
    auto a = new_sender();
    auto b = new_sender();
    const tw::SharedTextPtr text = std::make_shared<const tw::SharedText>("{\"type\":\"envelope\"}");
    ASSERT_TRUE(tw::queue_message(a, tw::OutboundText{text}));
    ASSERT_TRUE(tw::queue_message(b, tw::OutboundText{text}));
    EXPECT_EQ(std::get<tw::OutboundText>(*a.queue->try_pop()).text.get(), text.get());
    EXPECT_EQ(std::get<tw::OutboundText>(*b.queue->try_pop()).text.get(), text.get());
}

// Six connections on `io`, each drain noting what it took, in order.
std::vector<tw::ConnectionSender> drained_room(boost::asio::io_context& io, std::vector<std::string>& drained) {
    std::vector<tw::ConnectionSender> room;
    for (int i = 0; i < 6; ++i) {
        auto sender = new_sender();
        std::string name = "c";
        name += std::to_string(i);
        auto drain = [queue = sender.queue.get(), name, &drained] {
            while (auto message = queue->try_pop()) {
                std::string entry = name;
                entry += ':';
                entry += std::get<tw::OutboundText>(*message).text->pieces().front();
                drained.push_back(std::move(entry));
            }
        };
        sender.queue->set_consumer({io.get_executor(), io.get_executor(), std::move(drain)});
        room.push_back(sender);
    }
    return room;
}

tw::OutboundText text(const char* body) { return tw::OutboundText{std::make_shared<const tw::SharedText>(body)}; }

// A hand-over writes to the connections that wait for an answer first, and
// every connection still gets its messages in the order they were added.
TEST(Outbound, AnsweredConnectionsAreDrainedFirstAndKeepTheirOrder) {
    boost::asio::io_context io;
    std::vector<std::string> drained;
    const auto room = drained_room(io, drained);
    tw::DeliveryOutbox outbox;
    outbox.add(text("push"), room);
    outbox.add_answer(text("answer"), room[4]);
    outbox.add(text("later"), {room[4], room[1]});
    outbox.hand_over();
    io.run();
    const std::vector<std::string> expected = {"c4:push", "c4:answer", "c4:later", "c0:push",
                                               "c1:push", "c1:later",  "c2:push",  "c3:push", "c5:push"};
    EXPECT_EQ(drained, expected);
}

// On a network thread, an answer is written at once, also to a connection
// whose drain an earlier hand-over posted behind others that has not run.
TEST(Outbound, AnAnswerDoesNotWaitForTheDrainAnEarlierHandOverPosted) {
    boost::asio::io_context io;
    std::vector<std::string> drained;
    const auto room = drained_room(io, drained);
    tw::DeliveryOutbox outbox;
    boost::asio::post(io, [&] {
        outbox.add(text("push"), room);
        outbox.hand_over();
        outbox.add_answer(text("answer"), room[4]);
        outbox.hand_over();
    });
    io.run();
    const std::vector<std::string> expected = {"c4:push", "c4:answer", "c0:push", "c1:push",
                                               "c2:push", "c3:push",   "c5:push"};
    EXPECT_EQ(drained, expected);
}

// Messages made from what a lock holder gave are made once, whether the
// thread that let the lock go makes them while another hands over, or the
// hand-over finds nobody began them; they reach each queue in their place.
TEST(Outbound, MadeMessagesAreMadeOnceByWhoeverComesFirstAndKeepTheirPlace) {
    for (const bool taken : {true, false}) {
        std::vector<tw::ConnectionSender> senders = {new_sender(), new_sender()};
        std::atomic<int> made_first{0}, made_second{0};
        std::atomic<bool> started{false}, go_on{false};
        tw::DeliveryOutbox outbox;
        outbox.add(text("before"), senders);
        outbox.add_made([&] {
            ++made_first;
            started = true;
            while (!go_on) std::this_thread::yield();
            return std::vector<tw::DeliveryOutbox::Addressed>{{senders[0], text("made 1")}, {senders[1], text("made 1")}};
        });
        outbox.add_answer(text("answer"), senders[0]);
        outbox.add_made([&] {
            ++made_second;
            return std::vector<tw::DeliveryOutbox::Addressed>{{senders[1], text("made 2")}};
        });
        std::thread maker;
        if (taken) {
            // The holder's thread makes them while another hands over (and
            // waits for the first, or finds it made).
            maker = std::thread([made = outbox.take_made()] { tw::DeliveryOutbox::make_taken(made); });
            while (!started) std::this_thread::yield();
        }
        std::thread hand_over([&] { outbox.hand_over(); });
        go_on = true;
        hand_over.join();
        if (maker.joinable()) maker.join();
        EXPECT_EQ(made_first, 1) << taken;
        EXPECT_EQ(made_second, 1) << taken;
        const auto received = [&](std::size_t i) {
            std::vector<std::string> out;
            while (auto message = senders[i].queue->try_pop())
                out.push_back(std::get<tw::OutboundText>(*message).text->flat());
            return out;
        };
        EXPECT_EQ(received(0), (std::vector<std::string>{"before", "made 1", "answer"})) << taken;
        EXPECT_EQ(received(1), (std::vector<std::string>{"before", "made 1", "made 2"})) << taken;
    }
}

// A list of recipients its maker keeps reaches every one of them; of the
// latest-state messages to one list that wait for the same hand-over only
// the last goes out, in its place among the other messages, and a list made
// again (its connections changed) is a list of its own.
TEST(Outbound, SharedListsGetEveryMessageAndOnlyTheLastOfALatestState) {
    std::vector<tw::ConnectionSender> senders;
    for (int i = 0; i < 3; ++i) senders.push_back(new_sender());
    const auto group = std::make_shared<const std::vector<tw::ConnectionSender>>(senders);
    const auto remade = std::make_shared<const std::vector<tw::ConnectionSender>>(
        std::vector<tw::ConnectionSender>{senders[0]});
    auto text = [](const char* body) { return tw::OutboundText{std::make_shared<const tw::SharedText>(body)}; };
    const auto received = [&](std::size_t i) {
        std::vector<std::string> out;
        while (auto message = senders[i].queue->try_pop()) out.push_back(std::get<tw::OutboundText>(*message).text->flat());
        return out;
    };

    tw::DeliveryOutbox outbox;
    outbox.add(text("state 1"), group, true);
    outbox.add(text("push"), group);
    outbox.add(text("state 2"), group, true);
    outbox.add(text("remade 1"), remade, true);
    outbox.add(text("state 3"), group, true);
    outbox.add(text("nobody"), std::make_shared<const std::vector<tw::ConnectionSender>>(), true);
    outbox.add(text("none"), std::shared_ptr<const std::vector<tw::ConnectionSender>>());
    outbox.hand_over();
    EXPECT_EQ(received(0), (std::vector<std::string>{"push", "remade 1", "state 3"}));
    EXPECT_EQ(received(1), (std::vector<std::string>{"push", "state 3"}));
    EXPECT_EQ(received(2), (std::vector<std::string>{"push", "state 3"}));

    // What a later hand-over finds replaces nothing already sent.
    outbox.add(text("state 4"), group, true);
    outbox.hand_over();
    outbox.add(text("state 5"), group, true);
    outbox.hand_over();
    for (std::size_t i = 0; i < senders.size(); ++i)
        EXPECT_EQ(received(i), (std::vector<std::string>{"state 4", "state 5"})) << i;
}

// A burst of state changes must not fill a queue that its client reads:
// once the queue is behind, a waiting state gives its place to a newer one
// of its kind and subject, but only across other states, never the one
// being written, and the queue's message and byte bounds count the
// replacement, not both. A client that keeps up reads every state.
TEST(Outbound, AWaitingStateGivesItsPlaceToANewerOneAcrossOtherStatesOnly) {
    const auto state = [](const char* body, tw::Supersedes kind, const char* subject = "") {
        return tw::OutboundText{std::make_shared<const tw::SharedText>(std::string(body)), kind, subject};
    };
    const auto presence = [&](const char* body) { return state(body, tw::Supersedes::voice_presence); };
    const auto voice = [&](const char* body, const char* session) {
        return state(body, tw::Supersedes::voice_state, session);
    };
    const auto plain = [](const char* body) { return tw::OutboundText{std::make_shared<const tw::SharedText>(std::string(body))}; };
    const auto drained = [](const tw::ConnectionSender& sender) {
        std::vector<std::string> out;
        while (auto message = sender.queue->try_pop()) out.push_back(std::get<tw::OutboundText>(*message).text->flat());
        return out;
    };

    // A client that keeps up reads every state.
    auto prompt = new_sender();
    for (auto text : {presence("P1"), presence("P2")}) ASSERT_TRUE(tw::queue_message(prompt, text));
    EXPECT_EQ(drained(prompt), (std::vector<std::string>{"P1", "P2"}));

    // One that is behind reads the newest in place of those it has not.
    auto sender = new_sender();
    std::vector<std::string> backlog;
    for (std::size_t i = 0; i < tw::kSupersedeBacklog; ++i) {
        backlog.emplace_back(1, 'B');
        backlog.back() += std::to_string(i);
        ASSERT_TRUE(tw::queue_message(sender, plain(backlog.back().c_str())));
    }
    for (auto text : {presence("P1"), voice("A1", "a"), presence("P2"), voice("A2", "a"), voice("B1", "b")})
        ASSERT_TRUE(tw::queue_message(sender, text));
    // An ordinary message keeps its place: the state before it stays.
    ASSERT_TRUE(tw::queue_message(sender, plain("M")));
    ASSERT_TRUE(tw::queue_message(sender, presence("P3")));
    ASSERT_TRUE(tw::queue_message(sender, presence("P4")));
    auto expected = backlog;
    for (const char* text : {"P2", "A2", "B1", "M", "P4"}) expected.push_back(text);
    EXPECT_EQ(drained(sender), expected);

    // A full queue still takes a state that replaces one, in messages and
    // in bytes.
    constexpr std::size_t kBound = 256;
    auto full = tw::ConnectionSender{std::make_shared<tw::OutboundQueue>(tw::kSupersedeBacklog + 1, kBound),
                                     std::make_shared<std::atomic<bool>>(false)};
    for (const auto& text : backlog) ASSERT_TRUE(tw::queue_message(full, plain(text.c_str())));
    const std::string big(kBound - 8 * tw::kSupersedeBacklog, 'x');
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tw::queue_message(full, presence(big.c_str()))) << i;
    EXPECT_FALSE(full.send_failed->load());
    EXPECT_FALSE(tw::queue_message(full, plain("M3")));
    auto kept = backlog;
    kept.push_back(big);
    EXPECT_EQ(drained(full), kept);
}

TEST(Outbound, OnlineIdsAreTheDistinctMemberIdsOfTheConnections) {
    tw::RealtimeTables realtime;
    const auto online = [&] {
        tw::TextSet ids;
        for (const auto& [id, connections] : tw::member_connections(realtime).connections_of) ids.insert(id);
        return ids;
    };
    EXPECT_TRUE(online().empty());
    const Json identities[] = {{{"id", "tw_a"}}, {{"id", "tw_a"}}, {{"id", "tw_a"}}, {{"id", "tw_b"}}, {{"id", 7}}};
    std::uint8_t n = 0;
    for (const auto& identity : identities) realtime.connections[tw::Id16{n++}].identity = identity;
    EXPECT_EQ(online(), (tw::TextSet{"tw_a", "tw_b", ""}));
    realtime.connections.erase(tw::Id16{3});
    EXPECT_EQ(online(), (tw::TextSet{"tw_a", ""}));
}

}  // namespace
