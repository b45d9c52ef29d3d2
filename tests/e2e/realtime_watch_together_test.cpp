// Members in a call watch videos together over "/socket", each on a
// python3-websockets connection (tests/e2e/peers/watch_party.py): they join
// the party, queue videos in canonical form, the host plays and hands over,
// a member who leaves the call and a host whose connection ends drop out,
// the sweep pauses playback nobody reports on, and the party ends. A second
// party queues a table of addresses (tests/e2e/peers/video_addresses.py).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "community/domain.hpp"
#include "realtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
namespace dev = tw::dev_issuer;

const std::string kCall = "5d0c1a2b-0000-4000-8000-0000000000d1";

// A community with one call room that `count` members may join, its server
// running; `script` gets "url", "room" and "members" for a peer script.
struct Call {
    twtest::RealtimeCommunity community;
    std::vector<dev::SigningKeyPair> keys;
    std::optional<twtest::Server> server;
    Json script;

    explicit Call(int count) {
        community.config["iceServers"] = Json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
        community.rewrite();
        for (int i = 0; i < count; ++i) keys.push_back(dev::new_signing_key_pair());
        community.seed([&](Json& state) {
            state["ownerId"] = dev::key_id(keys[0]);
            state["setupHash"] = nullptr;
            state["roles"] = Json::array(
                {{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "connect"}}}});
            state["rooms"] = Json::array({{{"id", kCall}, {"name", "call"}, {"type", "call"}}});
            state["members"] = Json::array();
            for (const auto& key : keys) state["members"].push_back({{"id", dev::key_id(key)}, {"roleIds", Json::array()}});
        });
        server.emplace(community);
        Json members = Json::array();
        int n = 0;
        for (const auto& key : keys) {
            members.push_back({{"id", dev::key_id(key)},
                               {"protocols", community.protocols(key)},
                               {"session", "5e551000-0000-4000-8000-0000000000e" + std::to_string(++n)}});
        }
        script = {{"room", kCall}, {"members", members}};
    }

    bool start() {
        if (!server->start()) return false;
        script["url"] = twtest::socket_url(*server);
        return true;
    }

    twtest::ProcessResult run(const std::string& peer) const {
        return twtest::run_process(
            {"/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/" + peer, script.dump()}, {}, {}, 120s);
    }
};

TEST(RealtimeWatchTogether, MembersInACallWatchTogether) {
    Call call(3);
    ASSERT_TRUE(call.start()) << call.server->process().err();
    const auto result = call.run("watch_party.py");
    EXPECT_EQ(result.status, 0) << result.err << "\n" << result.out;
    std::vector<std::string> passed;
    for (const Json& event : twtest::events_of(result.out))
        if (event["event"] == "passed") passed.push_back(event["step"].get<std::string>());
    EXPECT_EQ(passed, (std::vector<std::string>{"in the call", "joined", "queued", "playing", "handed over", "voice leave",
                                                 "host connection closed", "stalled", "ended"}));
}

