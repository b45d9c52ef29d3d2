// Mutated fixtures through the whole intake. Built with the sanitizers
// (scripts/test-sanitized) this is where a decoder's out-of-bounds read, a
// leak on an error path or a jump past a destructor shows; in every build
// each input must end in WebP bytes or one error message.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "fixtures.hpp"
#include "media/images.hpp"

namespace {

using twtest::Bytes;
using twtest::fixture;

// One of a few damages: flipped bits, bytes set to edge values, a cut, a
// repeated slice. Headers sit at the start, so most damage lands early.
Bytes mutate(Bytes b, std::mt19937& rng) {
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto position = [&] { return pick(2) == 0 ? pick(std::min<std::size_t>(b.size(), 64)) : pick(b.size()); };
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits && !b.empty(); ++e) {
        switch (pick(4)) {
            case 0: b[position()] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
            case 1: {
                static constexpr std::uint8_t kEdge[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
                b[position()] = kEdge[pick(std::size(kEdge))];
                break;
            }
            case 2: b.resize(position() + 1); break;
            default: {
                const std::size_t from = position();
                const std::size_t length = std::min<std::size_t>(1 + pick(32), b.size() - from);
                const Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(from),
                                  b.begin() + static_cast<std::ptrdiff_t>(from + length));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(position()), slice.begin(), slice.end());
            }
        }
    }
    return b;
}

// Rewrites the checksum of every whole chunk of a PNG, so that damage gets
// past libpng's checksum test into the decoding proper.
void repair_png_checksums(Bytes& b) {
    std::uint64_t at = 8;
    while (at + 12 <= b.size()) {
        const std::uint64_t length =
            (std::uint64_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
        if (at + 12 + length > b.size()) return;
        const auto crc = static_cast<std::uint32_t>(crc32(0, b.data() + at + 4, static_cast<uInt>(length + 4)));
        for (int k = 0; k < 4; ++k) b[at + 8 + length + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
        at += 12 + length;
    }
}

TEST(ImageIntakeFuzz, MutatedFilesEndInWebpOrOneMessage) {
    struct Seed {
        std::string file;
        std::string kind;
        std::string content_type;
    };
    const std::vector<Seed> seeds = {
        {"rgb_1000x500.png", "icon", "image/png"},        {"grey16_50x20.png", "emoji", ""},
        {"anim_120x90.png", "emoji", ""},                 {"compose_4x4.apng", "emoji", ""},
        {"photo_600x400.jpg", "emoji", ""},              {"progressive_400x300.jpg", "emoji", ""},
        {"exif6_200x100.jpg", "emoji", ""},              {"anim_60x40.gif", "gif", ""},
        {"zero_delay_60x40.gif", "icon", "image/gif"},    {"still_300x300.webp", "icon", "image/webp"},
        {"anim_120x90.webp", "emoji", ""},                {"alpha_64x64.webp", "emoji", ""},
    };
    // About two thousand inputs per format; the time bound keeps a slow
    // sanitized run from going on without end.
    constexpr int kPerSeed = 700;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    std::mt19937 rng(20);
    int tried = 0;
    for (const auto& seed : seeds) {
        const Bytes original = fixture(seed.file);
        for (int i = 0; i < kPerSeed && std::chrono::steady_clock::now() < deadline; ++i, ++tried) {
            Bytes input = mutate(original, rng);
            if (seed.file.find(".png") != std::string::npos || seed.file.find(".apng") != std::string::npos)
                if (i % 2 == 0) repair_png_checksums(input);
            const auto result = tw::process_image(input, seed.kind, seed.content_type, {});
            if (result) {
                ASSERT_GE(result->size(), 12u) << seed.file << " #" << i;
                ASSERT_EQ(std::string(result->begin() + 8, result->begin() + 12), "WEBP") << seed.file << " #" << i;
            } else {
                ASSERT_FALSE(result.error().message.empty()) << seed.file << " #" << i;
            }
        }
    }
    EXPECT_GT(tried, 1000);
}

}  // namespace
