// A mesh call between two real clients over "/socket" (python3-websockets
// and npm ws): joining, the voice state each receives, a signal to exactly
// one target, a mute seen by the other, and a leave. Then the same between
// two headless Chromium pages whose audio crosses the companion relay.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "realtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using twtest::expect;
using twtest::send;
namespace dev = tw::dev_issuer;

const std::string kCall = "5d0c1a2b-0000-4000-8000-00000000000c";
const std::string kSessionA = "5e551000-0000-4000-8000-00000000000a";
const std::string kSessionB = "5e551000-0000-4000-8000-00000000000b";
const std::string kRequest = "0e0e0e0e-0000-4000-8000-000000000001";
const Json kStun = Json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
const std::string kRelayRunning = "Community voice relay is running.";

Json join(const std::string& session) {
    return {{"type", "voiceJoin"}, {"roomId", kCall}, {"sessionId", session}, {"requestId", kRequest}};
}

TEST(VoiceCall, TwoMembersJoinSignalMuteAndLeave) {
    twtest::RealtimeCommunity community;
    community.config["iceServers"] = kStun;
    community.rewrite();
    const auto a = dev::new_signing_key_pair();
    const auto b = dev::new_signing_key_pair();
    const std::string a_id = dev::key_id(a);
    const std::string b_id = dev::key_id(b);
    community.seed([&](Json& state) {
        state["ownerId"] = a_id;
        state["setupHash"] = nullptr;
        state["rooms"] = Json::array({{{"id", kCall}, {"name", "call"}, {"type", "call"}}});
        state["members"] = Json::array({{{"id", a_id}, {"roleIds", Json::array()}}, {{"id", b_id}, {"roleIds", Json::array()}}});
    });
    twtest::Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    const std::string signature = tw::base64_encode(std::string(64, 's'));
    const Json signal = {{"type", "voiceSignal"},        {"roomId", kCall},       {"sessionId", kSessionB},
                         {"targetId", a_id},             {"targetSessionId", kSessionA},
                         {"payload", "{\"sdp\":\"offer\"}"}, {"publicKey", dev::public_key_text(b)}, {"signature", signature}};
    const Json mute = {{"type", "voiceStatus"}, {"roomId", kCall}, {"sessionId", kSessionA}, {"muted", true}, {"deafened", false}};
    Json bad_mute = mute;
    bad_mute["muted"] = "yes";
    const Json leave = {{"type", "voiceLeave"}, {"sessionId", kSessionA}};

    auto first = twtest::start_peer(
        twtest::PeerKind::python,
        twtest::peer_script(server, community.protocols(a),
                            Json::array({expect("snapshot"), send(bad_mute), expect("Invalid mute state"),
                                         send({{"type", "voiceLeave"}, {"sessionId", "not-a-uuid"}}), expect("invalid"),
                                         send(join(kSessionA)), expect("voiceState"), expect("voiceSignal", 30),
                                         send(mute), expect("\"muted\":true"), send(leave), {{"listen", 1}}})));
    const std::string only_b = R"("participants":[{"sessionId":")" + kSessionB + R"(","slot":null,"trickleIce":false,"userId":")" +
                               b_id + R"("}])";
    const auto second = twtest::run_peer(
        twtest::PeerKind::node,
        twtest::peer_script(server, community.protocols(b),
                            Json::array({expect("snapshot"), expect("\"userIds\":[\"" + a_id + "\"]", 30),
                                         send(join(kSessionB)), expect("\"sessionId\":\"" + kSessionA + "\",\"slot\""),
                                         send(signal), expect("\"muted\":true", 30), expect(only_b, 30),
                                         {{"listen", 1}}})),
        60s);
    ASSERT_TRUE(first->wait(60s));
    const auto to_a = twtest::messages_of(twtest::events_of(first->out()));
    const auto to_b = twtest::messages_of(second);

    // The signal reached its one target with the sender's device added.
    const auto signals = twtest::of_type(to_a, "voiceSignal");
    ASSERT_EQ(signals.size(), 1u) << first->out();
    Json relayed = signal;
    relayed["senderId"] = b_id;
    EXPECT_EQ(signals[0], relayed);
    EXPECT_TRUE(twtest::of_type(to_b, "voiceSignal").empty());

    // A's first voice state: itself only, the static servers, no expiry.
    const auto states_a = twtest::of_type(to_a, "voiceState");
    ASSERT_FALSE(states_a.empty());
    EXPECT_EQ(states_a[0], (Json{{"type", "voiceState"},
                                 {"room", kCall},
                                 {"sessionId", kSessionA},
                                 {"participants", {{{"userId", a_id}, {"sessionId", kSessionA}, {"trickleIce", false}, {"slot", nullptr}}}},
                                 {"iceServers", kStun},
                                 {"relayProvider", "server"},
                                 {"transport", "mesh"}}));

    // B saw A's mute in the presence, then A gone from the call.
    const auto presence = twtest::of_type(to_b, "voicePresence");
    const Json a_muted = {{"userId", a_id}, {"muted", true}, {"deafened", false}};
    bool muted_seen = false;
    for (const Json& p : presence)
        for (const Json& entry : p["rooms"][0]["states"]) muted_seen = muted_seen || entry == a_muted;
    EXPECT_TRUE(muted_seen);
    const auto states_b = twtest::of_type(to_b, "voiceState");
    ASSERT_FALSE(states_b.empty());
    EXPECT_EQ(states_b.back()["participants"],
              Json::array({{{"userId", b_id}, {"sessionId", kSessionB}, {"trickleIce", false}, {"slot", nullptr}}}));
    EXPECT_EQ(presence.back()["rooms"],
              Json::array({{{"roomId", kCall},
                            {"states", {{{"userId", b_id}, {"muted", false}, {"deafened", false}}}},
                            {"userIds", {b_id}}}}));
    const auto errors = twtest::of_type(to_a, "error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["error"], "Invalid mute state");
}

