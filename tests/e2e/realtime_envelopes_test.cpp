// Encrypted room events over the socket with python3-websockets clients
// whose Ed25519 account and device keys the test makes: setting up a room's
// encryption group, messages and their actions with each refusal, who gets
// the pushes, resends, a restart, a crash in the middle of a burst, a burst
// stored as one group, and
// the order of the pushes when several members send at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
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

const std::string kRoom = "5d2c9e41-7a3b-4c8d-9e0f-1a2b3c4d5e6f";
const std::string kSlowRoom = "5d2c9e41-7a3b-4c8d-9e0f-1a2b3c4d5e70";

std::string uid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "7e000000-0000-4000-8000-%012d", n);
    return text;
}

using twtest::expect;
using twtest::send;

Json envelope(const std::string& kind, int id, Json extra = Json::object(), const std::string& room = kRoom) {
    Json e{{"type", "envelope"}, {"kind", kind}, {"id", uid(id)}, {"roomId", room}, {"data", "ZW5jcnlwdGVk"}};
    for (auto& [key, value] : extra.items()) e[key] = value;
    return e;
}
Json action(const std::string& type, int target, Json extra = Json::object()) {
    Json a{{"type", type}, {"targetId", uid(target)}};
    for (auto& [key, value] : extra.items()) a[key] = value;
    return a;
}

// Each envelope is sent and its answer (about its own id) awaited.
Json exchange(const std::vector<Json>& envelopes) {
    Json steps = Json::array({expect("snapshot")});
    for (const Json& e : envelopes) {
        steps.push_back(send(e));
        steps.push_back(expect("\"eventId\":\"" + e["id"].get<std::string>() + "\""));
    }
    return steps;
}

struct Person {
    dev::SigningKeyPair account = dev::new_signing_key_pair();
    std::optional<dev::SigningKeyPair> device;
    std::string id() const { return dev::key_id(account); }
    std::string device_id() const { return device ? dev::key_id(*device) : id(); }
};

std::vector<std::string> protocols(const RealtimeCommunity& community, const Person& person) {
    return community.protocols(person.account, {{"name", "P"}}, person.device ? &*person.device : nullptr);
}

// The answers ("success" or "error: ...") and the pushed events, in order.
struct Seen {
    std::vector<std::string> answers;
    std::vector<Json> errors;
    std::vector<Json> events;
};
Seen seen(const std::vector<Json>& peer_events) {
    Seen out;
    for (const Json& m : twtest::messages_of(peer_events)) {
        const std::string type = m.value("type", "");
        if (type == "envelope") out.events.push_back(m["event"]);
        if (type == "success") out.answers.push_back("success");
        if (type == "error") {
            out.answers.push_back("error: " + m.value("error", ""));
            out.errors.push_back(m);
        }
    }
    return out;
}
std::vector<std::string> ids_of(const std::vector<Json>& events) {
    std::vector<std::string> ids;
    for (const Json& e : events) ids.push_back(e["id"]);
    return ids;
}

// Within each room, sequences run 1, 2, 3, ... in array order.
void expect_gapless(const tw::CommunityDocument& document) {
    std::map<std::string, std::uint64_t> last;
    for (const Json& event : document.events) {
        auto& sequence = last[event["roomId"].get<std::string>()];
        EXPECT_EQ(event["sequence"], ++sequence) << event.dump();
    }
}

struct Conversation : ::testing::Test {
    RealtimeCommunity community;
    Person owner, alice, bob, hidden;

