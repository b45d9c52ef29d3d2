#include "voice/local_relay.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

using tw::Json;

TEST(RelayChoice, FollowsTheConfiguration) {
    struct Case {
        Json config;
        bool local;
    };
    const std::vector<Case> cases = {
        {{{"relay", {{"enabled", true}}}, {"turn", {{"urls", "x"}}}}, true},
        {{{"relay", {{"enabled", false}}}, {"issuer", "https://accounts.example"}}, false},
        {{{"relay", {{"enabled", "yes"}}}, {"issuer", "https://accounts.example"}}, true},
        {{{"turn", nullptr}, {"issuer", "https://accounts.example"}}, false},
        {{{"cloudflareTurn", Json::object()}, {"issuer", "https://a"}}, false},
        {{{"iceServers", {{{"urls", {"turns:relay.example:443"}}}}}, {"issuer", "https://a"}}, false},
        {{{"iceServers", {{{"urls", {"stun:stun.example"}}}}}, {"issuer", "https://a"}}, true},
        {{{"issuer", "http://127.0.0.1:8787"}}, false},
        {{{"issuer", "HTTPS://a"}}, false},
        {Json::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::local_relay_enabled(c.config), c.local) << c.config.dump();

    tw::IceProvider provider;
    EXPECT_FALSE(tw::has_turn_relay(provider));
    provider.static_servers = {Json{{"urls", {"stun:s.example", "turn:t.example"}}}};
    EXPECT_TRUE(tw::has_turn_relay(provider));
    provider.static_servers = {Json{{"urls", "turn:t.example"}}};
    EXPECT_FALSE(tw::has_turn_relay(provider));
    provider.local_relay = std::make_shared<tw::RelayHandle>();
    EXPECT_FALSE(tw::has_turn_relay(provider));
    provider.local_relay->available = true;
    EXPECT_TRUE(tw::has_turn_relay(provider));
}

TEST(CarriedRelay, IsTheBuiltRelay) {
    std::ifstream file(TW_RELAY_BIN, std::ios::binary);
    const std::vector<std::uint8_t> built{std::istreambuf_iterator<char>(file), {}};
    ASSERT_FALSE(built.empty());
    const auto carried = tw::carried_relay();
    EXPECT_TRUE(std::equal(carried.begin(), carried.end(), built.begin(), built.end()));
}

}  // namespace
