// The checks and cleaning of an SFU offer, and the answer built from it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/offers.hpp"
#include "relay/sdp.hpp"

namespace {

using tw::relay::sdp::check_candidate;
using tw::relay::sdp::check_offer;
using twtest::make_offer;
using twtest::make_offer_with;

std::string error_of(const std::string& offer, bool development = false) {
    const auto checked = check_offer(offer, development);
    return checked ? "" : checked.error().message;
}

// Each row changes one field of the default shape, which the first row shows to be accepted, so a
// refusal comes from that change alone.
TEST(SfuOffer, RefusalsCarryTheirMessages) {

    // 64 and 66 sit on either side of the 65 sections an offer must have. The candidate row fails
    // because nothing follows its typ.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {make_offer(), ""},
        {make_offer_with([](auto& s) { s.sections = 64; }), "Invalid SFU audio slots"},
        {make_offer_with([](auto& s) { s.sections = 66; }), "Invalid SFU audio slots"},
        {make_offer_with([](auto& s) { s.last_media = "video"; }), "This room supports voice only"},
        {make_offer_with([](auto& s) { s.first_direction = "sendrecv"; }), "Invalid SFU direction"},
        {make_offer_with([](auto& s) { s.first_direction = "recvonly"; }), "Invalid SFU direction"},
        {make_offer_with([](auto& s) { s.other_direction = "inactive"; }), "Invalid SFU direction"},
        {make_offer_with([](auto& s) { s.other_direction = "sendonly"; }), "Invalid SFU direction"},
        {make_offer_with([](auto& s) { s.first_extra = "a=candidate:1 1 udp 2122260223 198.51.99.7 50000 typ\r\n"; }),
         "Invalid SFU candidate"},
    };
    for (const auto& [offer, error] : cases) EXPECT_EQ(error_of(offer), error) << error;
    // The extra line falls into the last section, which already says recvonly, so that section now
    // has two directions.
    EXPECT_EQ(error_of(make_offer() + "a=sendrecv\r\n"), "Invalid SFU direction");
    // This text is no SDP either, so the size message shows that the length is judged before the
    // content.
    EXPECT_EQ(error_of(std::string(200001, 'v')), "SFU offer too large");
    // In turn: a line without a type, a session that does not begin with v=, a media line that
    // ends after its kind, and a port that is not a number.
    for (const std::string& garbage : {std::string("hello"), std::string("o=- 1 1 IN IP4 0.0.0.0\r\n"),
                                       std::string("v=0\r\nm=audio\r\n"), std::string("v=0\r\nm=audio x RTP 1\r\n")}) {
        EXPECT_EQ(error_of(garbage), "Invalid SFU offer") << garbage;
    }
}

TEST(SfuOffer, UnusableCandidatesAreRemovedAndLinesRebuilt) {
    const std::string kept = "a=candidate:1 1 UDP 2122260223 198.51.99.7 50000 typ srflx raddr 0.0.0.0 rport 0";
    const std::string loopback = "a=candidate:2 1 udp 2122260223 127.0.0.1 50001 typ host";
    // Each line has one thing that rules it out, in order: a private address, TCP, the low port
    // 80, a .local name and a link-local IPv6 address.
    const std::vector<std::string> removed = {
        "a=candidate:3 1 udp 2122260223 10.0.0.5 50000 typ host",
        "a=candidate:4 1 tcp 2122260223 198.51.99.7 50000 typ host tcptype passive",
        "a=candidate:5 1 udp 2122260223 198.51.99.7 80 typ host",
        "a=candidate:6 1 udp 2122260223 2b1c4e5a-1d2e-4c56-9e1a-2f3b4c5d6e7f.local 50000 typ host",
        "a=candidate:7 1 udp 2122260223 fe80::1 50000 typ host",
    };
    // The input mixes CRLF, an empty line and bare LF, so the checks below can tell that the line
    // endings were rebuilt.
    std::string extra = kept + "\r\n" + loopback + "\r\n\r\n";
    for (const auto& line : removed) extra += line + "\n";
    const auto offer = check_offer(make_offer_with([&](auto& s) { s.first_extra = extra; }), false);
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_NE(offer->text.find(kept + "\r\n"), std::string::npos);
    EXPECT_EQ(offer->text.find(loopback), std::string::npos);
    for (const auto& line : removed) EXPECT_EQ(offer->text.find(line), std::string::npos) << line;
    EXPECT_EQ(offer->text.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(offer->text.find("\n\n"), std::string::npos);
    EXPECT_TRUE(offer->text.starts_with("v=0\r\n"));
    EXPECT_EQ(offer->sections.size(), 65u);
    EXPECT_EQ(offer->ice_ufrag, "Qw3r");
    EXPECT_EQ(offer->fingerprint_hash, "sha-256");
    // A SHA-256 digest is 32 bytes: the 32 hex pairs of the offer without their colons.
    EXPECT_EQ(offer->fingerprint.size(), 32u);
    EXPECT_EQ(offer->sections[64].mid, "64");
    EXPECT_EQ(offer->sections[3].opus, 111);

    const auto development = check_offer(make_offer_with([&](auto& s) { s.first_extra = loopback + "\r\n"; }), true);
    ASSERT_TRUE(development);
    EXPECT_NE(development->text.find(loopback + "\r\n"), std::string::npos);
}

TEST(SfuOffer, AnswerabilityNeedsTransportAndOpus) {
    EXPECT_TRUE(tw::relay::sdp::check_answerable(*check_offer(make_offer(), false)));
    for (const auto& text : {twtest::make_offer_with([](auto& s) { s.setup = "passive"; }),
                             twtest::make_offer_with([](auto& s) { s.fingerprint = "sha-256 zz"; })}) {
        // Both offers pass check_offer and fail only in check_answerable, so accepting an offer
        // does not yet mean it can be answered.
        const auto offer = check_offer(text, false);
        ASSERT_TRUE(offer);
        EXPECT_FALSE(tw::relay::sdp::check_answerable(*offer));
    }
    // Opus under another payload type is answered with that type.
    const auto other = check_offer(make_offer_with([](auto& s) { s.opus = 109; }), false);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->sections[0].opus, 109);
}

