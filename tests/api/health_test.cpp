/*
 * Checks the public description of a community: what it takes from the configuration, the document
 * and the voice relay, and how it counts members online. The first part compares chosen keys for
 * several set-ups. The second adds connections under the server-state lock and looks at the count
 * before, during and after the lock is held, then checks that the HTTP answer carries the same
 * count.
 */
#include "api/health.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::Json;
using twtest::make_context;

TEST(CommunityInfo, ReportsTheCommunityConfigurationAndRelay) {
    struct Case {
        Json config;
        Json document;
        bool relay;
        Json expected;  // the keys checked
    };
    const std::vector<Case> cases = {
        {{{"issuer", "http://127.0.0.1:8787"}, {"region", "eu"}},
         Json::object(),
         false,
         {{"issuer", "http://127.0.0.1:8787"}, {"development", true}, {"region", "eu"},
          {"branding", {{"banner", nullptr}, {"icon", nullptr}}}, {"passwordProtected", false},
          {"voiceRelay", {{"mode", "external"}, {"status", "disabled"}}}}},
        {{{"issuer", "https://accounts.example"}},
         {{"access", {{"passwordHash", "$argon2id$x"}}}, {"branding", {{"icon", "a.webp"}, {"extra", 1}}}},
         true,
         {{"issuer", "https://accounts.example"}, {"development", false}, {"region", nullptr},
          {"branding", {{"icon", "a.webp"}, {"extra", 1}}}, {"passwordProtected", true},
          {"voiceRelay", {{"mode", "automatic"}, {"status", "unavailable"}, {"message", "why"}}}}},
        {{{"issuer", "HTTP://x"}},
         {{"access", {{"passwordHash", ""}}}, {"branding", nullptr}},
         false,
         {{"issuer", "HTTP://x"}, {"development", false}, {"branding", nullptr}, {"passwordProtected", false}}},
        {Json::object(), Json::object(), false, {{"issuer", nullptr}, {"development", false}}},
    };
    for (const auto& c : cases) {
        twtest::TempDir dir;
        auto ice = std::make_shared<tw::IceProvider>();
        if (c.relay) {
            ice->local_relay = std::make_shared<tw::RelayHandle>();
            ice->local_relay->message = "why";
        }
        auto context = make_context(dir.path(), c.config, ice, c.document);
        const Json info = tw::community_info(*context);
        for (auto& [key, value] : c.expected.items()) EXPECT_EQ(info[key], value) << key << " in " << info.dump();
        EXPECT_EQ(info["id"], "c0ffee00-0000-4000-8000-000000000001");
        EXPECT_EQ(info["name"], "Test");
        EXPECT_EQ(info["status"], "ok");
        EXPECT_EQ(info["service"], "Tessellwind community");
        EXPECT_EQ(info["protocol"], 1);
        EXPECT_EQ(info["passwordAccess"], 1);
        EXPECT_EQ(info["onlineCount"], 0u);
        // The total makes a key that was added or dropped show up, though each case names only a
        // few.
        EXPECT_EQ(info.size(), 15u);
    }

    // A member with three connections counts once.
    twtest::TempDir dir;
    auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    {
        auto state = context->server_state.try_lock();
        // Connections 0 to 2 belong to tw_a and 3 to tw_b, so four connections make two members.
        for (std::uint8_t i = 0; i < 4; ++i)
            (*state)->realtime.connections[tw::Id16{i}].identity = Json{{"id", i < 3 ? "tw_a" : "tw_b"}};
    }
    EXPECT_EQ(tw::community_info(*context)["onlineCount"], 2u);
    // Answered while the lock is held: the members online as its last
    // release counted them, and the committed state.
    {
        auto state = context->server_state.try_lock();
        ASSERT_TRUE(state);
        (*state)->realtime.connections[tw::Id16{9}].identity = Json{{"id", "tw_c"}};
        // This thread holds the lock itself, so a call that waited for it would not return. The
        // new connection of tw_c is left out for now.
        const Json info = tw::community_info(*context);
        EXPECT_EQ(info["onlineCount"], 2u);
        EXPECT_EQ(info["name"], "Test");
    }
    // The block's end released the lock, and tw_c is now counted.
    EXPECT_EQ(tw::community_info(*context)["onlineCount"], 3u);
    const tw::HttpResponse response = tw::handle_health(*context);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    EXPECT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(Json::parse(response.body)["onlineCount"], 3u);
}

}  // namespace