// Video addresses are read by the WHATWG URL rules, as the members' apps
// read them, and queued in the form those rules write them out.
TEST(RealtimeWatchTogether, VideoAddressesAreReadAndWrittenByTheUrlRules) {
    const std::string site = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    const std::string https = "Use an HTTPS video link without credentials or a custom port";
    const std::string public_host = "Use a public video host";
    const std::string site_link = "Use a YouTube video link";
    const std::string too_long = "Video link is too long";
    // A path of `spaces` spaces and filler to `bytes` bytes in all.
    const auto spaced = [](std::size_t bytes, std::size_t spaces) {
        std::string url = "https://cdn.example.com/" + std::string(spaces, ' ');
        return url + std::string(bytes - url.size() - 4, 'a') + ".mp4";
    };
    const std::string label_64(64, 'a');
    struct Case {
        Json url;  // null: no "url" key at all
        std::string expected;  // the queued address, or the refusal
        std::string kind;      // empty: refused
    };
    const std::vector<Case> cases = {
        // Spaces and controls the rules strip, tabs and line breaks they remove.
        {"  https://youtu.be/dQw4w9WgXcQ  ", site, "youtube"},
        {"\thttps://youtu.be/dQw4w9WgXcQ", site, "youtube"},
        {"https://you\ttu.be/dQw4\nw9WgXcQ", site, "youtube"},
        // What the rules percent-encode is queued encoded, and judged by its
        // grown length.
        {"https://cdn.example.com/a b.mp4", "https://cdn.example.com/a%20b.mp4", "direct"},
        {"https://cdn.example.com/v.mp4?a b", "https://cdn.example.com/v.mp4?a%20b", "direct"},
        {"https://cdn.example.com/v.mp4?x=<>", "https://cdn.example.com/v.mp4?x=%3C%3E", "direct"},
        {"https://cdn.example.com/{x}\"y.mp4", "https://cdn.example.com/%7Bx%7D%22y.mp4", "direct"},
        {spaced(2040, 10), too_long, ""},
        {spaced(2040, 4), "https://cdn.example.com/%20%20%20%20" + std::string(2008, 'a') + ".mp4", "direct"},
        // Slashes the rules forgive, and an empty "@".
        {"https:\\\\cdn.example.com\\v.mp4", "https://cdn.example.com/v.mp4", "direct"},
        {"https:cdn.example.com/v.mp4", "https://cdn.example.com/v.mp4", "direct"},
        {"https://@cdn.example.com/v.mp4", "https://cdn.example.com/v.mp4", "direct"},
        // Other schemes are URLs too, just not HTTPS ones.
        {"data:text/html,<script>alert(1)</script>.mp4", https, ""},
        {"javascript:alert(1)//.mp4", https, ""},
        // The parser's own descriptions.
        {"https://:443/v.mp4", "empty host", ""},
        {"https://cdn.example.com:99999/v.mp4", "invalid port number", ""},
        {"https://cdn.example.com:8a/v.mp4", "invalid port number", ""},
        {"https://0x100000000/v.mp4", "invalid IPv4 address", ""},
        {"https://256.0.0.1/v.mp4", "invalid IPv4 address", ""},
        {"https://[::1/v.mp4", "invalid IPv6 address", ""},
        {"https://xn--a/v.mp4", "invalid international domain name", ""},
        {"https://xn--a.xn--zca/v.mp4", "invalid international domain name", ""},
        {"https://xn--zn7c.com/v.mp4", "invalid international domain name", ""},
        {"https://cdn.exa%23mple.com/v.mp4", "invalid domain character", ""},
        {"", "relative URL without a base", ""},
        {nullptr, "relative URL without a base", ""},
        {"//cdn.example.com/v.mp4", "relative URL without a base", ""},
        // Names the rules accept: hyphens, empty labels and long labels.
        {"https://-x.\xC3\x9F/v.mp4", "https://-x.xn--zca/v.mp4", "direct"},
        {"https://x..\xC3\x9F/v.mp4", "https://x..xn--zca/v.mp4", "direct"},
        {"https://" + label_64 + ".\xC3\x9F/v.mp4", "https://" + label_64 + ".xn--zca/v.mp4", "direct"},
        {"https://B\xC3\xBC" "cher.example/v.mp4", "https://xn--bcher-kva.example/v.mp4", "direct"},
        // The site's videos, in every form, become one canonical address.
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42&list=x#t", site, "youtube"},
        {"https://youtube.com/embed/dQw4w9WgXcQ", site, "youtube"},
        {"https://m.youtube.com/shorts/dQw4w9WgXcQ", site, "youtube"},
        {"https://www.youtube.com/live/dQw4w9WgXcQ", site, "youtube"},
        {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", site, "youtube"},
        {"https://WWW.YOUTUBE.COM./watch?v=dQw4w9WgXcQ", site, "youtube"},
        {"https://www.youtube.com:443/watch?v=dQw4w9WgXcQ", site, "youtube"},
        {"https://www.youtube.com/watch/?v=dQw4w9WgXcQ", site_link, ""},
        {"https://www.youtube.com/embed/dQw4w9WgXcQ/extra", site_link, ""},
        {"https://www.youtube.com/watch?v=dQw4w9WgXc", site_link, ""},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", site_link, ""},
        {"https://www.youtube.com/watch?v=dQw4w9.gXcQ", site_link, ""},
        // Scheme, credentials and ports.
        {"http://www.youtube.com/watch?v=dQw4w9WgXcQ", https, ""},
        {"https://user@www.youtube.com/watch?v=dQw4w9WgXcQ", https, ""},
        {"https://:secret@www.youtube.com/watch?v=dQw4w9WgXcQ", https, ""},
        {"https://www.youtube.com:8443/watch?v=dQw4w9WgXcQ", https, ""},
        // Hosts that are not public, however they are written.
        {"https://127.0.0.1/a.mp4", public_host, ""},
        {"https://0x7f.1/a.mp4", public_host, ""},
        {"https://[::1]/a.mp4", public_host, ""},
        {"https://nas.local/a.mp4", public_host, ""},
        {"https://svc.internal/a.mp4", public_host, ""},
        {"https://a.test/a.mp4", public_host, ""},
        {"https://a.invalid/a.mp4", public_host, ""},
        {"https://video.localhost/a.mp4", public_host, ""},
        {"https://intranet/a.mp4", public_host, ""},
        // Direct files keep their query and lose their fragment.
        {"https://cdn.example.com/path/Clip.MP4?sig=abc#t=5", "https://cdn.example.com/path/Clip.MP4?sig=abc", "direct"},
        {"https://cdn.example.com/a.mkv", "Use a YouTube video or a direct MP4/WebM video link", ""},
        {spaced(2049, 0), too_long, ""},
    };
    Call call(4);
    Json listed = Json::array();
    for (const Case& c : cases) listed.push_back(c.url.is_null() ? Json::object() : Json{{"url", c.url}});
    call.script["cases"] = listed;
    ASSERT_TRUE(call.start()) << call.server->process().err();
    const auto result = call.run("video_addresses.py");
    ASSERT_EQ(result.status, 0) << result.err << "\n" << result.out;

    std::map<std::size_t, std::string> replies;
    std::map<std::string, Json> queued;
    for (const Json& event : twtest::events_of(result.out)) {
        if (event["event"] == "case") replies[event["index"].get<std::size_t>()] = event["reply"].get<std::string>();
        if (event["event"] == "queue")
            for (const Json& item : event["items"]) queued[item["title"].get<std::string>()] = item;
    }
    ASSERT_EQ(replies.size(), cases.size()) << result.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(tw::json_compact(c.url).substr(0, 120));
        const auto item = queued.find(std::to_string(i));
        if (c.kind.empty()) {
            EXPECT_EQ(replies[i], c.expected);
            EXPECT_EQ(item, queued.end());
            continue;
        }
        EXPECT_EQ(replies[i], "success");
        ASSERT_NE(item, queued.end());
        EXPECT_EQ(item->second["url"], c.expected);
        EXPECT_EQ(item->second["kind"], c.kind);
    }
}

}  // namespace