TEST(VoiceCall, ChromiumPagesHearEachOtherThroughTheRelay) {
    ASSERT_TRUE(twtest::take_page_port());
    twtest::RealtimeCommunity community;
    community.config["relay"] = {{"enabled", true}, {"publicIP", "127.0.0.1"}, {"bind", "127.0.0.1"},
                                 {"port", twtest::free_port_pair()}};
    community.rewrite();
    const auto a = dev::new_signing_key_pair();
    const auto b = dev::new_signing_key_pair();
    const std::string a_id = dev::key_id(a);
    const std::string b_id = dev::key_id(b);
    community.seed([&](Json& state) {
        state["ownerId"] = a_id;
        state["setupHash"] = nullptr;
        state["rooms"] = Json::array({{{"id", kCall}, {"name", "call"}, {"type", "call"}}});
        state["members"] = Json::array({{{"id", a_id}, {"roleIds", Json::array()}}, {{"id", b_id}, {"roleIds", Json::array()}}});
    });
    twtest::Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    // A relay that failed to start leaves the server serving without one:
    // say so here rather than through refused joins.
    ASSERT_NE(server.process().out().find(kRelayRunning), std::string::npos) << server.process().err();

    const Json script = {{"port", server.port()},
                         {"room", kCall},
                         {"members",
                          {{{"protocols", community.protocols(a)}, {"id", a_id}, {"publicKey", dev::public_key_text(a)}, {"session", kSessionA}},
                           {{"protocols", community.protocols(b)}, {"id", b_id}, {"publicKey", dev::public_key_text(b)}, {"session", kSessionB}}}}};
    const std::string driver = std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/browser_call.mjs";
    auto run = twtest::run_process({"/usr/bin/node", driver, script.dump()}, {}, {}, std::chrono::seconds(120));
    ASSERT_EQ(run.status, 0) << run.err;
    const Json seen = Json::parse(run.out);
    ASSERT_FALSE(seen.contains("skipped")) << "port 5173 is taken: " << seen["skipped"];

    // Each page receives the other's audio over a relayed pair, and keeps receiving it.
    ASSERT_EQ(seen.at("first").size(), 2u) << seen.dump();
    ASSERT_EQ(seen.at("later").size(), 2u) << seen.dump();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_GE(seen["first"][i]["packets"].get<int>(), 50) << seen.dump();
        EXPECT_TRUE(seen["first"][i].value("relayed", false)) << seen.dump();
        EXPECT_GT(seen["later"][i]["packets"].get<int>(), seen["first"][i]["packets"].get<int>()) << seen.dump();
    }
    // The second saw the first mute, then leave.
    const Json a_muted = {{"userId", a_id}, {"muted", true}, {"deafened", false}};
    bool muted_seen = false;
    for (const Json& p : seen.at("second").at("presence"))
        for (const Json& entry : p.at("rooms").at(0).at("states")) muted_seen = muted_seen || entry == a_muted;
    EXPECT_TRUE(muted_seen);
    const Json& states = seen.at("second").at("states");
    ASSERT_FALSE(states.empty()) << seen.dump();
    EXPECT_EQ(states.back()["participants"],
              Json::array({{{"userId", b_id}, {"sessionId", kSessionB}, {"trickleIce", false}, {"slot", nullptr}}}));
    EXPECT_EQ(seen["second"]["errors"], Json::array());
    EXPECT_EQ(seen["firstErrors"], Json::array());
}

}  // namespace
