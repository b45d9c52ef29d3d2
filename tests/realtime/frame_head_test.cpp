// The frame-head reader that meters every inbound frame, over the length
// encodings a client can send: the three forms, the longer forms a client
// may use for a short length, a 64-bit length with its top bit set, and
// heads cut short.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "realtime/frame_head.hpp"

namespace tw {
namespace {

struct HeadCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    // Nothing while the head is incomplete.
    std::optional<std::uint64_t> payload_length;
    std::size_t key_at = 0;
    std::size_t head_bytes = 0;
    std::uint64_t frame_bytes = 0;
};

std::vector<std::uint8_t> head_of(std::uint8_t first, std::uint8_t second, std::vector<std::uint8_t> rest = {}) {
    // Pushed one by one: g++ 12 takes a range insert here for an overflow.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 + rest.size());
    bytes.push_back(first);
    bytes.push_back(second);
    for (const std::uint8_t byte : rest) bytes.push_back(byte);
    return bytes;
}

TEST(FrameHead, ReadsEveryLengthFormAsItStands) {
    const std::vector<std::uint8_t> key{0x11, 0x22, 0x33, 0x44};
    auto with_key = [&](std::vector<std::uint8_t> bytes) {
        for (const std::uint8_t byte : key) bytes.push_back(byte);
        return bytes;
    };
    const std::vector<HeadCase> cases = {
        {"7-bit empty", head_of(0x81, 0x00), 0, 2, 2, 2},
        {"7-bit", head_of(0x81, 0x05), 5, 2, 2, 7},
        {"7-bit largest", head_of(0x82, 0x7D), 125, 2, 2, 127},
        {"7-bit masked", with_key(head_of(0x81, 0x85)), 5, 2, 6, 11},
        // The masking key need not be there yet for the length to be known.
        {"7-bit masked, key still to come", head_of(0x81, 0x85), 5, 2, 6, 11},
        {"16-bit smallest", head_of(0x82, 0x7E, {0x00, 0x7E}), 126, 4, 4, 130},
        {"16-bit", head_of(0x82, 0x7E, {0x01, 0x00}), 256, 4, 4, 260},
        {"16-bit largest", head_of(0x82, 0x7E, {0xFF, 0xFF}), 0xFFFF, 4, 4, 0xFFFF + 4},
        {"16-bit masked", with_key(head_of(0x82, 0xFE, {0x01, 0x00})), 256, 4, 8, 264},
        // Longer forms than a length needs are against RFC 6455; they are read
        // as their value and the library refuses the frame.
        {"16-bit form of a 7-bit length", head_of(0x81, 0x7E, {0x00, 0x05}), 5, 4, 4, 9},
        {"16-bit form of zero", head_of(0x81, 0x7E, {0x00, 0x00}), 0, 4, 4, 4},
        {"64-bit smallest", head_of(0x82, 0x7F, {0, 0, 0, 0, 0, 1, 0x00, 0x00}), 0x10000, 10, 10, 0x1000A},
        {"64-bit masked", with_key(head_of(0x82, 0xFF, {0, 0, 0, 0, 0, 1, 0x00, 0x00})), 0x10000, 10, 14, 0x1000E},
        {"64-bit form of a 7-bit length", head_of(0x81, 0x7F, {0, 0, 0, 0, 0, 0, 0, 5}), 5, 10, 10, 15},
        {"64-bit form of a 16-bit length", head_of(0x82, 0x7F, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), 0xFFFF, 10, 10,
         0xFFFF + 10},
        {"64-bit largest allowed", head_of(0x82, 0x7F, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         0x7FFF'FFFF'FFFF'FFFFull, 10, 10, 0x7FFF'FFFF'FFFF'FFFFull + 10},
        // The top bit must be clear; read as it stands, the length is charged
        // (and refused) before the library sees the frame.
        {"64-bit top bit", head_of(0x82, 0x7F, {0x80, 0, 0, 0, 0, 0, 0, 0}), 0x8000'0000'0000'0000ull, 10, 10,
         0x8000'0000'0000'000Aull},
        // The whole frame's count cannot overflow.
        {"64-bit all ones", head_of(0x82, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), UINT64_MAX, 10,
         14, UINT64_MAX},
        {"64-bit all but the head", head_of(0x82, 0x7F, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF5}),
         UINT64_MAX - 10, 10, 10, UINT64_MAX},
        {"nothing", {}, std::nullopt},
        {"first byte only", {0x81}, std::nullopt},
        {"16-bit length cut short", head_of(0x82, 0x7E, {0x01}), std::nullopt},
        {"64-bit length cut short", head_of(0x82, 0x7F, {0, 0, 0, 0, 0, 1, 0}), std::nullopt},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = read_frame_head(c.bytes);
        ASSERT_EQ(head.has_value(), c.payload_length.has_value());
        if (!head) continue;
        EXPECT_EQ(head->opcode, c.bytes[0] & 0x0F);
        EXPECT_EQ(head->masked, (c.bytes[1] & 0x80) != 0);
        EXPECT_EQ(head->payload_length, *c.payload_length);
        EXPECT_EQ(head->key_at, c.key_at);
        EXPECT_EQ(head->head_bytes, c.head_bytes);
        EXPECT_EQ(head->frame_bytes(), c.frame_bytes);
    }
}

// Bytes after the head (the payload, the next frame) change nothing.
TEST(FrameHead, ReadsOnlyTheHead) {
    const std::vector<std::uint8_t> bytes{0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2, 0x81, 0x7F};
    const auto head = read_frame_head(bytes);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->opcode, 0x8);
    EXPECT_TRUE(head->masked);
    EXPECT_EQ(head->payload_length, 2u);
    EXPECT_EQ(head->head_bytes, 6u);
}

}  // namespace
}  // namespace tw
