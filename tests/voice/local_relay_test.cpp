#include "voice/local_relay.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <variant>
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

// What the relay is told at start, and the settings that stop it starting.
TEST(RelayStartupConfig, FollowsTheSettingsWithTheirDefaults) {
    const std::string secret(64, 'b');
    const tw::RelayTlsPair pair{"/etc/tw/cert.pem", "/etc/tw/key.pem"};
    const auto host_env = [](const std::string& name) -> std::optional<std::string> {
        return name == "TESSELLWIND_PUBLIC_HOST" ? std::optional<std::string>("env.example") : std::nullopt;
    };
    const auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    const Json defaults = {{"secret", secret}, {"port", 8789},      {"publicIP", ""},   {"bind", "0.0.0.0"},
                           {"minPort", 40000}, {"maxPort", 49999}, {"maxMbps", 250}, {"development", false},
                           {"sfu", true}};
    const auto with = [&](Json changes) {
        Json line = defaults;
        line.update(changes);
        return line;
    };
    struct Case {
        Json config;
        std::uint16_t listen_port;
        bool tls;
        tw::EnvLookup env;
        std::variant<Json, std::string> expected;
    };
    const std::vector<Case> cases = {
        {Json::object(), 8788, false, no_env, defaults},
        {{{"relay", {{"port", "9000"}}}}, 8788, false, no_env, defaults},
        {{{"relay", {{"port", 9000.5}, {"minPort", -1}, {"maxMbps", true}}}}, 8788, false, no_env, defaults},
        {{{"relay", {{"port", 1024}, {"minPort", 70000}, {"maxMbps", 0}, {"bind", "::"}, {"publicIP", "x"}}}}, 8788,
         false, no_env,
         with({{"port", 1024}, {"minPort", 70000}, {"maxMbps", 0}, {"bind", "::"}, {"publicIP", "x"}})},
        {{{"relay", {{"port", 65533}}}}, 8788, false, no_env, with({{"port", 65533}})},
        {{{"relay", {{"port", 1023}}}}, 8788, false, no_env, std::string("Choose a relay port between 1024 and 65533")},
        {{{"relay", {{"port", 65534}}}}, 8788, false, no_env, std::string("Choose a relay port between 1024 and 65533")},
        {Json::object(), 65535, false, no_env, std::string("Choose a relay port between 1024 and 65533")},
        {{{"issuer", "http://127.0.0.1:8787"}}, 8788, false, no_env, with({{"development", true}})},
        {{{"issuer", "http://127.0.0.1"}}, 8788, false, no_env, defaults},
        {{{"issuer", "https://127.0.0.1:8787"}}, 8788, false, no_env, defaults},
        {{{"sfu", {{"enabled", false}}}}, 8788, false, no_env, with({{"sfu", false}})},
        {{{"sfu", {{"enabled", "no"}}}}, 8788, false, no_env, defaults},
        // The host name goes out only beside the server's TLS pair; the
        // configured one wins over the environment's.
        {Json::object(), 8788, true, host_env,
         with({{"certificate", "/etc/tw/cert.pem"}, {"privateKey", "/etc/tw/key.pem"}, {"hostname", "env.example"}})},
        {{{"relay", {{"hostname", "relay.example"}}}}, 8788, true, host_env,
         with({{"certificate", "/etc/tw/cert.pem"}, {"privateKey", "/etc/tw/key.pem"}, {"hostname", "relay.example"}})},
        {{{"relay", {{"hostname", ""}}}}, 8788, true, host_env,
         with({{"certificate", "/etc/tw/cert.pem"}, {"privateKey", "/etc/tw/key.pem"}, {"hostname", ""}})},
        {{{"relay", {{"hostname", std::string(253, 'a')}}}}, 8788, false, host_env, defaults},
        {{{"relay", {{"hostname", std::string(254, 'a')}}}}, 8788, false, no_env, std::string("Invalid relay hostname")},
        {{{"relay", {{"hostname", "relay_1.example"}}}}, 8788, false, no_env, std::string("Invalid relay hostname")},
        {Json::object(), 8788, false, [](const std::string&) { return std::optional<std::string>("bad host"); },
         std::string("Invalid relay hostname")},
    };
    for (const Case& c : cases) {
        const auto got = tw::relay_startup_config(c.config, c.listen_port, secret,
                                                  c.tls ? std::optional(pair) : std::nullopt, c.env);
        if (const Json* line = std::get_if<Json>(&c.expected)) {
            ASSERT_TRUE(got.has_value()) << c.config.dump() << ": " << got.error().message;
            EXPECT_EQ(tw::json_compact(*got), tw::json_compact(*line)) << c.config.dump();
        } else {
            ASSERT_FALSE(got.has_value()) << c.config.dump();
            EXPECT_EQ(got.error().message, std::get<std::string>(c.expected)) << c.config.dump();
        }
    }
}

}  // namespace
