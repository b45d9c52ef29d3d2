#pragma once
// Numbers in network byte order, as STUN and RTP headers carry them: written
// at a place in a buffer or appended to one, and read back.

#include <cstdint>

#include "base/crypto.hpp"

namespace tw::relay {

inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}
inline void put16(Bytes& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    put16(out.data() + out.size() - 2, v);
}
inline void put32(Bytes& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    put32(out.data() + out.size() - 4, v);
}
inline std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace tw::relay
