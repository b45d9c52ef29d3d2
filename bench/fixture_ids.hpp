#pragma once
// Repeatable pseudo-random ids for benchmark communities.

#include <cstdint>
#include <cstdio>
#include <string>

namespace twbench {

inline std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// 64 lowercase hex digits.
inline std::string hex_id(std::uint64_t& state) {
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char chunk[17];
        std::snprintf(chunk, sizeof chunk, "%016llx", static_cast<unsigned long long>(splitmix(state)));
        id += chunk;
    }
    return id;
}

// Member ids look like the real ones: "tw_" and 64 hex digits.
inline std::string member_id(std::uint64_t& state) { return "tw_" + hex_id(state); }

// A fixed version-4 UUID numbered by kind and index.
inline std::string uuid(int kind, int i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", 0x10000000 + kind, i);
    return id;
}

}  // namespace twbench
