// An SFU voice room through the server's "/socket": headless Chromium pages
// join with "largeVoice" and "sfuE2ee", negotiate once each with the
// companion relay's SFU through "voiceSfuOffer", the relayed
// "voiceSfuAnswer" and "voiceSfuCandidate", and hear each other on their
// slot tracks; a third page is heard without the first two renegotiating.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "realtime_support.hpp"

namespace {

using tw::Json;
namespace dev = tw::dev_issuer;

const std::string kRoom = "5d0c1a2b-0000-4000-8000-0000000000b1";
// Matched by position with the key pairs: member i joins with session i, and page i in the
// driver's results belongs to that member.
const std::vector<std::string> kSessions = {"5e551000-0000-4000-8000-0000000000b1", "5e551000-0000-4000-8000-0000000000b2",
                                            "5e551000-0000-4000-8000-0000000000b3"};

// Each page hears exactly the other pages' slots, negotiated once.
void expect_hears_only_others(const Json& pages, const Json& slots, std::size_t count, const std::string& seen) {
    // The slots list holds all three slots even when only two pages are checked, so just its first
    // "count" entries are used. A failed assertion here leaves this helper but not the calling
    // test.
    ASSERT_EQ(pages.size(), count) << seen;
    for (std::size_t i = 0; i < count; ++i) {
        const Json& page = pages[i];
        const int own = slots[i].get<int>();
        EXPECT_EQ(page["transport"], "sfu") << seen;
        // The count covers the page's life so far. In the check with three pages, a value of 1 for
        // the first two proves that the third joined without a new offer from them.
        EXPECT_EQ(page["offers"], 1) << "page " << i << " renegotiated: " << seen;
        EXPECT_EQ(page["answers"], 1) << seen;
        EXPECT_GT(page["candidates"].get<int>(), 0) << seen;
        EXPECT_EQ(page["signaling"], "stable") << seen;
        EXPECT_EQ(page["ended"], Json::array()) << seen;
        EXPECT_EQ(page["errors"], Json::array()) << seen;
        ASSERT_EQ(page["per_slot"].size(), 64u) << seen;
        for (std::size_t s = 0; s < 64; ++s) {
            bool other = false;
            // With slots 0, 1 and 2 and a count of 2, page 0 must hear slot 1 and nothing on 0 or
            // 2. Its own slot is excluded by j != i, so hearing itself counts as an error, as does
            // sound on a slot nobody holds yet.
            for (std::size_t j = 0; j < count; ++j) other = other || (j != i && slots[j].get<std::size_t>() == s);
            if (other)
                EXPECT_GE(page["per_slot"][s].get<int>(), 25) << "page " << i << " slot " << s << ": " << seen;
            else
                EXPECT_EQ(page["per_slot"][s].get<int>(), 0) << "page " << i << " slot " << s << " (own " << own << "): " << seen;
        }
    }
}

TEST(VoiceSfuCall, ChromiumPagesHearEachOtherThroughTheRelaySfu) {
    // Comes before anything is started, so a page port that cannot be had ends the test early.
    ASSERT_TRUE(twtest::take_page_port());
    twtest::RealtimeCommunity community;
    community.config["relay"] = {{"enabled", true}, {"publicIP", "127.0.0.1"}, {"bind", "127.0.0.1"},
                                 {"port", twtest::free_port_pair()}};
    community.rewrite();
    std::vector<decltype(dev::new_signing_key_pair())> keys;
    // One key pair for each session, so each page joins as a member of its own; the first of them
    // also owns the community.
    for (std::size_t i = 0; i < kSessions.size(); ++i) keys.push_back(dev::new_signing_key_pair());
    community.seed([&](Json& state) {
        state["ownerId"] = dev::key_id(keys[0]);
        state["setupHash"] = nullptr;
        state["rooms"] = Json::array({{{"id", kRoom}, {"name", "stage"}, {"type", "call"}, {"userLimit", 20}}});
        state["members"] = Json::array();
        for (const auto& key : keys) state["members"].push_back({{"id", dev::key_id(key)}, {"roleIds", Json::array()}});
    });
    twtest::Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    // A relay that failed to start leaves the server serving without one:
    // say so here rather than through refused joins.
    ASSERT_NE(server.process().out().find("Community voice relay is running."), std::string::npos)
        << server.process().err();

    Json members = Json::array();
    // The same index picks the key and the session, which is what keeps the pages, sessions and
    // slots in step later.
    for (std::size_t i = 0; i < keys.size(); ++i)
        members.push_back({{"protocols", community.protocols(keys[i])}, {"session", kSessions[i]}});
    const Json script = {{"port", server.port()}, {"room", kRoom}, {"members", members}};
    const std::string driver = std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/sfu_call.mjs";
    // The whole script travels as one command-line argument, and the driver prints its findings as
    // one JSON document on standard output. The limit of 150 seconds covers all three browser
    // pages.
    auto run = twtest::run_process({"/usr/bin/node", driver, script.dump()}, {}, {}, std::chrono::seconds(150));
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    const Json seen = Json::parse(run.out);
    // The driver reports a taken port or an error of its own inside the JSON while still exiting
    // with status 0, so both are looked for before the results are read.
    ASSERT_FALSE(seen.contains("skipped")) << "port 5173 is taken: " << seen["skipped"];
    ASSERT_FALSE(seen.contains("error")) << seen.dump();
    ASSERT_EQ(seen["slots"].size(), 3u) << seen.dump();
    // A slot that is null or otherwise not a number would make the conversions in the helper
    // throw; stopping here gives a readable failure instead.
    for (const Json& slot : seen["slots"]) ASSERT_TRUE(slot.is_number_unsigned()) << "a page got no slot: " << seen.dump();

    // Two snapshots of the same call: the first with pages one and two, the second after the third
    // has joined. The slots are the same for both, since a page keeps its slot.
    expect_hears_only_others(seen["two"], seen["slots"], 2, seen.dump());
    expect_hears_only_others(seen["three"], seen["slots"], 3, seen.dump());
}

}  // namespace