    void SetUp() override {
        alice.device = dev::new_signing_key_pair();
        community.seed([&](Json& state) {
            state["ownerId"] = owner.id();
            state["setupHash"] = nullptr;
            state["members"] = Json::array();
            for (const Person* p : {&alice, &bob, &hidden})
                state["members"].push_back({{"id", p->id()}, {"roleIds", Json::array()}});
            const Json hide{
                {"type", "member"}, {"targetId", hidden.id()}, {"allow", Json::array()}, {"deny", {"viewChannel"}}};
            state["rooms"] = Json::array({Json{{"id", kRoom},
                                               {"name", "talk"},
                                               {"type", "chat"},
                                               {"position", 0},
                                               {"creatorId", owner.id()},
                                               {"overwrites", Json::array({hide})}},
                                          Json{{"id", kSlowRoom},
                                               {"name", "slow"},
                                               {"type", "chat"},
                                               {"position", 1},
                                               {"creatorId", owner.id()},
                                               {"slowModeSeconds", 60},
                                               {"overwrites", Json::array({hide})}}});
        });
    }

    Seen session(Server& server, const Person& person, const Json& steps) {
        return seen(
            twtest::run_peer(PeerKind::python, twtest::peer_script(server, protocols(community, person), steps)));
    }
    // A member that listens until the community is renamed "Done".
    std::unique_ptr<twtest::ChildProcess> listener(Server& server, const Person& person) {
        auto peer = twtest::start_peer(PeerKind::python,
                                       twtest::peer_script(server, protocols(community, person),
                                                           Json::array({expect("snapshot"), expect("\"Done\"", 60)})));
        EXPECT_TRUE(peer->wait_for_stdout("snapshot", 20s)) << peer->err();
        return peer;
    }
};