TEST(SfuOffer, CandidatesOfTheCandidateRequest) {
    // A malformed line is an error, while a well-formed one that cannot be used is a plain false,
    // so a caller can tell a bad request from a candidate to skip.
    struct Case {
        std::string line;
        bool development;
        int expected;  // -1 invalid, 0 ignored, 1 used
    };
    const std::vector<Case> cases = {
        {"candidate:1 1 udp 2122260223 198.51.99.7 50000 typ host", false, 1},
        {"a=candidate:1 1 udp 2122260223 198.51.99.7 50000 typ host", false, 1},
        {"candidate:1 1 udp 2122260223 198.51.99.7 50000 typ", false, -1},
        {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", false, 0},
        {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", true, 1},
        {"candidate:1 1 udp 2122260223 192.168.1.4 50000 typ host", true, 0},
        {"candidate:1 1 tcp 2122260223 198.51.99.7 50000 typ host", false, 0},
        {"candidate:1 1 udp 2122260223 198.51.99.7 1023 typ host", false, 0},
        {"candidate:1 1 udp 2122260223 198.51.99.7 65536 typ host", false, 0},
        {"candidate:1 1 udp 2122260223 2a00:1450:4001:80b::200e 50000 typ host", false, 1},
        {"candidate:1 1 udp 2122260223 198.51.99.7 50000 typ host " + std::string(2048, 'x'), false, -1},
    };
    for (const auto& c : cases) {
        const auto checked = check_candidate(c.line, c.development);
        // The error is tested first because the bool exists only when the check succeeded.
        const int got = !checked ? -1 : (*checked ? 1 : 0);
        EXPECT_EQ(got, c.expected) << c.line.substr(0, 80);
        if (!checked) {
            EXPECT_EQ(checked.error().message, "Invalid SFU candidate");
        }
    }
}

TEST(SfuOffer, OpusParametersFollowTheCallQuality) {
    using tw::relay::sdp::opus_parameters;
    EXPECT_EQ(opus_parameters("music", 128),
              "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;usedtx=0;maxaveragebitrate=128000");
    // A bitrate out of range is not clamped to the nearest limit: 700 falls back to 64, the same
    // as no value.
    EXPECT_EQ(opus_parameters("voice", 700),
              "minptime=10;useinbandfec=1;stereo=0;sprop-stereo=0;usedtx=1;maxaveragebitrate=64000");
    EXPECT_EQ(opus_parameters(std::nullopt, std::nullopt),
              "minptime=10;useinbandfec=1;stereo=0;sprop-stereo=0;usedtx=1;maxaveragebitrate=64000");
    // The quality name is matched with its case, so Music gets the voice settings, while 16 is
    // still a valid bitrate.
    EXPECT_EQ(opus_parameters("Music", 16),
              "minptime=10;useinbandfec=1;stereo=0;sprop-stereo=0;usedtx=1;maxaveragebitrate=16000");
    // maxaveragebitrate comes last, so the text after the final = is its value. 510 is taken as it
    // is, while 15, one below the 16 accepted above, gives the fallback.
    EXPECT_EQ(opus_parameters("music", 510).substr(opus_parameters("music", 510).rfind('=') + 1), "510000");
    EXPECT_EQ(opus_parameters("music", 15).substr(opus_parameters("music", 15).rfind('=') + 1), "64000");
}

}  // namespace
