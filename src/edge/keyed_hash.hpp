#pragma once
// Hashing of account keys for the per-account tables. Clients choose the
// keys, so the hash is SipHash under a key drawn at random per process:
// nobody outside can aim collisions at one bucket.

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

struct KeyedStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept;
};

struct StringKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace tw