TEST_F(Conversation, SetUpTalkActAndKeepAcrossARestart) {
    auto server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    auto bob_listens = listener(*server, bob);
    auto hidden_listens = listener(*server, hidden);
    const std::string a1 = alice.device_id();

    EXPECT_EQ(session(*server, owner,
                      exchange({envelope("init", 1), envelope("message", 2), envelope("join", 3),
                                envelope("message", 2), envelope("message", 2, {{"data", "b3RoZXI="}})}))
                  .answers,
              (std::vector<std::string>{"success", "success", "error: Cannot request room keys", "success",
                                        "error: Message ID already used"}));
    EXPECT_EQ(session(*server, alice, exchange({envelope("join", 4), envelope("message", 5)})).answers,
              (std::vector<std::string>{"success", "error: Join the encrypted room first"}));
    EXPECT_EQ(session(*server, owner,
                      exchange({envelope("commit", 6, {{"targetId", a1}, {"welcome", "d2VsY29tZQ=="}}),
                                envelope("commit", 7, {{"targetId", bob.id()}, {"welcome", "d2VsY29tZQ=="}})}))
                  .answers,
              (std::vector<std::string>{"success", "error: Invalid membership commit"}));
    // Alice types before her message; the message ends her typing mark.
    Json alice_acts =
        exchange({envelope("message", 8),
                      envelope("action", 9, {{"action", action("react", 2, {{"emoji", "👍"}, {"active", true}})}}),
                      envelope("action", 10, {{"action", action("edit", 2)}}),
                      envelope("action", 10, {{"action", action("edit", 8)}}),
                      envelope("action", 11, {{"action", action("pin", 8, {{"active", true}})}}),
                      envelope("action", 12, {{"action", action("delete", 2)}}),
                      envelope("action", 12, {{"action", action("delete", 8)}}),
                  envelope("action", 13, {{"action", action("react", 8, {{"emoji", "👍"}, {"active", true}})}})});
    alice_acts.insert(alice_acts.begin() + 1, send({{"type", "typing"}, {"roomId", kRoom}, {"active", true}}));
    EXPECT_EQ(
        session(*server, alice, alice_acts).answers,
        (std::vector<std::string>{"success", "success", "error: You can only edit your own messages", "success",
                                  "error: Pin messages permission required",
                                  "error: Delete messages permission required", "success",
                                  "error: Message was deleted"}));
    Json steps = exchange({envelope("action", 14, {{"action", action("pin", 2, {{"active", true}})}}),
                           envelope("init", 15, {}, kSlowRoom), envelope("message", 16, {}, kSlowRoom),
                           envelope("message", 17, {}, kSlowRoom)});
    steps.push_back(send({{"type", "updateServer"}, {"name", "Done"}}));
    steps.push_back(expect("\"action\":\"updateServer\""));
    const Seen last = session(*server, owner, steps);
    EXPECT_EQ(last.answers, (std::vector<std::string>{
                                "success", "success", "success",
                                "error: Slow mode: wait 60 seconds before sending another message", "success"}));
    ASSERT_EQ(last.errors.size(), 1u);
    EXPECT_EQ(last.errors[0]["code"], "slow_mode");
    EXPECT_GT(last.errors[0]["retryAfterMs"].get<std::uint64_t>(), 50'000u);
    EXPECT_LE(last.errors[0]["retryAfterMs"].get<std::uint64_t>(), 60'000u);

    // Bob saw every accepted event, the resend again; the hidden member none.
    ASSERT_EQ(bob_listens->wait(30s), 0);
    ASSERT_EQ(hidden_listens->wait(30s), 0);
    const auto bob_saw = seen(twtest::events_of(bob_listens->out())).events;
    EXPECT_EQ(ids_of(bob_saw), (std::vector<std::string>{uid(1), uid(2), uid(2), uid(4), uid(6), uid(8), uid(9),
                                                         uid(10), uid(12), uid(14), uid(15), uid(16)}));
    EXPECT_EQ(bob_saw[1], bob_saw[2]);
    EXPECT_EQ(bob_saw[3]["senderDeviceId"], a1);
    EXPECT_FALSE(bob_saw[0].contains("senderDeviceId"));
    EXPECT_TRUE(seen(twtest::events_of(hidden_listens->out())).events.empty());
    std::vector<std::string> typing_then_message;
    for (const Json& m : twtest::messages_of(twtest::events_of(bob_listens->out()))) {
        if (m.value("type", "") == "typing") typing_then_message.push_back(m["active"].get<bool>() ? "+" : "-");
        if (m.value("type", "") == "envelope" && m["event"]["id"] == uid(8)) typing_then_message.push_back("8");
    }
    EXPECT_EQ(typing_then_message, (std::vector<std::string>{"+", "-", "8"}));

    // After a restart every event is there and the room's sequence goes on.
    ASSERT_EQ(server->interrupt(), 0);
    server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    const Seen after = session(*server, owner, exchange({envelope("message", 18), envelope("message", 2)}));
    EXPECT_EQ(after.answers, (std::vector<std::string>{"success", "success"}));
    ASSERT_EQ(after.events.size(), 2u);
    EXPECT_EQ(after.events[0]["sequence"], 10);
    EXPECT_EQ(after.events[1], bob_saw[1]);
    ASSERT_EQ(server->interrupt(), 0);
    const auto document = community.stored_document();
    EXPECT_EQ(document.events.size(), 12u);
    expect_gapless(document);
}

TEST_F(Conversation, EveryAcknowledgedEventSurvivesAKillInTheMiddleOfABurst) {
    auto server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    ASSERT_EQ(session(*server, owner, exchange({envelope("init", 1)})).answers, (std::vector<std::string>{"success"}));

    Json steps = Json::array({expect("snapshot")});
    // Within the account's envelope budget, so every one is accepted.
    for (int n = 100; n < 250; ++n) steps.push_back(send(envelope("message", n)));
    steps.push_back(Json{{"listen", 20}});
    auto burst = twtest::start_peer(PeerKind::python, twtest::peer_script(*server, protocols(community, owner), steps));
    ASSERT_TRUE(burst->wait_for_stdout(uid(140), 20s)) << burst->err();
    server->process().signal(SIGKILL);
    server->process().wait(10s);
    ASSERT_EQ(burst->wait(30s), 0);

    std::set<std::string> acknowledged;
    for (const Json& m : twtest::messages_of(twtest::events_of(burst->out())))
        if (m.value("type", "") == "success") acknowledged.insert(m["eventId"].get<std::string>());
    ASSERT_GE(acknowledged.size(), 40u);

    // A start recovers the log; a clean stop leaves the file whole.
    server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    ASSERT_EQ(server->interrupt(), 0);
    const auto document = community.stored_document();
    std::set<std::string> stored;
    for (const Json& event : document.events) {
        stored.insert(event["id"].get<std::string>());
        EXPECT_EQ(event["data"], "ZW5jcnlwdGVk");
        EXPECT_EQ(event["senderId"], owner.id());
    }
    for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id;
    expect_gapless(document);
}

// Renames of the community, each sent once the last was answered, share the
// store's writer with a burst of envelopes, and the server is killed in the
// middle. Every acknowledged rename and envelope survives, and no member
// was shown a name (in a snapshot) that did not: a change is shown only
// once it is durable.
TEST_F(Conversation, EveryAcknowledgedChangeSurvivesAKillAndNoMemberSawOneThatDidNot) {
    auto server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    ASSERT_EQ(session(*server, owner, exchange({envelope("init", 1)})).answers, (std::vector<std::string>{"success"}));

    auto watcher = twtest::start_peer(
        PeerKind::python, twtest::peer_script(*server, protocols(community, bob), Json::array({Json{{"listen", 40}}})));
    ASSERT_TRUE(watcher->wait_for_stdout("snapshot", 20s)) << watcher->err();
    constexpr int kRenames = 50;
    constexpr int kRenameIds = 5000;
    auto name = [](int k) { return "Name " + std::to_string(k); };
    Json renames = Json::array({expect("snapshot")});
    for (int k = 1; k <= kRenames; ++k) {
        const std::string request = uid(kRenameIds + k);
        renames.push_back(send({{"type", "updateServer"}, {"name", name(k)}, {"requestId", request}}));
        renames.push_back(expect("\"requestId\":\"" + request + "\""));
    }
    Json burst = Json::array({expect("snapshot")});
    for (int n = 100; n < 250; ++n) burst.push_back(send(envelope("message", n)));
    burst.push_back(Json{{"listen", 20}});
    auto renamer = twtest::start_peer(PeerKind::python, twtest::peer_script(*server, protocols(community, owner), renames));
    auto sender = twtest::start_peer(PeerKind::python, twtest::peer_script(*server, protocols(community, owner), burst));
    // The kill waits for the sender to be in, however long a loaded machine
    // takes to start it, and comes once the renames have gone far enough.
    ASSERT_TRUE(sender->wait_for_stdout("snapshot", 30s)) << sender->err();
    ASSERT_TRUE(renamer->wait_for_stdout(uid(kRenameIds + 20), 30s)) << renamer->err();
    server->process().signal(SIGKILL);
    server->process().wait(10s);
    ASSERT_EQ(renamer->wait(30s), 0) << renamer->err();
    ASSERT_EQ(sender->wait(30s), 0) << sender->err();
    ASSERT_EQ(watcher->wait(60s), 0);

    // The renames answered, the names shown in any snapshot, the envelopes
    // answered.
    int acknowledged = 0;
    int shown = 0;
    std::set<std::string> envelopes;
    auto index_of = [&](const Json& shown_name) {
        for (int k = 1; k <= kRenames; ++k)
            if (shown_name == name(k)) return k;
        return 0;
    };
    for (auto* peer : {renamer.get(), sender.get(), watcher.get()}) {
        for (const Json& m : twtest::messages_of(twtest::events_of(peer->out()))) {
            const std::string type = m.value("type", "");
            if (type == "snapshot") shown = std::max(shown, index_of(m["snapshot"]["name"]));
            if (type != "success") continue;
            if (m.value("action", "") == "updateServer")
                acknowledged = std::max(acknowledged, std::stoi(m["requestId"].get<std::string>().substr(24)) - kRenameIds);
            else
                envelopes.insert(m["eventId"].get<std::string>());
        }
    }
    ASSERT_GE(acknowledged, 20);

    server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    ASSERT_EQ(server->interrupt(), 0);
    const auto document = community.stored_document();
    const int stored = index_of(document.state["name"]);
    // The rename in flight at the kill may have become durable; none later.
    EXPECT_TRUE(stored == acknowledged || stored == acknowledged + 1) << stored << " after " << acknowledged;
    EXPECT_LE(shown, stored) << "a snapshot showed a name that was never durable";
    std::set<std::string> stored_events;
    for (const Json& event : document.events) stored_events.insert(event["id"].get<std::string>());
    for (const auto& id : envelopes) EXPECT_TRUE(stored_events.contains(id)) << id;
    expect_gapless(document);
}

// A burst that arrives whole is staged while its first envelope is being
// written, so most of it is stored as one group and answered together. The
// sender and another member read all along and keep up: each gets every
// push (and the sender every answer, after its push), and neither is
// dropped as a reader that does not keep up.
TEST_F(Conversation, ABurstStoredAsOneGroupReachesReadersThatKeepUp) {
    auto server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    auto offer = [&](const Person& person) {
        std::string text;
        for (const std::string& item : protocols(community, person)) text += (text.empty() ? "" : ", ") + item;
        return text;
    };
    twtest::RawSocket sender(server->port(), offer(owner));
    twtest::RawSocket reader(server->port(), offer(bob));
    ASSERT_TRUE(sender.upgraded() && reader.upgraded());
    for (auto* socket : {&sender, &reader})
        ASSERT_NE(socket->client->read_until("\"snapshot\"", 20s).find("\"snapshot\""), std::string::npos);

    // Within the 200 envelopes an account may send at once.
    constexpr int kBurst = 190;
    std::vector<std::string> ids;
    std::string frames;
    for (int n = 3000; n < 3000 + kBurst; ++n) {
        ids.push_back(uid(n));
        frames += twtest::client_frame(0x1, envelope(n == 3000 ? "init" : "message", n).dump());
    }
    // Each reads on its own thread until the end of its last message, or of
    // the connection.
    auto read_all = [](twtest::RawSocket& socket, const std::string& last_end) {
        const std::string all = socket.client->read_until(last_end, 60s);
        std::vector<Json> messages;
        // The close frame's code and reason, when the server sent one.
        std::optional<std::string> closed;
        for (const auto& frame : twtest::server_frames(std::string_view(all).substr(all.find("\r\n\r\n") + 4))) {
            if (frame.opcode == 0x8 && frame.payload.size() >= 2)
                closed = std::to_string(static_cast<std::uint8_t>(frame.payload[0]) * 256 +
                                        static_cast<std::uint8_t>(frame.payload[1])) +
                         " " + frame.payload.substr(2);
            if (frame.opcode == 0x1) messages.push_back(Json::parse(frame.payload));
        }
        return std::pair(messages, closed);
    };
    const std::string last_push_end =
        "\"sequence\":" + std::to_string(kBurst) + ",\"type\":\"envelope\"},\"type\":\"envelope\"}";
    auto reader_saw = std::async(std::launch::async, read_all, std::ref(reader), last_push_end);
    sender.client->send(frames);
    const auto [sender_messages, sender_closed] =
        read_all(sender, "\"eventId\":\"" + ids.back() + "\",\"type\":\"success\"}");
    const auto [reader_messages, reader_closed] = reader_saw.get();

    EXPECT_EQ(sender_closed, std::nullopt);
    EXPECT_EQ(reader_closed, std::nullopt);
    std::vector<std::string> pushed, answered, bob_saw;
    for (const Json& m : sender_messages) {
        if (m.value("type", "") == "envelope") pushed.push_back(m["event"]["id"]);
        if (m.value("type", "") == "success") {
            answered.push_back(m["eventId"]);
            EXPECT_TRUE(std::find(pushed.begin(), pushed.end(), answered.back()) != pushed.end()) << m.dump();
        }
        EXPECT_NE(m.value("type", ""), "error") << m.dump();
    }
    for (const Json& m : reader_messages)
        if (m.value("type", "") == "envelope") bob_saw.push_back(m["event"]["id"]);
    EXPECT_EQ(pushed, ids);
    EXPECT_EQ(answered, ids);
    EXPECT_EQ(bob_saw, ids);
    ASSERT_EQ(server->interrupt(), 0);
    EXPECT_EQ(community.stored_document().events.size(), static_cast<std::size_t>(kBurst));
}

// Three members send into one room at once, none waiting for an answer, so
// the pushes of several lock holders are handed over at the same time. Every
// connection that views the room gets each event once and in the room's
// order (each sender's order with it): the two listeners all of them, each
// sender at least its own, each before its answer.
TEST_F(Conversation, ConcurrentSendersReachEveryViewerOnceInTheRoomsOrder) {
    const std::string now = tw::format_rfc3339(tw::system_wall_clock().now());
    std::uint64_t sequence = 0;
    auto stored = [&](const std::string& kind, const Person& sender, Json extra = Json::object()) {
        Json e{{"type", "envelope"}, {"id", uid(static_cast<int>(sequence) + 1)}, {"roomId", kRoom},
               {"kind", kind},       {"data", "ZGF0YQ=="},                      {"senderId", sender.id()},
               {"sequence", ++sequence}, {"createdAt", now}};
        if (sender.device) e["senderDeviceId"] = sender.device_id();
        for (auto& [key, value] : extra.items()) e[key] = value;
        return e;
    };
    // The owner's encryption group, which Alice's device and Bob joined.
    std::vector<Json> group{stored("init", owner)};
    for (const Person* member : {&alice, &bob}) {
        group.push_back(stored("join", *member));
        group.push_back(stored("commit", owner, {{"targetId", member->device_id()}, {"welcome", "d2VsY29tZQ=="}}));
    }
    community.append_events(group);
    auto server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    auto owner_listens = listener(*server, owner);
    auto bob_listens = listener(*server, bob);

    const std::vector<const Person*> senders = {&owner, &alice, &bob};
    constexpr int kEach = 40;
    std::map<std::string, std::vector<std::string>> sent;
    std::vector<std::unique_ptr<twtest::ChildProcess>> bursts;
    for (std::size_t i = 0; i < senders.size(); ++i) {
        Json steps = Json::array({expect("snapshot")});
        for (int n = 1000 * static_cast<int>(i + 1); n < 1000 * static_cast<int>(i + 1) + kEach; ++n) {
            steps.push_back(send(envelope("message", n)));
            sent[senders[i]->id()].push_back(uid(n));
        }
        steps.push_back(expect("\"eventId\":\"" + sent[senders[i]->id()].back() + "\""));
        bursts.push_back(
            twtest::start_peer(PeerKind::python, twtest::peer_script(*server, protocols(community, *senders[i]), steps)));
    }
    // Within a connection, sequences only grow; `by_sender` collects each
    // sender's ids in the order they arrived.
    auto check_order = [&](const std::vector<Json>& events, std::map<std::string, std::vector<std::string>>& by_sender) {
        std::uint64_t last = 0;
        for (const Json& e : events) {
            EXPECT_GT(e["sequence"].get<std::uint64_t>(), last) << e.dump();
            last = e["sequence"].get<std::uint64_t>();
            by_sender[e["senderId"].get<std::string>()].push_back(e["id"].get<std::string>());
        }
    };
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        ASSERT_EQ(bursts[i]->wait(60s), 0) << bursts[i]->err();
        const Seen burst = seen(twtest::events_of(bursts[i]->out()));
        EXPECT_EQ(burst.answers, std::vector<std::string>(kEach, "success"));
        std::map<std::string, std::vector<std::string>> by_sender;
        check_order(burst.events, by_sender);
        EXPECT_EQ(by_sender[senders[i]->id()], sent[senders[i]->id()]);
    }

    // Every answer is out, so every push is queued ahead of this rename.
    Json rename = Json::array({expect("snapshot"), send({{"type", "updateServer"}, {"name", "Done"}}),
                               expect("\"action\":\"updateServer\"")});
    session(*server, owner, rename);
    for (auto* listening : {&owner_listens, &bob_listens}) {
        ASSERT_EQ((*listening)->wait(30s), 0);
        const Seen heard = seen(twtest::events_of((*listening)->out()));
        EXPECT_EQ(heard.events.size(), senders.size() * kEach);
        std::map<std::string, std::vector<std::string>> by_sender;
        check_order(heard.events, by_sender);
        EXPECT_EQ(by_sender, sent);
    }
    ASSERT_EQ(server->interrupt(), 0);
    expect_gapless(community.stored_document());
}

// Three members burst into three rooms at once, so envelopes of several
// senders share each commit; none waits for an answer before the next.
TEST_F(Conversation, EveryAcknowledgedEventOfManySendersSurvivesAKill) {
    const std::vector<std::string> rooms = {kRoom, "5d2c9e41-7a3b-4c8d-9e0f-1a2b3c4d5e71",
                                            "5d2c9e41-7a3b-4c8d-9e0f-1a2b3c4d5e72"};
    const std::vector<const Person*> senders = {&owner, &alice, &bob};
    // Each sender made its room, so it starts the room's encryption.
    community.seed([&](Json& state) {
        for (std::size_t i = 1; i < rooms.size(); ++i)
            state["rooms"].push_back(Json{{"id", rooms[i]},
                                          {"name", "burst" + std::to_string(i)},
                                          {"type", "chat"},
                                          {"position", 1 + i},
                                          {"creatorId", senders[i]->id()}});
    });
    auto server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();

    std::vector<std::unique_ptr<twtest::ChildProcess>> bursts;
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const int base = 1000 * static_cast<int>(i + 1);
        // The init is still being stored when the first messages check it.
        Json steps = Json::array({expect("snapshot"), send(envelope("init", base, {}, rooms[i]))});
        for (int n = base + 1; n < base + 120; ++n) steps.push_back(send(envelope("message", n, {}, rooms[i])));
        steps.push_back(Json{{"listen", 20}});
        bursts.push_back(
            twtest::start_peer(PeerKind::python, twtest::peer_script(*server, protocols(community, *senders[i]), steps)));
    }
    for (auto& burst : bursts) ASSERT_TRUE(burst->wait_for_stdout("snapshot", 20s)) << burst->err();
    ASSERT_TRUE(bursts[0]->wait_for_stdout(uid(1040), 20s)) << bursts[0]->err();
    server->process().signal(SIGKILL);
    server->process().wait(10s);

    std::set<std::string> acknowledged;
    std::vector<std::string> refusals;
    for (auto& burst : bursts) {
        ASSERT_EQ(burst->wait(30s), 0);
        for (const Json& m : twtest::messages_of(twtest::events_of(burst->out()))) {
            if (m.value("type", "") == "success") acknowledged.insert(m["eventId"].get<std::string>());
            if (m.value("type", "") == "error") refusals.push_back(m.dump());
        }
    }
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    ASSERT_GE(acknowledged.size(), 40u);

    server = std::make_unique<Server>(community);
    ASSERT_TRUE(server->start()) << server->process().err();
    ASSERT_EQ(server->interrupt(), 0);
    const auto document = community.stored_document();
    std::set<std::string> stored;
    std::map<std::string, std::string> sender_of_room;
    for (std::size_t i = 0; i < senders.size(); ++i) sender_of_room[rooms[i]] = senders[i]->id();
    for (const Json& event : document.events) {
        stored.insert(event["id"].get<std::string>());
        EXPECT_EQ(event["senderId"], sender_of_room[event["roomId"].get<std::string>()]);
    }
    for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id;
    expect_gapless(document);
}

}  // namespace
