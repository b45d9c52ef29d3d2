#pragma once
// Raw WebSocket frames for clients that must see or send the bytes as they
// are: the opening handshake of "/socket", a masked client frame, and the
// server's frames read back from the bytes after the handshake's answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace twtest {

inline constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

inline std::string upgrade_request(std::string_view protocols, std::string_view extra_headers = {}) {
    std::string request = "GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    request += kSampleKey;
    request += "\r\nSec-WebSocket-Protocol: ";
    request += protocols;
    request += "\r\n";
    request += extra_headers;
    request += "\r\n";
    return request;
}

// A masked client frame.
inline std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

struct ServerFrame {
    std::uint8_t opcode = 0;
    std::string payload;
};

// The server's (unmasked) frames in `bytes`, which start right after the
// handshake's answer; an incomplete last frame is left out.
inline std::vector<ServerFrame> server_frames(std::string_view bytes) {
    std::vector<ServerFrame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        const auto b0 = static_cast<std::uint8_t>(bytes[at]);
        std::uint64_t n = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7F;
        std::size_t head = 2;
        if (n == 126 || n == 127) {
            const std::size_t len_bytes = n == 126 ? 2 : 8;
            if (bytes.size() - at < 2 + len_bytes) break;
            n = 0;
            for (std::size_t i = 0; i < len_bytes; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes[at + 2 + i]);
            head += len_bytes;
        }
        if (bytes.size() - at - head < n) break;
        frames.push_back({static_cast<std::uint8_t>(b0 & 0x0F), std::string(bytes.substr(at + head, n))});
        at += head + n;
    }
    return frames;
}

}  // namespace twtest
