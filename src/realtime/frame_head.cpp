/*
 * Decodes the two fixed bytes of a WebSocket frame and then any extended length, keeping nothing
 * between calls, so a caller with too few bytes can ask again with more.
 */
#include "realtime/frame_head.hpp"

namespace tw {

std::optional<FrameHead> read_frame_head(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return std::nullopt;
    FrameHead head;
    head.opcode = bytes[0] & 0x0F;
    head.masked = (bytes[1] & 0x80) != 0;
    head.payload_length = bytes[1] & 0x7F;
    std::size_t at = 2;
    const std::size_t length_bytes = head.payload_length == 126 ? 2 : head.payload_length == 127 ? 8 : 0;
    if (bytes.size() < at + length_bytes) return std::nullopt;
    if (length_bytes != 0) {
        head.payload_length = 0;
        // Highest byte first: 0x01 then 0x00 gives 256.
        for (std::size_t i = 0; i < length_bytes; ++i) head.payload_length = (head.payload_length << 8) | bytes[at + i];
        at += length_bytes;
    }
    head.key_at = at;
    head.head_bytes = head.masked ? at + 4 : at;
    return head;
}

}  // namespace tw
