#pragma once
// Hashing of keys that clients choose, and the tables keyed by them. The
// hash is SipHash under a key drawn at random per process: nobody outside
// can aim collisions at one bucket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tw {

struct KeyedStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept;
};

struct StringKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// A table keyed by text, and a set of texts, looked up by any string view
// without a copy.
template <class V>
using TextMap = std::unordered_map<std::string, V, KeyedStringHash, StringKeyEqual>;
using TextSet = std::unordered_set<std::string, KeyedStringHash, StringKeyEqual>;

// Connection ids and the other 16-byte ids of the live tables.
using Id16 = std::array<std::uint8_t, 16>;

struct KeyedId16Hash {
    std::size_t operator()(const Id16& id) const noexcept {
        return KeyedStringHash{}(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    }
};

template <class V>
using Id16Map = std::unordered_map<Id16, V, KeyedId16Hash>;

}  // namespace tw
