// The HTTP API and the socket as a real browser meets them: headless
// Chromium on the allowed development origin http://127.0.0.1:5173 judges
// the preflight, the exposed headers and the subprotocol answer itself.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "realtime_support.hpp"

namespace {

using namespace twtest;
using tw::Json;

// Seeds one member, starts a server on that community and hands its port and the member's ticket
// to a Node script that drives the browser. The script prints what the page saw as JSON, and the
// expectations compare that with exact values, so a field the browser withheld from the page fails
// the test.
TEST(ApiBrowser, ChromiumAcceptsThePreflightTheLimitAndTheSocket) {
    ASSERT_TRUE(take_page_port());
    RealtimeCommunity community;
    const auto member = dev::new_signing_key_pair();
    community.seed([&](Json& state) { state["members"] = Json::array({{{"id", dev::key_id(member)}}}); });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    const Json script = {{"port", server.port()}, {"ticket", community.ticket(member)}};
    const std::string driver = std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/browser_peer.mjs";
    auto run = run_process({"/usr/bin/node", driver, script.dump()}, {}, {}, std::chrono::seconds(90));
    ASSERT_EQ(run.status, 0) << run.err;
    const Json seen = Json::parse(run.out);
    // The exit status is checked first, so a skip counts only when the driver itself ended with 0
    // and reported it; a crashed driver fails the test instead. The skip leaves the test here,
    // before any expectation runs.
    if (seen.contains("skipped")) GTEST_SKIP() << "port 5173 is taken: " << seen["skipped"];

    EXPECT_EQ(seen["origin"], "http://127.0.0.1:5173");
    // The browser only hands the page a status, a header and a body when
    // the preflight and the answer's CORS headers satisfied it.
    EXPECT_EQ(seen["limited"],
              Json({{"status", 429},
                    {"retryAfter", "1"},
                    {"body", R"({"code":"rate_limited","error":"Too many requests from your account. Try again in 1 )"
                             R"(seconds.","retryAfterMs":1000})"}}));
    // A null retryAfter means the admitted answer carried no such value, whereas the limited one
    // gave the string "1", matching 1000 ms in its body.
    EXPECT_EQ(seen["admitted"], Json({{"status", 200}, {"retryAfter", nullptr}, {"body", R"({"ok":true})"}}));
    EXPECT_EQ(seen["socket"], Json({{"protocol", "tessellwind"}, {"first", "snapshot"}}));
    EXPECT_EQ(server.interrupt(), 0);
}

// Uploads a JPEG as the owner with curl, takes the icon reference from the reply and has the
// browser load it, so the upload itself does not go through the browser's checks.
TEST(ApiBrowser, ChromiumLoadsTheCommunityIcon) {
    ASSERT_TRUE(take_page_port());
    RealtimeCommunity community;
    const auto owner = dev::new_signing_key_pair();
    community.seed([&](Json& state) {
        // The same key is owner and member, and its ticket authorizes the upload below.
        state["ownerId"] = dev::key_id(owner);
        state["members"] = Json::array({{{"id", dev::key_id(owner)}}});
    });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string photo = std::string(TW_MEDIA_FIXTURES) + "/photo_600x400.jpg";
    const std::string authorization = std::string("Authorization: Bearer ") + community.ticket(owner);
    auto put = curl({"-s", "-X", "PUT", "-H", authorization, "-H", "Content-Type: image/jpeg", "--data-binary",
                     std::string("@") + photo, server.url("/branding/icon")});
    // Without -f, curl exits with 0 even on an HTTP error status, so this proves only that the
    // exchange completed; the icon check below judges the answer.
    ASSERT_EQ(put.status, 0) << put.err;
    const Json changed = Json::parse(put.out);
    ASSERT_TRUE(changed["branding"]["icon"].is_string()) << put.out;

    // No ticket goes into this script, so the image has to load without one.
    const Json script = {{"port", server.port()}, {"image", changed["branding"]["icon"]}};
    const std::string driver = std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/browser_peer.mjs";
    auto run = run_process({"/usr/bin/node", driver, script.dump()}, {}, {}, std::chrono::seconds(90));
    ASSERT_EQ(run.status, 0) << run.err;
    const Json seen = Json::parse(run.out);
    if (seen.contains("skipped")) GTEST_SKIP() << "port 5173 is taken: " << seen["skipped"];
    // The upload was sent as image/jpeg, so a 256 by 256 WebP shows that the page got a converted
    // picture and not the uploaded bytes.
    EXPECT_EQ(seen["image"]["width"], 256) << seen;
    EXPECT_EQ(seen["image"]["height"], 256);
    EXPECT_EQ(seen["image"]["status"], 200) << seen;
    EXPECT_EQ(seen["image"]["type"], "image/webp");
    EXPECT_GT(seen["image"]["bytes"].get<int>(), 100);
    EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
