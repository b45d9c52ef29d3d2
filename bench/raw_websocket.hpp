#pragma once
// A blocking WebSocket client for the benchmarks: masked text frames out,
// whole messages in, nothing between it and the socket.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "loopback.hpp"

namespace twbench {

class RawWebSocket {
public:
    int fd = -1;
    std::string pending;

    // `ok` tells whether the upgrade was answered with 101.
    bool ok = false;
    // The close frame's code and reason once the server closed.
    std::string close_payload;

    RawWebSocket(std::uint16_t port, const std::string& ticket) {
        fd = connect_loopback(port);
        if (fd < 0) return;
        const std::string request = "GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Protocol: tessellwind, " + ticket + "\r\n\r\n";
        send_all(fd, request);
        char buf[4096];
        while (pending.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        if (!pending.starts_with("HTTP/1.1 101")) return;
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        ok = true;
    }
    RawWebSocket(const RawWebSocket&) = delete;
    RawWebSocket& operator=(const RawWebSocket&) = delete;
    ~RawWebSocket() {
        if (fd >= 0) ::close(fd);
    }

    bool send_text(const std::string& text) { return send_frame(0x81, text); }

    // One masked frame: `head` is its first byte (FIN and opcode).
    bool send_frame(std::uint8_t head, const std::string& text) {
        std::string frame(1, static_cast<char>(head));
        const std::size_t n = text.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(0x80 | n));
        } else if (n < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(n >> 8));
            frame.push_back(static_cast<char>(n & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
        return send_all(fd, frame);
    }

    // The next text message; empty when the connection ended.
    std::string next_text() {
        char buf[1 << 16];
        while (true) {
            if (pending.size() >= 2) {
                std::uint64_t len = static_cast<std::uint8_t>(pending[1]) & 0x7F;
                std::size_t head = 2;
                bool whole = true;
                if (len >= 126) {
                    const std::size_t bytes = len == 126 ? 2 : 8;
                    whole = pending.size() >= 2 + bytes;
                    if (whole) {
                        len = 0;
                        for (std::size_t i = 0; i < bytes; ++i)
                            len = (len << 8) | static_cast<std::uint8_t>(pending[2 + i]);
                        head += bytes;
                    }
                }
                if (whole && pending.size() - head >= len) {
                    const int opcode = pending[0] & 0x0F;
                    std::string payload = pending.substr(head, len);
                    pending.erase(0, head + len);
                    if (opcode == 0x1) return payload;
                    if (opcode == 0x8) {
                        close_payload = std::move(payload);
                        return {};
                    }
                    // A connection that leaves pings unanswered is given up
                    // by the server, so a long run answers them as a client
                    // does.
                    if (opcode == 0x9) send_frame(0x8A, payload);
                    continue;
                }
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return {};
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The next text message containing `needle`, the others passed over;
    // empty when the connection ended first.
    std::string next_text_with(const std::string& needle) {
        while (true) {
            std::string text = next_text();
            if (text.empty() || text.find(needle) != std::string::npos) return text;
        }
    }
};

}  // namespace twbench
