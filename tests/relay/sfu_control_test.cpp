// The SFU's control requests against the real SFU on loopback: replies in
// order with the messages of each check, the answer's shape, renegotiation,
// seats, capacity, the setup timer and the media ports it registers.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "base/json.hpp"
#include "relay/control.hpp"
#include "relay/limits.hpp"
#include "relay/offers.hpp"
#include "relay/sfu.hpp"
#include "relay/sfu_harness.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using tw::relay::Sfu;

using twtest::Harness;
using twtest::uuid;

// Most tests start an SFU of their own through Harness, send it requests as JSON and check the
// replies, so seats, sessions and ports never carry over from one test to the next. Within a test
// the order of requests matters, because later ones rely on the seats and sessions that earlier
// ones took or gave up. A successful join yields an SDP answer, whose candidate line gives the
// media port to look up in the harness's allocator. A refusal yields an error text, read as an
// empty string when the reply has none.
std::string error_of(const Json& reply) { return reply.value("error", std::string()); }

// Matches only a loopback candidate, as the harness's SFU gives. Without a match it records a
// failure and returns 0, so the caller goes on and its own port checks fail too.
std::uint16_t answer_port(const std::string& sdp) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(sdp, m, std::regex("a=candidate:1 1 udp 2130706431 127\\.0\\.0\\.1 (\\d+) typ host")));
    return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
}

