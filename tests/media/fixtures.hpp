#pragma once
// The image fixtures the build writes, read whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace twtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(TW_MEDIA_FIXTURES) / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace twtest
