// Realtime sessions of the real server with independent clients: the
// welcome snapshot and the changes that follow, the messages a session
// answers itself, capabilities and re-authentication, and every way a
// session ends.

#include <sys/socket.h>

#include <sstream>
#include <thread>

#include "realtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using namespace twtest;
using Clock = std::chrono::steady_clock;

constexpr const char* kNonce = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
constexpr const char* kRequestId = "0b7ac1d2-5e8f-4a11-9c3d-2e4f6a8b0c1d";

Json ping(std::string_view nonce) { return {{"type", "ping"}, {"nonce", nonce}}; }
using twtest::expect;
using twtest::send;

// The snapshots in what a peer printed so far, in its complete lines.
std::vector<Json> snapshots_in(const std::string& out) {
    std::vector<Json> snapshots;
    std::istringstream lines(out.substr(0, out.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\\\"type\\\":\\\"snapshot\\\"") == std::string::npos) continue;
        snapshots.push_back(Json::parse(Json::parse(line)["data"].get<std::string>())["snapshot"]);
    }
    return snapshots;
}

// Waits for a complete line of the peer's output that holds `needle` at or
// after byte `from`; the output through the end of that line, or nullopt
// when the time runs out.
std::optional<std::string> output_through(ChildProcess& peer, const std::string& needle, std::size_t from = 0) {
    if (!peer.wait_for_stdout(needle, 20s, from)) return std::nullopt;
    const std::size_t at = peer.out().find(needle, from);
    if (!peer.wait_for_stdout("\n", 20s, at)) return std::nullopt;
    const std::string out = peer.out();
    return out.substr(0, out.find('\n', at) + 1);
}

TEST(RealtimeSession, WelcomesEachClientAndSendsEveryChangeCoalescedPerTick) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const auto first = dev::new_signing_key_pair();
    const auto second = dev::new_signing_key_pair();

    // The welcome follows the open, unasked. (How soon is the benchmarks'
    // business: a loaded machine can hold either end up for seconds.)
    auto watcher = start_peer(PeerKind::node, peer_script(server, {"tessellwind", community.ticket(first, {{"name", "Ada"}}),
                                                                   "tessellwind-permissions-v2"},
                                                          Json::array({Json{{"listen", 30}}})));
    ASSERT_TRUE(watcher->wait_for_stdout("\"event\":\"open\"", 10s)) << watcher->err();
    ASSERT_TRUE(watcher->wait_for_stdout("snapshot", 20s));
    const Json welcome = snapshots_in(watcher->out()).at(0);
    for (const char* flag : {"communityDevicesSupported", "typingSupported", "deliveryReceiptsSupported",
                             "heartbeatSupported", "watchTogetherSupported", "roomGamesSupported"})
        EXPECT_EQ(welcome[flag], true) << flag;
    EXPECT_EQ(welcome["largeVoiceSupported"], false);
    EXPECT_EQ(welcome["voiceQualityV2Supported"], false);
    EXPECT_EQ(welcome["sfuVoiceAvailable"], false);
    EXPECT_EQ(welcome["defaultVoiceParticipants"], 6);
    EXPECT_EQ(welcome["maxVoiceParticipants"], 6);
    EXPECT_TRUE(welcome["devices"].is_array());
    EXPECT_FALSE(welcome.contains("bans"));

    // A second member, on the other client library, arrives: both see it.
    auto joiner = start_peer(PeerKind::python, peer_script(server, {"tessellwind", community.ticket(second, {{"name", "Bea"}})},
                                                           Json::array({expect("snapshot"), Json{{"listen", 30}}})));
    ASSERT_TRUE(joiner->wait_for_stdout("snapshot", 10s)) << joiner->err();
    // Her profile can reach a snapshot a tick before her connection counts.
    const auto counted = output_through(*watcher, "\\\"onlineCount\\\":2");
    ASSERT_TRUE(counted) << watcher->out();
    const Json both = snapshots_in(*counted).back();
    EXPECT_NE(both.dump().find("Bea"), std::string::npos);
    EXPECT_EQ(both["onlineCount"], 2);
    EXPECT_EQ(Json::parse(curl({server.url("/health")}).out)["onlineCount"], 2);

    // Forty-eight sockets of twelve more members come, each counted once
    // its welcome arrives, and a thirteenth member after them: the snapshot
    // that counts her is the last one their arrivals owe. Then all leave at
    // once: fifty changes within a tick or two, one or two snapshots.
    std::vector<std::unique_ptr<RawSocket>> crowd;
    const auto arrive = [&](const std::string& offer) {
        crowd.push_back(std::make_unique<RawSocket>(server.port(), offer));
        ASSERT_TRUE(crowd.back()->upgraded());
        ASSERT_NE(crowd.back()->client->read_until("snapshot", 20s).find("snapshot"), std::string::npos);
    };
    for (int account = 0; account < 12; ++account) {
        const std::string offer = "tessellwind, " + community.ticket(dev::new_signing_key_pair());
        for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(arrive(offer));
    }
    ASSERT_NO_FATAL_FAILURE(arrive("tessellwind, " + community.ticket(dev::new_signing_key_pair())));
    const auto crowded = output_through(*watcher, "\\\"onlineCount\\\":15");
    ASSERT_TRUE(crowded) << watcher->out();
    const std::size_t before = snapshots_in(*crowded).size();
    for (auto& socket : crowd) socket->client->close();
    ASSERT_TRUE(output_through(*watcher, "\\\"onlineCount\\\":2", crowded->size())) << watcher->out();
    const auto after = snapshots_in(watcher->out());
    EXPECT_GE(after.size() - before, 1u);
    EXPECT_LE(after.size() - before, 2u);
    EXPECT_EQ(after.back()["onlineCount"], 2);
    EXPECT_EQ(Json::parse(curl({server.url("/health")}).out)["onlineCount"], 2);
}

