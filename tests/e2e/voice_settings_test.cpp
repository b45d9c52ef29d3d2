// `serve` refuses ICE and TURN settings that fail their checks, with the
// check's message and status 1, and serves with those that pass.

#include <filesystem>
#include <fstream>

#include "serve_support.hpp"

namespace {

using twtest::Community;

TEST(VoiceSettings, ServeRefusesBadSettingsAndServesGoodOnes) {
    Community community;
    const auto token = community.dir.path() / "token";
    // 31 characters and a newline make 32 bytes on disk. The "short token" case expects this to be
    // refused, so the newline does not help the token reach a sufficient length.
    std::ofstream(token) << std::string(31, 't') << "\n";
    const std::string secret(40, 's');
    const nlohmann::json turn = {{"urls", {"turn:relay.example:3478"}}};
    struct Case {
        std::string name;
        nlohmann::json settings;
        twtest::EnvChanges env;
        std::string err;  // empty: serves
    };
    const std::vector<Case> cases = {
        {"null servers", {{"iceServers", nullptr}}, {}, "Error: Invalid static ICE configuration\n"},
        {"both secret sources", nlohmann::json::object(),
         {{"TESSELLWIND_TURN_SECRET", secret}, {"TESSELLWIND_TURN_SECRET_FILE", token.string()}},
         "Error: Choose one TURN secret source\n"},
        {"short token", {{"cloudflareTurn", nlohmann::json::object()}},
         {{"TESSELLWIND_CLOUDFLARE_TURN_KEY_ID", "k"}, {"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", token.string()}},
         "Error: Invalid relay secret\n"},
        {"secret with a space", {{"turn", turn}}, {{"TESSELLWIND_TURN_SECRET", secret + " x"}}, "Error: Invalid TURN secret\n"},
        {"relay forced on", {{"relay", {{"enabled", true}}}, {"turn", nullptr}, {"iceServers", nullptr}}, {}, ""},
        {"external turn", {{"turn", turn}}, {{"TESSELLWIND_TURN_SECRET", secret}}, ""},
    };
    // Kept apart because the loop overwrites the community's configuration; without the copy, one
    // case's settings would leak into the next.
    const auto base = community.config;
    for (const auto& c : cases) {
        auto config = base;
        // The base may carry a "relay" section. Without it, only the case that sets one itself
        // runs with one.
        config.erase("relay");
        // Replaces top-level keys whole, with no merging. A null is stored as a value, which is
        // not the same as leaving the key out: "null servers" depends on that.
        for (const auto& [key, value] : c.settings.items()) config[key] = value;
        community.config = config;
        community.rewrite();
        twtest::ServeOptions options;
        options.env = c.env;
        if (c.err.empty()) {
            twtest::Server server(community, options);
            ASSERT_TRUE(server.start()) << c.name << "\n" << server.process().err();
            EXPECT_EQ(server.interrupt(), 0) << c.name;
            continue;
        }
        // Checks the complete error output and an empty standard output, so an extra warning or a
        // partial start fails the case too.
        const auto run = twtest::run_server({"serve", "--config", community.config_path().string(), "--port", "8799"}, c.env);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

}  // namespace
