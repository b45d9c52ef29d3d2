// Three members in a call watch a video together over "/socket", each on a
// python3-websockets connection (tests/e2e/peers/watch_party.py): they join
// the party, queue videos in canonical form, the host plays and hands over,
// a member who leaves the call and a host whose connection ends drop out,
// the sweep pauses playback nobody reports on, and the party ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "community/domain.hpp"
#include "realtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
namespace dev = tw::dev_issuer;

const std::string kCall = "5d0c1a2b-0000-4000-8000-0000000000d1";

TEST(RealtimeWatchTogether, MembersInACallWatchTogether) {
    twtest::RealtimeCommunity community;
    community.config["iceServers"] = Json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
    community.rewrite();
    const auto a = dev::new_signing_key_pair();
    const auto b = dev::new_signing_key_pair();
    const auto c = dev::new_signing_key_pair();
    community.seed([&](Json& state) {
        state["ownerId"] = dev::key_id(a);
        state["setupHash"] = nullptr;
        state["roles"] = Json::array(
            {{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "connect"}}}});
        state["rooms"] = Json::array({{{"id", kCall}, {"name", "call"}, {"type", "call"}}});
        state["members"] = Json::array();
        for (const auto* key : {&a, &b, &c})
            state["members"].push_back({{"id", dev::key_id(*key)}, {"roleIds", Json::array()}});
    });
    twtest::Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    Json members = Json::array();
    int n = 0;
    for (const auto* key : {&a, &b, &c}) {
        members.push_back({{"id", dev::key_id(*key)},
                           {"protocols", community.protocols(*key)},
                           {"session", "5e551000-0000-4000-8000-0000000000e" + std::to_string(++n)}});
    }
    const Json script = {{"url", twtest::socket_url(server)}, {"room", kCall}, {"members", members}};
    const auto result = twtest::run_process(
        {"/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/watch_party.py", script.dump()}, {}, {},
        120s);
    EXPECT_EQ(result.status, 0) << result.err << "\n" << result.out;
    std::vector<std::string> passed;
    for (const Json& event : twtest::events_of(result.out))
        if (event["event"] == "passed") passed.push_back(event["step"].get<std::string>());
    EXPECT_EQ(passed, (std::vector<std::string>{"in the call", "joined", "queued", "playing", "handed over", "voice leave",
                                                 "host connection closed", "stalled", "ended"}));
}

}  // namespace
