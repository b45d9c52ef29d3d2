// Issuing one voice session's ICE servers: the TURN credentials made from a
// shared secret, checked against an independent HMAC (Python's), and the
// TURN key service's exchange against a canned service over real TLS.

#include "voice/ice.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "e2e/canned_host.hpp"
#include "support/process.hpp"

namespace {

using tw::Json;

constexpr std::int64_t kNowMs = 1'765'000'000'123;
constexpr std::int64_t kNowSeconds = 1'765'000'000;

// Python's reading of the credential scheme: tag from HMAC-SHA256 of the
// message, password from HMAC-SHA1 of the user name, both keyed with the
// secret. Message bytes go in as hexadecimal so zero bytes survive.
tw::TurnCredential python_credential(const std::string& secret, const std::string& message, std::int64_t expiry) {
    const std::string script =
        "import hmac,hashlib,base64,sys\n"
        "s=sys.argv[1].encode(); m=bytes.fromhex(sys.argv[2])\n"
        "u=sys.argv[3]+':'+hmac.new(s,m,hashlib.sha256).hexdigest()[:32]\n"
        "print(u); print(base64.b64encode(hmac.new(s,u.encode(),hashlib.sha1).digest()).decode())\n";
    auto run = twtest::run_process({"/usr/bin/python3", "-c", script, secret, tw::hex_encode(message), std::to_string(expiry)});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto cut = run.out.find('\n');
    return {run.out.substr(0, cut), run.out.substr(cut + 1, run.out.size() - cut - 2)};
}

std::shared_ptr<tw::RelayHandle> relay(bool available) {
    auto handle = std::make_shared<tw::RelayHandle>();
    handle->urls = {"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"};
    handle->secret = std::string(64, 'a');
    handle->available = available;
    return handle;
}

TEST(IceIssue, LocalRelayCredentialsAndExpiry) {
    tw::IceProvider provider;
    provider.local_relay = relay(false);
    EXPECT_FALSE(tw::issue_local_ice_servers(provider, "tw_user", "s1", kNowMs));

    provider.local_relay->available = true;
    auto issued = tw::issue_local_ice_servers(provider, "tw_user", "s1", kNowMs);
    ASSERT_TRUE(issued) << issued.error().message;
    const std::int64_t expiry = kNowSeconds + 43'200;
    EXPECT_EQ(issued->expires_at_ms, expiry * 1000);
    const auto expected = python_credential(std::string(64, 'a'), "tw_user", expiry);
    EXPECT_EQ(Json(issued->servers),
              Json::array({{{"urls", provider.local_relay->urls},
                            {"username", expected.username},
                            {"credential", expected.credential}}}));
    EXPECT_EQ(expected.credential.size(), 28u);

    // The tag depends on the user alone; the name changes with the second.
    auto other_session = tw::issue_local_ice_servers(provider, "tw_user", "s2", kNowMs + 5'000);
    const std::string name = other_session->servers[0]["username"];
    EXPECT_EQ(name, std::to_string(expiry + 5) + expected.username.substr(expected.username.find(':')));
    auto other_user = tw::issue_local_ice_servers(provider, "tw_other", "s1", kNowMs);
    EXPECT_NE(other_user->servers[0]["username"], expected.username);
}

TEST(IceIssue, ExternalTurnAfterTheStaticServers) {
    const std::string secret(40, 'q');
    const Json urls = {"turn:turn.example:3478", "turns:turn.example:5349"};
    struct Case {
        Json ttl;
        std::int64_t lifetime;
    };
    for (const auto& c : std::vector<Case>{{600, 600}, {86400, 86400}, {nullptr, 43200}, {-5, 43200}, {600.5, 43200}}) {
        tw::IceProvider provider;
        provider.static_servers = {Json{{"urls", {"stun:stun.example"}}, {"x", 1}}};
        Json turn = {{"urls", urls}, {"extra", true}};
        if (!c.ttl.is_null()) turn["credentialTtlSeconds"] = c.ttl;
        provider.turn = tw::TurnSettings{turn, secret};
        auto issued = tw::issue_local_ice_servers(provider, "tw_user", "session-1", kNowMs);
        ASSERT_TRUE(issued);
        EXPECT_FALSE(issued->expires_at_ms);
        const auto expected =
            python_credential(secret, std::string("tessellwind-turn\0tw_user\0session-1", 34), kNowSeconds + c.lifetime);
        EXPECT_EQ(Json(issued->servers),
                  Json::array({provider.static_servers[0],
                               {{"urls", urls}, {"username", expected.username}, {"credential", expected.credential}}}))
            << c.ttl;
    }
    // Two sessions of one user get different tags.
    tw::IceProvider provider;
    provider.turn = tw::TurnSettings{{{"urls", urls}}, secret};
    auto a = tw::issue_local_ice_servers(provider, "tw_user", "a", kNowMs);
    auto b = tw::issue_local_ice_servers(provider, "tw_user", "b", kNowMs);
    EXPECT_NE(a->servers[0]["username"], b->servers[0]["username"]);

    // Static servers only, and nothing at all.
    tw::IceProvider listed;
    listed.static_servers = {Json{{"urls", {"stun:stun.example"}}}};
    EXPECT_EQ(Json(tw::issue_local_ice_servers(listed, "u", "s", kNowMs)->servers), Json(listed.static_servers));
    EXPECT_TRUE(tw::issue_local_ice_servers(tw::IceProvider{}, "u", "s", kNowMs)->servers.empty());
}

const std::string kToken = std::string(40, 'T');
const std::string kStun = "stun:stun.cloudflare.com:3478";
const std::vector<std::string> kTurnUrls = {
    "turn:turn.cloudflare.com:3478?transport=udp",  "turn:turn.cloudflare.com:443?transport=udp",
    "turn:turn.cloudflare.com:3478?transport=tcp",  "turn:turn.cloudflare.com:80?transport=tcp",
    "turns:turn.cloudflare.com:5349?transport=tcp", "turns:turn.cloudflare.com:443?transport=tcp"};

tw::IceProvider cloudflare(const std::string& transport, std::vector<Json> static_servers = {}) {
    tw::IceProvider provider;
    provider.static_servers = std::move(static_servers);
    provider.cloudflare_turn = tw::CloudflareTurnSettings{"key-1", kToken, 900, transport, ""};
    return provider;
}

Json all_urls() {
    Json urls = Json::array({kStun});
    for (const auto& u : kTurnUrls) urls.push_back(u);
    return urls;
}

TEST(IceIssue, TurnKeyRepliesAreFilteredAndChecked) {
    const Json credentials = {{"username", "u"}, {"credential", "c"}};
    auto server = [&](Json urls) {
        Json s = credentials;
        s["urls"] = std::move(urls);
        return s;
    };
    struct Good {
        std::string transport;
        Json urls;
    };
    for (const auto& c : std::vector<Good>{
             {"udp", {kStun, kTurnUrls[0], kTurnUrls[1]}},
             {"tcp", {kStun, kTurnUrls[2], kTurnUrls[3]}},
             {"tls", {kStun, kTurnUrls[4], kTurnUrls[5]}},
             {"all", all_urls()},
         }) {
        // Unknown ports and hosts go, and a server left without URLs.
        Json reply_urls = all_urls();
        reply_urls[3] = "turn:turn.cloudflare.com:3479?transport=udp";
        const Json reply = {{"iceServers",
                             {server(reply_urls), server({"turn:elsewhere.example:3478?transport=udp"}), server(all_urls())}},
                            {"extra", 1}};
        Json first = Json::array();
        for (const Json& url : c.urls)
            if (url != all_urls()[3]) first.push_back(url);
        auto issued = tw::ice_servers_from_turn_keys(cloudflare(c.transport), reply.dump(), 42);
        ASSERT_TRUE(issued) << c.transport << issued.error().message;
        EXPECT_EQ(Json(issued->servers), Json::array({server(first), server(c.urls)})) << c.transport;
        EXPECT_EQ(issued->expires_at_ms, 42);
    }
    struct Bad {
        std::string name;
        std::string body;
        std::vector<Json> static_servers;
    };
    const std::vector<Bad> bad = {
        {"only stun", Json{{"iceServers", {server({kStun})}}}.dump(), {}},
        {"empty credential", Json{{"iceServers", {{{"urls", all_urls()}, {"username", "u"}, {"credential", ""}}}}}.dump(), {}},
        {"no username", Json{{"iceServers", {{{"urls", all_urls()}, {"credential", "c"}}}}}.dump(), {}},
        {"token echoed", Json{{"iceServers", {server(all_urls())}}, {"note", "x" + kToken + "y"}}.dump(), {}},
        {"not json", "{\"iceServers\":", {}},
        {"no list", Json{{"servers", Json::array()}}.dump(), {}},
        {"a list", Json::array().dump(), {}},
        {"invalid server", Json{{"iceServers", {{{"urls", "stun:x.example"}}}}}.dump(), {}},
        {"nine in all",
         Json{{"iceServers", {server(all_urls()), server(all_urls()), server(all_urls())}}}.dump(),
         std::vector<Json>(6, Json{{"urls", {"stun:s.example:3478"}}})},
    };
    for (const auto& c : bad) {
        auto issued = tw::ice_servers_from_turn_keys(cloudflare("all", c.static_servers), c.body, 42);
        EXPECT_FALSE(issued) << c.name;
    }
    // With six static STUN servers and one kept reply server: seven in all.
    auto seven = tw::ice_servers_from_turn_keys(
        cloudflare("all", std::vector<Json>(6, Json{{"urls", {"stun:s.example:3478"}}})),
        Json{{"iceServers", {server(all_urls())}}}.dump(), 42);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->servers.size(), 7u);
}

// The exchange itself, against a canned service over TLS trusted through a
// test authority.
TEST(IceIssue, TurnKeyServiceExchange) {
    twtest::TempDir dir;
    twtest::write_test_ca(dir.path());
    const auto routes = dir.path() / "routes.json";
    const std::string path = "/v1/turn/keys/key-1/credentials/generate-ice-servers";
    const auto serve = [&](int status, const std::string& body) {
        std::ofstream(routes) << Json{{path, {{"status", status}, {"body_b64", tw::base64_encode(body)}}}}.dump();
    };
    const std::string good = Json{{"iceServers", {{{"urls", all_urls()}, {"username", "u"}, {"credential", "c"}}}}}.dump();
    serve(201, good);
    std::unique_ptr<twtest::ChildProcess> host;
    const std::string base = twtest::start_canned_host(dir.path(), routes, host);
    ASSERT_FALSE(base.empty());
    const auto env = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return (dir.path() / "ca.pem").string();
        return std::nullopt;
    };
    auto provider = cloudflare("all");
    provider.cloudflare_turn->api_base = base;

    auto body = tw::request_turn_keys(*provider.cloudflare_turn, env);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, good);
    auto seen = host->wait_for_stdout("request ", std::chrono::seconds(5));
    ASSERT_TRUE(seen);
    const Json request = Json::parse(seen->substr(seen->find('{')));
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], path);
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + kToken);
    EXPECT_EQ(request["headers"]["content-type"], "application/json");
    EXPECT_EQ(Json::parse(request["body"].get<std::string>()), Json({{"ttl", 900}}));

    serve(200, good);
    EXPECT_FALSE(tw::request_turn_keys(*provider.cloudflare_turn, env));
    serve(201, std::string(16'385, ' '));
    EXPECT_FALSE(tw::request_turn_keys(*provider.cloudflare_turn, env));
    serve(201, good + std::string(16'384 - good.size(), ' '));
    EXPECT_TRUE(tw::request_turn_keys(*provider.cloudflare_turn, env));
    // An authority the server does not trust.
    EXPECT_FALSE(tw::request_turn_keys(*provider.cloudflare_turn, [](const std::string&) { return std::nullopt; }));
}

}  // namespace