TEST(RealtimeSession, AnswersHeartbeatsAndRefusesBadMessagesWithoutClosing) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const Json steps = Json::array({
        expect("snapshot"),
        send(ping(kNonce)),
        expect("pong"),
        send(ping("6f9619ff8b864011b42d00c04fc964ff")),
        expect("error"),
        Json{{"send", "not json"}},
        expect("error"),
        Json{{"send", "["}, {"repeat", 100'000}},
        expect("error"),
        send({{"type", "setRoles"}, {"requestId", kRequestId}}),
        expect("error"),
        send({{"type", "createroom"}, {"requestId", kRequestId}, {"roomId", kRequestId}}),
        expect("error"),
        send({{"type", "envelope"}, {"id", kRequestId}}),
        expect("error"),
        send({{"type", "clientCapabilities"}, {"moderation", true}}),
        expect("error"),
        Json{{"send", "x"}, {"repeat", 250'000}},
        expect("error"),
        Json{{"ping", "are you there"}},
        send(ping(kNonce)),
        expect("pong"),
        Json{{"send", "x"}, {"repeat", 250'001}},
        Json{{"listen", 5}},
    });
    const auto events = run_peer(PeerKind::python, peer_script(server, {"tessellwind", community.ticket(dev::new_signing_key_pair())}, steps));
    std::vector<std::string> replies;
    for (const auto& e : events)
        if (e["event"] == "message" && e["data"].get<std::string>().find("snapshot") == std::string::npos)
            replies.push_back(e["data"]);
    const std::string invalid_json = R"({"error":"Invalid JSON","type":"error"})";
    const std::vector<std::string> expected = {
        std::string(R"({"nonce":")") + kNonce + R"(","type":"pong"})",
        R"({"error":"Invalid heartbeat","type":"error"})",
        invalid_json,
        invalid_json,
        std::string(R"({"error":"Update Tessellwind to manage roles and channel permissions.","requestId":")") +
            kRequestId + R"(","type":"error"})",
        std::string(R"({"error":"Unsupported command","requestId":")") + kRequestId + R"(","type":"error"})",
        std::string(R"({"error":"Invalid roomId","eventId":")") + kRequestId + R"(","type":"error"})",
        R"({"error":"Unsupported client capabilities","type":"error"})",
        invalid_json,
        std::string(R"({"nonce":")") + kNonce + R"(","type":"pong"})",
    };
    EXPECT_EQ(replies, expected);
    bool ponged = false;
    for (const auto& e : events) ponged = ponged || e["event"] == "pong";
    EXPECT_TRUE(ponged);
    // One byte above the limit ends the connection.
    const Json closed = close_of(events);
    ASSERT_TRUE(closed.is_object());
    EXPECT_EQ(closed["code"], 1009) << closed;
    EXPECT_EQ(Json::parse(curl({server.url("/health")}).out)["status"], "ok");
}

TEST(RealtimeSession, RaisesCapabilitiesOnceAndExtendsAccessOnlyForTheSameIdentity) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const auto member = dev::new_signing_key_pair();
    const auto device = dev::new_signing_key_pair();
    const std::string longer = community.ticket(member, Json::object(), 7200, &device);
    const Json capabilities = {{"type", "clientCapabilities"}, {"moderation", true}, {"largeVoice", true}};
    const Json steps = Json::array({
        expect("snapshot"),
        send(capabilities),
        expect("largeVoiceSupported\":true"),
        send(capabilities),
        send(ping(kNonce)),
        expect("pong"),
        send({{"type", "reauthenticate"}, {"token", longer}}),
        expect("reauthenticated"),
        send({{"type", "reauthenticate"}, {"token", community.ticket(member, Json::object(), 3600, &device)}}),
        expect("error"),
        send({{"type", "reauthenticate"}, {"token", community.ticket(dev::new_signing_key_pair())}}),
        expect("error"),
        send({{"type", "reauthenticate"}, {"token", community.ticket(member, Json::object(), 9000)}}),
        expect("error"),
        send({{"type", "reauthenticate"}, {"token", longer}}),
        expect("reauthenticated"),
    });
    const auto messages = messages_of(run_peer(
        PeerKind::node,
        peer_script(server, {"tessellwind", community.ticket(member, Json::object(), 3600, &device), "tessellwind-permissions-v2"},
                    steps)));
    ASSERT_GE(messages.size(), 8u);
    // The welcome, then one snapshot for the raised flags, none for the
    // repeat: the pong is queued after anything the repeat queued.
    EXPECT_EQ(messages[0]["type"], "snapshot");
    EXPECT_EQ(messages[1]["type"], "snapshot");
    EXPECT_EQ(messages[1]["snapshot"]["maxVoiceParticipants"], 10);
    EXPECT_EQ(messages[2]["type"], "pong");
    const auto reauthenticated = of_type(messages, "reauthenticated");
    ASSERT_EQ(reauthenticated.size(), 2u);
    EXPECT_EQ(reauthenticated[0], reauthenticated[1]);
    const auto expires_at = reauthenticated[0]["expiresAt"].get<std::int64_t>();
    EXPECT_EQ(expires_at % 1000, 0);
    EXPECT_NEAR(static_cast<double>(expires_at / 1000), static_cast<double>(unix_now() + 7200), 30.0);
    const auto errors = of_type(messages, "error");
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) EXPECT_EQ(e["error"], "Cannot change identity or shorten access");
}

TEST(RealtimeSession, EndsWithTheRightCloseForExpiryFloodsBinaryFramesAndShutdown) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // An expiring ticket: 4001 at the first tick past its end. A peer that
    // starts so slowly that its ticket has ended before it connects is
    // refused instead, and goes again with a fresh one.
    auto start_expiring = [&] {
        return start_peer(PeerKind::python,
                          peer_script(server, {"tessellwind", community.ticket(dev::new_signing_key_pair(), Json::object(), 5)},
                                      Json::array({Json{{"listen", 20}}})));
    };
    auto expiring = start_expiring();
    // A binary frame ends the session without a close frame.
    auto binary = run_peer(PeerKind::node, peer_script(server, {"tessellwind", community.ticket(dev::new_signing_key_pair())},
                                                       Json::array({expect("snapshot"), Json{{"sendBinary", "{}"}},
                                                                    Json{{"listen", 5}}})));
    EXPECT_EQ(close_of(binary)["code"], 1006) << close_of(binary);

    // A flood: far more frames than the account's budget at once, so many
    // that the budget's refill cannot keep up however slowly the server
    // works through them (a sanitized build is many times slower).
    RawSocket flood(server.port(), "tessellwind, " + community.ticket(dev::new_signing_key_pair()));
    ASSERT_TRUE(flood.upgraded());
    std::string frames;
    for (int i = 0; i < 4000; ++i) frames += client_frame(0x1, "{}");
    flood.client->send(frames);
    const auto received = flood.frames_until_end(30s);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().opcode, 0x8);
    EXPECT_EQ(received.back().payload,
              std::string("\x03\xF0", 2) + "Account traffic limit exceeded. Wait before reconnecting.");
    EXPECT_TRUE(server.process().wait_for_stderr("Disconnected a socket that exceeded its account traffic budget", 5s));

    ASSERT_TRUE(expiring->wait(30s).has_value());
    for (int again = 0; again < 5 && expiring->out().find(R"("event":"refused")") != std::string::npos; ++again) {
        expiring = start_expiring();
        ASSERT_TRUE(expiring->wait(30s).has_value());
    }
    EXPECT_NE(expiring->out().find(R"("code":4001,"reason":"Renew community access")"), std::string::npos)
        << expiring->out();

    // Ctrl-C: every client hears 1001 and the server ends cleanly.
    auto python = start_peer(PeerKind::python, peer_script(server, {"tessellwind", community.ticket(dev::new_signing_key_pair())},
                                                           Json::array({expect("snapshot"), Json{{"listen", 20}}})));
    auto node = start_peer(PeerKind::node, peer_script(server, {"tessellwind", community.ticket(dev::new_signing_key_pair())},
                                                       Json::array({expect("snapshot"), Json{{"listen", 20}}})));
    ASSERT_TRUE(python->wait_for_stdout("snapshot", 10s));
    ASSERT_TRUE(node->wait_for_stdout("snapshot", 10s));
    EXPECT_EQ(server.interrupt(), 0);
    for (auto* peer : {python.get(), node.get()}) {
        ASSERT_TRUE(peer->wait(10s).has_value()) << peer->out() << peer->err();
        EXPECT_NE(peer->out().find(R"("code":1001,"reason":"Reconnect to the community")"), std::string::npos)
            << peer->out();
    }
}

TEST(RealtimeSession, DropsAClientThatNeverAnswersPingsAndKeepsOneThatDoes) {
    RealtimeCommunity community;
    // Tick 100 ms, ping after 300 ms of quiet, drop after 900 ms without a
    // pong: the real minute, shortened.
    ServeOptions options;
    options.env = {{"TESSELLWIND_SESSION_TIMING_MS", "100,300,900"}};
    Server server(community, options);
    ASSERT_TRUE(server.start()) << server.process().err();

    auto answering = start_peer(PeerKind::python, peer_script(server, {"tessellwind", community.ticket(dev::new_signing_key_pair())},
                                                              Json::array({expect("snapshot"), Json{{"listen", 3}},
                                                                           send(ping(kNonce)), expect("pong")})));
    RawSocket silent(server.port(), "tessellwind, " + community.ticket(dev::new_signing_key_pair()));
    ASSERT_TRUE(silent.upgraded());
    const auto start = Clock::now();
    const auto frames = silent.frames_until_end(10s);
    const auto held = Clock::now() - start;
    EXPECT_TRUE(silent.client->closed());
    EXPECT_GT(held, 800ms);
    EXPECT_LT(held, 3s);
    bool pinged = false;
    for (const auto& frame : frames) {
        pinged = pinged || frame.opcode == 0x9;
        EXPECT_NE(frame.opcode, 0x8) << "dropped without a close frame";
    }
    EXPECT_TRUE(pinged);

    ASSERT_TRUE(answering->wait(15s).has_value());
    EXPECT_NE(answering->out().find("pong"), std::string::npos) << answering->out();
    EXPECT_NE(answering->out().find(R"("code":1000)"), std::string::npos) << answering->out();
}

}  // namespace

namespace {

// A client that stops reading in the middle of a message is given up once
// the write has waited five seconds (the tick, shortened here, finds it);
// another client is answered as usual meanwhile.
TEST(RealtimeSession, CutsOffAClientThatStopsReadingAtTheWriteDeadlineAndServesTheOthers) {
    RealtimeCommunity community;
    // A welcome far larger than the sockets between the two ends hold.
    constexpr std::size_t kNameBytes = 8 << 20;
    community.seed([](Json& state) { state["name"] = std::string(kNameBytes, 'n'); });
    ServeOptions options;
    options.env = {{"TESSELLWIND_SESSION_TIMING_MS", "100,60000,120000"}};
    Server server(community, options);
    ASSERT_TRUE(server.start()) << server.process().err();

    // A small receive buffer, fixed before anything arrives: the kernel
    // would otherwise let it grow to hold the whole welcome.
    RawClient stalled(server.port());
    const int small = 16384;
    ASSERT_EQ(::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    stalled.send(upgrade_request("tessellwind, " + community.ticket(dev::new_signing_key_pair())));
    ASSERT_TRUE(stalled.read_until("\r\n\r\n", 10s).starts_with("HTTP/1.1 101 "));
    const auto stalled_at = Clock::now();
    Json steps = Json::array({expect("snapshot")});
    for (const char* nonce : {"6F9619FF-8B86-4011-B42D-00C04FC964F1", "6F9619FF-8B86-4011-B42D-00C04FC964F2",
                              "6F9619FF-8B86-4011-B42D-00C04FC964F3"}) {
        steps.push_back(send(ping(nonce)));
        steps.push_back(expect(nonce, 5));
        steps.push_back(Json{{"listen", 1}});
    }
    auto answering = start_peer(PeerKind::node, peer_script(server, {"tessellwind", community.ticket(dev::new_signing_key_pair())},
                                                            std::move(steps)));
    // It takes the whole welcome too, which on a loaded machine is slow.
    ASSERT_TRUE(answering->wait(120s).has_value());
    // What the peer printed besides the welcome, to tell a failure by.
    std::string events;
    std::istringstream lines(answering->out());
    for (std::string line; std::getline(lines, line);)
        if (line.size() < 1000) events += line + "\n";
    EXPECT_NE(answering->out().find("6F9619FF-8B86-4011-B42D-00C04FC964F3"), std::string::npos) << events;
    EXPECT_NE(answering->out().find(R"("code":1000)"), std::string::npos) << "closed by the peer itself\n" << events << "exit " << answering->wait(0s).value_or(-1) << "\n" << answering->err() ;

    // Well past the deadline, the stalled client reads: what the sockets
    // held, then the end, never the whole welcome.
    std::this_thread::sleep_until(stalled_at + 7s);
    const std::string all = stalled.read_to_end(20s);
    EXPECT_TRUE(stalled.closed());
    EXPECT_LT(all.size(), kNameBytes);
    for (const auto& frame : server_frames(std::string_view(all).substr(all.find("\r\n\r\n") + 4)))
        EXPECT_NE(frame.opcode, 0x1) << "the whole welcome arrived";
}

}  // namespace