TEST(SfuControl, JoinAnswersWithSixtyFiveSections) {
    Harness h;
    // Payload type 109 is asked for so that the answer must take its number from the offer; the
    // bitrate of 128 has to come back as maxaveragebitrate=128000.
    const auto reply = h.join(1, 100, 200, 5, twtest::make_offer_with([](auto& s) { s.opus = 109; }),
                              {{"audioMode", "music"}, {"audioBitrate", 128}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["id"], "j1");
    const std::string sdp = reply["sdp"];
    std::size_t sections = 0;
    // The leading line break ties each match to the start of a line. The count of 65 is one
    // section for the peer's own audio plus one for each of the 64 slots.
    for (std::size_t at = sdp.find("\r\nm=audio 9 UDP/TLS/RTP/SAVPF 109\r\n"); at != std::string::npos;
         at = sdp.find("\r\nm=audio 9 UDP/TLS/RTP/SAVPF 109\r\n", at + 1)) {
        ++sections;
    }
    EXPECT_EQ(sections, 65u);
    EXPECT_NE(sdp.find("a=ice-lite\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=group:BUNDLE 0 1 2 "), std::string::npos);
    EXPECT_NE(sdp.find("a=setup:passive\r\n"), std::string::npos);
    EXPECT_EQ(sdp.find("a=setup:active"), std::string::npos);
    EXPECT_TRUE(std::regex_search(sdp, std::regex("a=fingerprint:sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}\r\n")));
    EXPECT_NE(sdp.find("a=fmtp:109 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;usedtx=0;maxaveragebitrate=128000"),
              std::string::npos);
    EXPECT_NE(sdp.find("a=mid:0\r\na=rtcp-mux\r\n"), std::string::npos);
    // One receiving section, then a sending one per slot with its track.
    EXPECT_NE(sdp.find("a=recvonly"), std::string::npos);
    // First and last match being the same place means there is exactly one; the check before it
    // rules out that both are npos.
    EXPECT_EQ(sdp.find("a=recvonly"), sdp.rfind("a=recvonly"));
    // The first slot, one between and the last. Slot n sits at mid n + 1 because mid 0 receives,
    // so slot 63 is mid 64. In the pattern, group 1 is the repeated line and group 2 the ssrc
    // number, so \2 demands the same ssrc on both lines.
    for (int slot : {0, 5, 63}) {
        EXPECT_TRUE(std::regex_search(sdp, std::regex("a=mid:" + std::to_string(slot + 1) +
                                                      "\r\n(.*\r\n){3}a=sendonly\r\na=msid:tessellwind-sfu slot-" +
                                                      std::to_string(slot) + "\r\na=ssrc:(\\d+) cname:tessellwind-sfu\r\n"
                                                      "a=ssrc:\\2 msid:tessellwind-sfu slot-" + std::to_string(slot) + "\r\n")))
            << slot;
    }
    const auto port = answer_port(sdp);
    EXPECT_GE(port, 41000);
    EXPECT_LE(port, 41999);
    // The media port may be reached through the relay's TURN allocations.
    EXPECT_TRUE(h.allocator.owns(port));
    // Comparing the whole object also shows that the reply holds nothing but id and ok. The port
    // must be unregistered by the time this reply is back.
    EXPECT_EQ(h.send({{"id", "l"}, {"op", "leave"}, {"peer", uuid(1)}, {"session", uuid(200)}}),
              (Json{{"id", "l"}, {"ok", true}}));
    EXPECT_FALSE(h.allocator.owns(port));
}

TEST(SfuControl, OutsideDevelopmentTheCandidateIsThePublicAddress) {
    // Declared before the SFU that is given them, so they are destroyed after it.
    tw::relay::Allocator allocator;
    tw::relay::TokenBucket total{125'000'000, tw::relay::kTotalBurst};
    // Bound to loopback but with another public address, so the two can be told apart in the
    // answer: 0xcb007209 is 203.0.114.9.
    auto sfu = Sfu::start({.public_ip = 0xcb007209, .bind = twtest::kLoopback, .min_port = 43000, .max_port = 43999},
                          allocator, total);
    ASSERT_TRUE(sfu);
    tw::relay::JoinRequest join{uuid(1), uuid(2), uuid(3), 0, twtest::make_offer(), std::nullopt, std::nullopt};
    const auto answer = (*sfu)->join(join);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(std::regex_search(*answer, std::regex("a=candidate:1 1 udp 2130706431 203\\.0\\.114\\.9 43\\d\\d\\d typ host")));
}

TEST(SfuControl, RequestChecksGiveTheirMessages) {
    Harness h;
    struct Case {
        Json request;
        std::string error;
    };
    const std::string offer = twtest::make_offer();
    const auto join = [&](std::string peer, std::int64_t slot, std::string sdp) {
        return Json{{"id", "x"}, {"op", "join"}, {"peer", peer}, {"room", uuid(1)}, {"session", uuid(2)},
                    {"slot", slot}, {"sdp", sdp}};
    };
    // The largest unsigned 64-bit value would turn into -1 if cast to a signed one. It can't pass
    // through the lambda's signed slot, so it is put into the finished request.
    Json huge_slot = join(uuid(3), 0, offer);
    huge_slot["slot"] = std::uint64_t{18446744073709551615ull};
    // Each join differs from a valid one in a single respect, so the message can be traced to it.
    // Nobody has joined yet: a well-formed candidate therefore fails on its session, while one
    // without its type fails on its form first.
    const std::vector<Case> cases = {
        {join(uuid(3), 64, offer), "Invalid SFU session"},
        {join(uuid(3), -1, offer), "Invalid SFU session"},
        {huge_slot, "Invalid SFU session"},
        {join(uuid(3).substr(1), 0, offer), "Invalid SFU session"},
        {join(uuid(3), 0, twtest::make_offer_with([](auto& s) { s.sections = 64; })), "Invalid SFU audio slots"},
        {join(uuid(3), 0, twtest::make_offer_with([](auto& s) { s.first_direction = "sendrecv"; })), "Invalid SFU direction"},
        {join(uuid(3), 0, twtest::make_offer_with([](auto& s) { s.last_media = "video"; })), "This room supports voice only"},
        {join(uuid(3), 0, twtest::make_offer_with([](auto& s) { s.setup = "passive"; })), "SFU could not accept the audio offer"},
        {join(uuid(3), 0, "garbage"), "Invalid SFU offer"},
        {join(uuid(3), 0, std::string(200001, 'x')), "SFU offer too large"},
        {{{"id", "c"}, {"op", "candidate"}, {"peer", uuid(3)}, {"session", uuid(2)},
          {"candidate", "candidate:1 1 udp 1 127.0.0.1 50000 typ host"}}, "SFU session changed"},
        {{{"id", "c"}, {"op", "candidate"}, {"peer", uuid(3)}, {"session", uuid(2)},
          {"candidate", "candidate:1 1 udp 1 127.0.0.1 50000"}}, "Invalid SFU candidate"},
        {{{"id", "m"}, {"op", "mute"}}, "Unknown SFU command"},
        {{{"id", "m"}}, "Unknown SFU command"},
    };
    for (const auto& c : cases) {
        const auto reply = h.send(c.request);
        EXPECT_EQ(reply["ok"], false) << c.error;
        // The request is cut to 120 characters because one of them carries an offer of 200,001.
        EXPECT_EQ(error_of(reply), c.error) << c.request.dump().substr(0, 120);
        EXPECT_EQ(reply["id"], c.request.value("id", ""));
    }
    // A candidate the SFU would never use is ignored, even for nobody.
    EXPECT_EQ(h.send({{"id", "c"}, {"op", "candidate"}, {"peer", uuid(3)}, {"session", uuid(2)},
                      {"candidate", "candidate:1 1 tcp 1 127.0.0.1 50000 typ host"}})["ok"],
              true);
    // A failed join leaves nothing behind: the seat is free.
    EXPECT_EQ(h.join(3, 1, 2, 0)["ok"], true);

    // These lines get no reply with ok false but an error from answer_control_line itself: an id
    // of 65 characters, a slot given as text, an array and an unfinished object. They bypass
    // Harness::send, which expects a reply to every line.
    for (const std::string& line : {std::string(R"({"id":")") + std::string(65, 'x') + R"(","op":"leave"})",
                                    std::string(R"({"id":"c","op":"join","slot":"3"})"), std::string("[1]"),
                                    std::string("{")}) {
        const auto ended = tw::relay::answer_control_line(line, *h.sfu);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message, "Invalid SFU control command");
    }
}

TEST(SfuControl, RenegotiationSeatsAndLeaving) {
    Harness h;
    const auto first = h.join(1, 100, 200, 3);
    ASSERT_EQ(first["ok"], true) << first.dump();
    // The same peer, session, room and slot: a new answer on the same port.
    const auto again = h.join(1, 100, 200, 3);
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(answer_port(again["sdp"]), answer_port(first["sdp"]));
    EXPECT_NE(again["sdp"], first["sdp"]);
    // Session, room and slot are changed one at a time, since each alone must be enough to refuse
    // the join.
    EXPECT_EQ(error_of(h.join(1, 100, 201, 3)), "SFU session changed");
    EXPECT_EQ(error_of(h.join(1, 101, 200, 3)), "SFU session changed");
    EXPECT_EQ(error_of(h.join(1, 100, 200, 4)), "SFU session changed");

    EXPECT_EQ(error_of(h.join(2, 100, 202, 3)), "SFU seat is occupied");
    // Another room's slot 3 is another seat.
    EXPECT_EQ(h.join(3, 101, 203, 3)["ok"], true);
    // A leave for another session, or for nobody, changes nothing.
    for (const auto& [peer, session] : {std::pair{1, 999}, std::pair{77, 200}}) {
        // Peer 1 with a wrong session, then an unknown peer with a session that exists. Both are
        // answered ok, so only the checks that follow can show that nothing was removed.
        EXPECT_EQ(h.send({{"id", "l"}, {"op", "leave"}, {"peer", uuid(peer)}, {"session", uuid(session)}})["ok"], true);
    }
    EXPECT_EQ(error_of(h.join(2, 100, 202, 3)), "SFU seat is occupied");
    // Accepted only while session 200 lives, so the ignored leaves have not ended it.
    EXPECT_EQ(h.send({{"id", "c"}, {"op", "candidate"}, {"peer", uuid(1)}, {"session", uuid(200)}, {"sdpMid", "0"},
                      {"candidate", "candidate:1 1 udp 1 127.0.0.1 50000 typ host"}})["ok"],
              true);
    EXPECT_EQ(h.send({{"id", "l"}, {"op", "leave"}, {"peer", uuid(1)}, {"session", uuid(200)}})["ok"], true);
    EXPECT_EQ(h.join(2, 100, 202, 3)["ok"], true);
}

TEST(SfuControl, TheHundredTwentyNinthPeerIsRefused) {
    // None of these peers ever connects, so the setup time has to outlast the whole loop or early
    // seats would free themselves.
    Harness h(30s, 42000, 42999);
    for (int i = 0; i < 128; ++i) {
        // Fills rooms 1000 and 1001 with 64 seats each: peer 127 gets room 1001, slot 63.
        const auto reply = h.join(i, 1000 + i / 64, 2000 + i, i % 64);
        ASSERT_EQ(reply["ok"], true) << i << reply.dump();
    }
    // Room 1003 is empty, so only the total of 128 can be the reason for the refusal.
    EXPECT_EQ(error_of(h.join(500, 1003, 2500, 0)), "SFU capacity reached or session already joined");
    h.sfu->leave(uuid(7), uuid(2007));
    EXPECT_EQ(h.join(500, 1003, 2500, 0)["ok"], true);
}

TEST(SfuControl, APeerThatNeverConnectsIsRemovedAfterTheSetupTime) {
    Harness h(300ms);
    // Taken before the join, so the time measured below can't come out shorter than the SFU's own
    // timer.
    const auto joining = std::chrono::steady_clock::now();
    const auto reply = h.join(1, 100, 200, 0);
    ASSERT_EQ(reply["ok"], true);
    const auto port = answer_port(reply["sdp"]);
    EXPECT_TRUE(h.allocator.owns(port));
    // Serves as a probe: it is accepted while the session exists and refused once it is gone.
    // Sending it repeatedly must not count as connecting.
    const Json candidate = {{"id", "c"}, {"op", "candidate"}, {"peer", uuid(1)}, {"session", uuid(200)},
                            {"candidate", "candidate:1 1 udp 1 127.0.0.1 50000 typ host"}};
    EXPECT_EQ(h.send(candidate)["ok"], true);
    ASSERT_TRUE(twtest::eventually([&] { return error_of(h.send(candidate)) == "SFU session changed"; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - joining, 300ms);
    EXPECT_FALSE(h.allocator.owns(port));
    // Its seat is free again.
    EXPECT_EQ(h.join(2, 100, 201, 0)["ok"], true);
}

}  // namespace
