#pragma once
// Damaged image files for the intake's fuzzing, through the intake itself
// and through the image routes of the running server.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <zlib.h>

namespace twtest {

// One of a few damages: flipped bits, bytes set to edge values, a cut, a
// repeated slice. Headers sit at the start, so most damage lands early.
inline std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b, std::mt19937& rng) {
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
                const std::vector<std::uint8_t> slice(b.begin() + static_cast<std::ptrdiff_t>(from),
                                  b.begin() + static_cast<std::ptrdiff_t>(from + length));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(position()), slice.begin(), slice.end());
            }
        }
    }
    return b;
}

// Rewrites the checksum of every whole chunk of a PNG, so that damage gets
// past libpng's checksum test into the decoding proper.
inline void repair_png_checksums(std::vector<std::uint8_t>& b) {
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

}  // namespace twtest
