// The forwarding path's SRTP sender against libsrtp2: byte for byte the
// same packets for the same keys, across a sequence-number wrap, and
// accepted by libsrtp2's receiver.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "relay/dtls_srtp.hpp"

namespace {

using tw::relay::SrtpSender;
using tw::relay::SrtpSession;

// Builds an RTP packet with a well-formed fixed header and random bytes after it, and leaves
// kTrailer zero bytes at the end as room for protect to grow into. Those spare bytes are not part
// of the packet, so the caller passes the size less kTrailer as its length.
std::vector<std::uint8_t> packet(std::uint32_t ssrc, std::uint16_t sequence, std::size_t payload, int csrcs,
                                 std::mt19937& random) {
    std::vector<std::uint8_t> p(12 + 4 * csrcs + payload + SrtpSession::kTrailer);
    p[0] = static_cast<std::uint8_t>(0x80 | csrcs);
    // The marker bit is set on sequence numbers divisible by seven, so both settings of it are
    // covered.
    p[1] = static_cast<std::uint8_t>(111 | (sequence % 7 == 0 ? 0x80 : 0));
    p[2] = static_cast<std::uint8_t>(sequence >> 8);
    p[3] = static_cast<std::uint8_t>(sequence);
    const std::uint32_t timestamp = sequence * 960u;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    // Random bytes fill the CSRC list as well as the payload: with two CSRCs and a payload of 10
    // they run from byte 12 to byte 29.
    for (std::size_t i = 12; i < 12 + 4 * csrcs + payload; ++i) p[i] = static_cast<std::uint8_t>(random());
    return p;
}

TEST(SrtpSender, ProtectsAsLibsrtpDoes) {
    std::mt19937 random(29);
    for (int round = 0; round < 3; ++round) {
        tw::Bytes key(30);
        for (auto& b : key) b = static_cast<std::uint8_t>(random());
        auto reference = SrtpSession::create(key, false);
        auto receiver = SrtpSession::create(key, true);
        auto ours = SrtpSender::create(key);
        ASSERT_TRUE(reference && receiver && ours);

        // Two sources, one of them wrapping its sequence numbers.
        const std::uint32_t sources[2] = {0x01020304u + static_cast<std::uint32_t>(round), 0xfedcba98u};
        // The first source sends 133 of the 200 packets, so it reaches 65535 with its 36th and
        // sends the last 97 as 0 to 96; the other counts up from 1000 without a wrap.
        std::uint16_t next[2] = {65500, 1000};
        for (int i = 0; i < 200; ++i) {
            const int s = i % 3 == 0 ? 1 : 0;
            const auto plain = packet(sources[s], next[s]++, 1 + random() % 1400, static_cast<int>(random() % 3), random);
            const std::size_t length = plain.size() - SrtpSession::kTrailer;
            // Both senders work in place, so each gets its own copy, and plain stays as it was for
            // the comparison after unprotect.
            auto expected = plain;
            auto got = plain;
            std::size_t expected_length = length;
            std::size_t got_length = length;
            ASSERT_TRUE((*reference)->protect(expected.data(), expected_length));
            ASSERT_TRUE((*ours)->protect(got.data(), got_length));
            ASSERT_EQ(got_length, expected_length) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(got_length), expected.begin())) << i;
            ASSERT_TRUE((*receiver)->unprotect(got.data(), got_length)) << i;
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<long>(length), got.begin())) << i;
        }
    }
}

}  // namespace
