#pragma once
// Small text helpers the end-to-end tests share.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace twtest {

// Joins its pieces; spelled out because g++ 12 warns falsely (-Wrestrict) on
// chains of string additions.
inline std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const auto piece : pieces) out += piece;
    return out;
}

// The whole file, byte for byte; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace twtest
