// A sound played in a call over "/socket": two real clients (python3-websockets
// and npm ws) join the call, one plays a stored sound, both hear of it, and a
// second play at once waits for the first to finish.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "community/roles.hpp"
#include "realtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using twtest::expect;
using twtest::send;
namespace dev = tw::dev_issuer;

const std::string kCall = "5d0c1a2b-0000-4000-8000-0000000000c1";
const std::string kSessionA = "5e551000-0000-4000-8000-0000000000a1";
const std::string kSessionB = "5e551000-0000-4000-8000-0000000000b1";
const std::string kSound = "50550000-0000-4000-8000-000000000001";
const std::string kRequest = "0e0e0e0e-0000-4000-8000-000000000002";
// Already wrapped by send(), so it goes into a script as it is; join() and the play message are
// bare and get wrapped where they are used.
const Json kDeclare = send({{"type", "clientCapabilities"}, {"moderation", true}, {"communityFeatures", true}});

Json join(const std::string& session) {
    return {{"type", "voiceJoin"}, {"roomId", kCall}, {"sessionId", session}, {"requestId", kRequest}};
}

TEST(RealtimeSoundboard, PlayInACallReachesEveryoneThenWaits) {
    twtest::RealtimeCommunity community;
    // The server takes its configuration from what rewrite() stores, so this change has to be
    // written out before the server starts.
    community.config["iceServers"] = Json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
    community.rewrite();
    const auto a = dev::new_signing_key_pair();
    const auto b = dev::new_signing_key_pair();
    const std::string a_id = dev::key_id(a);
    const std::string b_id = dev::key_id(b);
    // Seeding opens the store under the instance lock, so it must finish before the server runs.
    // Member b owns nothing and has no roles of its own: its rights to connect and play come from
    // the everyone role.
    community.seed([&](Json& state) {
        state["ownerId"] = a_id;
        state["setupHash"] = nullptr;
        state["roles"] = Json::array({{{"id", std::string(tw::kEveryoneRoleId)},
                                       {"permissions", {"viewChannel", "connect", "useSoundboard"}}}});
        state["rooms"] = Json::array({{{"id", kCall}, {"name", "call"}, {"type", "call"}}});
        state["members"] =
            Json::array({{{"id", a_id}, {"roleIds", Json::array()}}, {{"id", b_id}, {"roleIds", Json::array()}}});
        state["soundboard"] = Json::array({{{"id", kSound}, {"name", "Horn"}, {"durationMs", 2'000}, {"bytes", 192'044},
                                            {"sha256", std::string(64, '0')}, {"creatorId", a_id}}});
    });
    twtest::Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    const Json play = {{"type", "soundboardPlay"}, {"sessionId", kSessionB}, {"roomId", kCall}, {"soundId", kSound}};
    // Started without waiting, because the two scripts depend on each other: b waits for a to be
    // in the call, and a then waits for b's sound.
    auto first = twtest::start_peer(
        twtest::PeerKind::python,
        twtest::peer_script(server, community.protocols(a),
                            Json::array({expect("snapshot"), kDeclare, send(join(kSessionA)), expect("voiceState"),
                                         expect("\"type\":\"soundboardPlay\"", 30), {{"listen", 1}}})));
    // The expected texts match raw JSON, so key order and spacing count. b joins once a is alone
    // in the call, and plays only after its own view lists a's session. The second play follows
    // the first notice at once, well inside the sound's 2,000 ms, so it must be refused.
    const auto second = twtest::run_peer(
        twtest::PeerKind::node,
        twtest::peer_script(server, community.protocols(b),
                            Json::array({expect("snapshot"), kDeclare, expect("\"userIds\":[\"" + a_id + "\"]", 30),
                                         send(join(kSessionB)), expect("\"sessionId\":\"" + kSessionA + "\",\"slot\""),
                                         send(play), expect("\"type\":\"soundboardPlay\"", 30), send(play),
                                         expect("Wait for the current sound to finish", 30), {{"listen", 1}}})),
        60s);
    // events_of() parses every line, so a's output is read only after it has exited.
    ASSERT_TRUE(first->wait(60s));
    const auto to_a = twtest::of_type(twtest::messages_of(twtest::events_of(first->out())), "soundboardPlay");
    const auto to_b = twtest::of_type(twtest::messages_of(second), "soundboardPlay");
    // Exactly one notice each: the refused play must not be announced, and the closing one-second
    // listen gives a stray notice time to show.
    ASSERT_EQ(to_a.size(), 1u) << first->out();
    ASSERT_EQ(to_b.size(), 1u);
    // sessionId is the receiver's own session, while userId below names the player, b, for both.
    EXPECT_EQ(to_a[0]["sessionId"], kSessionA);
    EXPECT_EQ(to_b[0]["sessionId"], kSessionB);
    for (const Json* notice : {&to_a[0], &to_b[0]}) {
        EXPECT_EQ((*notice)["userId"], b_id);
        EXPECT_EQ((*notice)["soundId"], kSound);
        EXPECT_EQ((*notice)["roomId"], kCall);
        EXPECT_TRUE((*notice)["expiresAt"].is_number_integer());
    }
    EXPECT_EQ(to_a[0]["id"], to_b[0]["id"]);
}

}  // namespace
