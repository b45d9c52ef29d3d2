// The ICE settings read at start: every refusal with its message, the
// accepted arrangements, and the secret files.

#include "voice/ice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "voice/local_relay.hpp"

namespace {

using tw::Json;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

tw::EnvLookup lookup(Env env) {
    return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

Json stun(int n) { return Json{{"urls", {"stun:stun" + std::to_string(n) + ".example:3478"}}}; }

Json servers(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back(stun(i));
    return list;
}

const std::string kSecret(40, 'k');
const Json kTurn = {{"urls", {"turn:relay.example:3478?transport=udp", "turns:relay.example:5349"}}};

class IceSettings : public ::testing::Test {
protected:
    // Writes `content` to a file of the test's directory and returns its path.
    std::string file(const std::string& name, const std::string& content) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    twtest::TempDir dir;
};

TEST_F(IceSettings, RefusesWithTheMessageOfEachCheck) {
    const std::string token = file("token", std::string(40, 't') + "\n");
    const std::string short_token = file("short", std::string(31, 't') + "\n");
    const std::string big_token = file("big", std::string(4099, 't'));
    const std::string spaced_secret = file("spaced", std::string(20, 's') + " " + std::string(20, 's'));
    const std::string odd_token = file("odd", std::string(40, 't') + "!");
    const std::string bad_utf8 = file("utf8", std::string(40, 't') + "\xff");
    const Env cloudflare_env = {{"TESSELLWIND_CLOUDFLARE_TURN_KEY_ID", "key-1_A"},
                                {"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", token}};
    auto with = [](Env env, const Env& more) {
        for (const auto& [k, v] : more) env[k] = v;
        return env;
    };
    struct Case {
        std::string name;
        Json config;
        Env env;
        std::string error;
    };
    const Json spaced_url = {{{"urls", {"stun: stun.example"}}}};
    const Json nbsp_url = {{{"urls", {"stun:stun\u00a0example"}}}};
    const std::vector<Case> cases = {
        {"null servers", {{"iceServers", nullptr}}, {}, "Invalid static ICE configuration"},
        {"object servers", {{"iceServers", Json::object()}}, {}, "Invalid static ICE configuration"},
        {"nine servers", {{"iceServers", servers(9)}}, {}, "Too many ICE servers"},
        {"url text", {{"iceServers", {{{"urls", "stun:stun.example"}}}}}, {}, "Invalid ICE URLs"},
        {"empty object", {{"iceServers", {Json::object()}}}, {}, "Invalid ICE URLs"},
        {"nine urls", {{"iceServers", {{{"urls", std::vector<std::string>(9, "stun:a.example")}}}}}, {}, "Invalid ICE URLs"},
        {"space in url", {{"iceServers", spaced_url}}, {}, "Invalid ICE URL"},
        {"no-break space in url", {{"iceServers", nbsp_url}}, {}, "Invalid ICE URL"},
        {"http url", {{"iceServers", {{{"urls", {"https://stun.example"}}}}}}, {}, "Invalid ICE URL"},
        {"upper-case scheme", {{"iceServers", {{{"urls", {"STUN:stun.example"}}}}}}, {}, "Invalid ICE URL"},
        {"four-byte url", {{"iceServers", {{{"urls", {"stun"}}}}}}, {}, "Invalid ICE URL"},
        {"long username", {{"iceServers", {{{"urls", {"turn:t.example"}}, {"username", std::string(513, 'u')}}}}}, {},
         "Invalid ICE credentials"},
        {"number credential", {{"iceServers", {{{"urls", {"turn:t.example"}}, {"credential", 5}}}}}, {},
         "Invalid ICE credentials"},
        {"both secret sources", Json::object(),
         {{"TESSELLWIND_TURN_SECRET", kSecret}, {"TESSELLWIND_TURN_SECRET_FILE", token}}, "Choose one TURN secret source"},
        {"cloudflare and turn", {{"cloudflareTurn", Json::object()}, {"turn", kTurn}}, cloudflare_env,
         "Choose one relay provider"},
        {"cloudflare and secret", {{"cloudflareTurn", Json::object()}}, with(cloudflare_env, {{"TESSELLWIND_TURN_SECRET", kSecret}}),
         "Choose one relay provider"},
        {"cloudflare with static turn", {{"cloudflareTurn", nullptr}, {"iceServers", {{{"urls", {"turn:t.example"}}}}}},
         cloudflare_env, "Cloudflare only permits additional static STUN servers"},
        {"cloudflare with seven static", {{"cloudflareTurn", nullptr}, {"iceServers", servers(7)}}, cloudflare_env,
         "Cloudflare only permits additional static STUN servers"},
        {"cloudflare without key id", {{"cloudflareTurn", Json::object()}},
         {{"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", token}}, "Cloudflare TURN key ID missing"},
        {"key id of 129 bytes", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_KEY_ID", std::string(129, 'k')}}), "Invalid Cloudflare key ID"},
        {"key id with a dot", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_KEY_ID", "key.1"}}), "Invalid Cloudflare key ID"},
        {"empty key id", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_KEY_ID", ""}}), "Invalid Cloudflare key ID"},
        {"cloudflare without token", {{"cloudflareTurn", Json::object()}}, {{"TESSELLWIND_CLOUDFLARE_TURN_KEY_ID", "k"}},
         "Cloudflare token file missing"},
        {"short token", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", short_token}}), "Invalid relay secret"},
        {"token file too long", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", big_token}}), "Invalid relay secret file"},
        {"token file is a directory", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", dir.path().string()}}), "Invalid relay secret file"},
        {"token file missing", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", (dir.path() / "none").string()}}),
         "No such file or directory (os error 2)"},
        {"token not UTF-8", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", bad_utf8}}), "stream did not contain valid UTF-8"},
        {"token with a bang", {{"cloudflareTurn", Json::object()}},
         with(cloudflare_env, {{"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", odd_token}}), "Invalid API token"},
        {"lifetime 599", {{"cloudflareTurn", {{"credentialTtlSeconds", 599}}}}, cloudflare_env, "Invalid relay lifetime"},
        {"lifetime 172801", {{"cloudflareTurn", {{"credentialTtlSeconds", 172801}}}}, cloudflare_env, "Invalid relay lifetime"},
        {"transport TLS", {{"cloudflareTurn", {{"transport", "TLS"}}}}, cloudflare_env, "Invalid relay transport"},
        {"cloudflare secrets alone", Json::object(), {{"TESSELLWIND_CLOUDFLARE_TURN_KEY_ID", "k"}},
         "Cloudflare secrets require configuration"},
        {"cloudflare secrets with turn", {{"turn", kTurn}},
         {{"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", token}, {"TESSELLWIND_TURN_SECRET", kSecret}},
         "Cloudflare secrets require configuration"},
        {"secret without turn", Json::object(), {{"TESSELLWIND_TURN_SECRET", kSecret}}, "TURN secret requires configuration"},
        {"empty secret without turn", Json::object(), {{"TESSELLWIND_TURN_SECRET", ""}}, "TURN secret requires configuration"},
        {"turn without secret", {{"turn", kTurn}}, {}, "TURN secret missing"},
        {"secret with a space", {{"turn", kTurn}}, {{"TESSELLWIND_TURN_SECRET", std::string(20, 's') + " " + std::string(20, 's')}},
         "Invalid TURN secret"},
        {"secret of 31 bytes", {{"turn", kTurn}}, {{"TESSELLWIND_TURN_SECRET", std::string(31, 's')}}, "Invalid TURN secret"},
        {"secret of 257 bytes", {{"turn", kTurn}}, {{"TESSELLWIND_TURN_SECRET", std::string(257, 's')}}, "Invalid TURN secret"},
        {"secret file with a space", {{"turn", kTurn}}, {{"TESSELLWIND_TURN_SECRET_FILE", spaced_secret}},
         "Invalid relay secret"},
        {"turn with stun url", {{"turn", {{"urls", {"stun:relay.example"}}}}}, {{"TESSELLWIND_TURN_SECRET", kSecret}},
         "TURN URL required"},
        {"turn with no urls", {{"turn", {{"urls", Json::array()}}}}, {{"TESSELLWIND_TURN_SECRET", kSecret}}, "Invalid ICE URLs"},
        {"turn without urls", {{"turn", Json::object()}}, {{"TESSELLWIND_TURN_SECRET", kSecret}}, "Invalid ICE URLs"},
        {"turn not an object", {{"turn", "turn:relay.example"}}, {{"TESSELLWIND_TURN_SECRET", kSecret}}, "Invalid ICE URLs"},
        {"turn lifetime 86401", {{"turn", {{"urls", kTurn["urls"]}, {"credentialTtlSeconds", 86401}}}},
         {{"TESSELLWIND_TURN_SECRET", kSecret}}, "Invalid TURN settings"},
        {"turn lifetime 599", {{"turn", {{"urls", kTurn["urls"]}, {"credentialTtlSeconds", 599}}}},
         {{"TESSELLWIND_TURN_SECRET", kSecret}}, "Invalid TURN settings"},
        {"turn with eight static", {{"turn", kTurn}, {"iceServers", servers(8)}}, {{"TESSELLWIND_TURN_SECRET", kSecret}},
         "Invalid TURN settings"},
    };
    for (const auto& c : cases) {
        const auto loaded = tw::load_ice_settings(c.config, lookup(c.env));
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().message, c.error) << c.name;
    }
}

TEST_F(IceSettings, AcceptsEachArrangement) {
    const std::string token = std::string(36, 'T') + "+-./=_~0";
    const std::string token_file = file("token", token + "\r\n");
    const std::string secret_file = file("secret", kSecret + "\n");
    const Env cloudflare_env = {{"TESSELLWIND_CLOUDFLARE_TURN_KEY_ID", "key-1_A"},
                                {"TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE", token_file}};

    // Nothing configured: no servers and no relay.
    auto empty = tw::load_ice_settings(Json{{"issuer", "http://127.0.0.1:8787"}}, lookup({}));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->static_servers.empty());
    EXPECT_FALSE(tw::has_turn_relay(*empty));
    EXPECT_FALSE(tw::issues_relay_access(*empty));

    // Static servers pass through whole, unknown keys included.
    Json listed = servers(8);
    listed[0]["credentialType"] = "password";
    listed[1] = Json{{"urls", {"turns:t.example:443"}}, {"username", "u"}, {"credential", std::string(512, 'c')}};
    auto static_only = tw::load_ice_settings(Json{{"iceServers", listed}}, lookup({}));
    ASSERT_TRUE(static_only) << static_only.error().message;
    EXPECT_EQ(Json(static_only->static_servers), listed);
    EXPECT_TRUE(tw::has_turn_relay(*static_only));
    EXPECT_FALSE(tw::issues_relay_access(*static_only));
    EXPECT_EQ(tw::relay_provider_label(*static_only), "server");

    // The key service, with six static STUN servers, its defaults and its
    // limits; a variable that is not UTF-8 counts as not set.
    struct CloudflareCase {
        Json settings;
        std::uint64_t ttl;
        std::string transport;
    };
    for (const auto& c : std::vector<CloudflareCase>{{Json::object(), 86400, "all"},
                                                     {nullptr, 86400, "all"},
                                                     {{{"credentialTtlSeconds", 172800}, {"transport", "tls"}}, 172800, "tls"},
                                                     {{{"credentialTtlSeconds", 600}, {"transport", "udp"}}, 600, "udp"},
                                                     {{{"credentialTtlSeconds", -5}, {"transport", 5}}, 86400, "all"},
                                                     {{{"credentialTtlSeconds", 600.5}}, 86400, "all"},
                                                     {{{"credentialTtlSeconds", "900"}}, 86400, "all"}}) {
        Env env = cloudflare_env;
        env["TESSELLWIND_TURN_SECRET"] = "\xff\xfe";
        auto loaded = tw::load_ice_settings(Json{{"cloudflareTurn", c.settings}, {"iceServers", servers(6)}}, lookup(env));
        ASSERT_TRUE(loaded) << c.settings.dump() << loaded.error().message;
        ASSERT_TRUE(loaded->cloudflare_turn);
        EXPECT_FALSE(loaded->turn);
        EXPECT_EQ(loaded->static_servers.size(), 6u);
        EXPECT_EQ(loaded->cloudflare_turn->key_id, "key-1_A");
        EXPECT_EQ(loaded->cloudflare_turn->api_token, token);
        EXPECT_EQ(loaded->cloudflare_turn->ttl_seconds, c.ttl) << c.settings.dump();
        EXPECT_EQ(loaded->cloudflare_turn->transport, c.transport) << c.settings.dump();
        EXPECT_EQ(loaded->cloudflare_turn->api_base, tw::kDefaultTurnKeyServiceBase);
        EXPECT_TRUE(tw::has_turn_relay(*loaded));
        EXPECT_TRUE(tw::issues_relay_access(*loaded));
        EXPECT_EQ(tw::relay_provider_label(*loaded), "public");
    }
    Env moved = cloudflare_env;
    moved["TESSELLWIND_CLOUDFLARE_TURN_API_URL"] = "https://127.0.0.1:9443";
    auto local_service = tw::load_ice_settings(Json{{"cloudflareTurn", Json::object()}}, lookup(moved));
    ASSERT_TRUE(local_service);
    EXPECT_EQ(local_service->cloudflare_turn->api_base, "https://127.0.0.1:9443");

    // An external TURN server, its secret from the environment or a file.
    Json turn = kTurn;
    turn["credentialTtlSeconds"] = 86400;
    turn["extra"] = true;
    for (const auto& env : std::vector<Env>{{{"TESSELLWIND_TURN_SECRET", kSecret}},
                                            {{"TESSELLWIND_TURN_SECRET_FILE", secret_file}},
                                            {{"TESSELLWIND_TURN_SECRET_FILE", secret_file}, {"TESSELLWIND_TURN_SECRET", "\xff"}}}) {
        auto loaded = tw::load_ice_settings(Json{{"turn", turn}, {"iceServers", servers(7)}}, lookup(env));
        ASSERT_TRUE(loaded) << loaded.error().message;
        ASSERT_TRUE(loaded->turn);
        EXPECT_EQ(loaded->turn->config, turn);
        EXPECT_EQ(loaded->turn->secret, kSecret);
        EXPECT_EQ(loaded->static_servers.size(), 7u);
        EXPECT_TRUE(tw::issues_relay_access(*loaded));
    }
}

TEST_F(IceSettings, SecretFilesLoseOneLineEndingOnly) {
    const std::string body(40, 'x');
    struct Case {
        std::string content;
        std::optional<std::string> secret;
    };
    const std::vector<Case> cases = {
        {body, body},
        {body + "\n", body},
        {body + "\r\n", body},
        {body + "\r", body},
        {body + "\n\n", std::nullopt},
        {body + "\r\n\r\n", std::nullopt},
        {" " + body, std::nullopt},
        {std::string(256, 'x') + "\r\n", std::string(256, 'x')},
        {std::string(257, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = tw::read_secret_file(file("s", c.content), 256);
        if (c.secret) {
            ASSERT_TRUE(read) << c.content << read.error().message;
            EXPECT_EQ(*read, *c.secret);
        } else {
            ASSERT_FALSE(read) << c.content;
            EXPECT_EQ(read.error().message, "Invalid relay secret") << c.content;
        }
    }
    // A link to the file is followed.
    fs::create_symlink(file("target", body), dir.path() / "link");
    EXPECT_EQ(tw::read_secret_file(dir.path() / "link", 256).value_or(""), body);
}

}  // namespace
