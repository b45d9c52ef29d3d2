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

#include "fixtures.hpp"
#include "media/image_mutations.hpp"
#include "media/images.hpp"

namespace {

using twtest::Bytes;
using twtest::fixture;
using twtest::mutate;
using twtest::repair_png_checksums;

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
