#pragma once
// Reading the head of a WebSocket frame (RFC 6455, section 5.2) before the
// WebSocket library sees it, so each frame can be charged and its close
// code looked at first. The head is taken as it stands: a length sent in a
// longer form than it needs, and a 64-bit length with its top bit set, are
// read as their value, and the library refuses such a frame when it reads
// the same head.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tw {

struct FrameHead {
    // The low four bits of the first byte.
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t payload_length = 0;
    // Where the masking key starts; the head's end when it is unmasked.
    std::size_t key_at = 0;
    // The whole head, masking key included.
    std::size_t head_bytes = 0;

    // The head and the payload, held at the largest count when a hostile
    // length would overflow.
    std::uint64_t frame_bytes() const {
        return payload_length > UINT64_MAX - head_bytes ? UINT64_MAX : head_bytes + payload_length;
    }
};

// The head that starts `bytes`, once its length is all there (its masking
// key need not be yet); nothing before.
std::optional<FrameHead> read_frame_head(std::span<const std::uint8_t> bytes);

}  // namespace tw
