#pragma once
// A blocking WebSocket client for the benchmarks: masked text frames out,
// whole messages in, nothing between it and the socket but TLS when the
// server speaks it, as the members' clients do.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "loopback.hpp"

namespace twbench {

class RawWebSocket {
public:
    int fd = -1;
    // Set when the connection runs over TLS; every byte then goes through it.
    SSL* ssl = nullptr;
    std::string pending;

    // `ok` tells whether the upgrade was answered with 101.
    bool ok = false;
    // Set by the server's Close frame, which `close_payload` holds (its code
    // and reason).
    bool closed = false;
    std::string close_payload;

private:
    // The bytes at the front of `pending` that take_text has taken.
    std::size_t taken_ = 0;

public:

    // Over TLS when `tls` is given (its verification settings apply).
    RawWebSocket(std::uint16_t port, const std::string& ticket, SSL_CTX* tls = nullptr) {
        fd = connect_loopback(port);
        if (fd < 0) return;
        if (tls != nullptr) {
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1) return;
        }
        const std::string request = "GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Protocol: tessellwind, " + ticket + "\r\n\r\n";
        write_all(request);
        char buf[4096];
        while (pending.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read_some(buf, sizeof buf);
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
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    // From here on reads return at once when nothing has arrived, so that
    // one thread can serve many sockets from poll().
    void make_nonblocking() { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

    // Bytes read, 0 when the connection ended, -1 when nothing has arrived
    // on a non-blocking socket.
    ssize_t read_some(char* buf, std::size_t size) {
        if (ssl == nullptr) {
            const ssize_t n = ::recv(fd, buf, size, 0);
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : std::max<ssize_t>(n, 0);
        }
        const int n = SSL_read(ssl, buf, static_cast<int>(size));
        if (n > 0) return n;
        const int error = SSL_get_error(ssl, n);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }

    // Up to 64 KiB of what has arrived, into `pending`: true when any came,
    // false when nothing has (`ended` tells whether the connection ended).
    bool read_chunk(bool& ended) {
        char buf[1 << 16];
        const ssize_t n = read_some(buf, sizeof buf);
        ended = n == 0;
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // False when the peer went away before all was written; a full
    // non-blocking socket is waited for.
    bool write_all(const std::string& bytes) {
        if (ssl == nullptr) {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd writable{fd, POLLOUT, 0};
                    ::poll(&writable, 1, -1);
                    continue;
                }
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
            }
            return true;
        }
        while (true) {
            const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n > 0) return true;
            const int error = SSL_get_error(ssl, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
            pollfd ready{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&ready, 1, -1);
        }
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
        return write_all(frame);
    }

    // The next text message; empty when the connection ended.
    std::string next_text() {
        char buf[1 << 16];
        while (true) {
            auto text = take_text();
            // Callers may read `pending` themselves from here on.
            pending.erase(0, taken_);
            taken_ = 0;
            if (text) return *text;
            if (closed) return {};
            const ssize_t n = read_some(buf, sizeof buf);
            if (n <= 0) return {};
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The next whole text message among the bytes read so far, pings
    // answered on the way; nothing when none is whole yet or the server
    // closed (then `closed` is set). Until it returns nothing, `pending`
    // still holds the messages it took, so that a long run of small messages
    // is not moved once for each.
    std::optional<std::string> take_text() {
        while (true) {
            const std::size_t left = pending.size() - taken_;
            const char* at = pending.data() + taken_;
            if (left >= 2) {
                std::uint64_t len = static_cast<std::uint8_t>(at[1]) & 0x7F;
                std::size_t head = 2;
                bool whole = true;
                if (len >= 126) {
                    const std::size_t bytes = len == 126 ? 2 : 8;
                    whole = left >= 2 + bytes;
                    if (whole) {
                        len = 0;
                        for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<std::uint8_t>(at[2 + i]);
                        head += bytes;
                    }
                }
                if (whole && left - head >= len) {
                    const int opcode = at[0] & 0x0F;
                    std::string payload(at + head, len);
                    taken_ += head + len;
                    if (opcode == 0x1) return payload;
                    if (opcode == 0x8) {
                        closed = true;
                        close_payload = std::move(payload);
                        break;
                    }
                    // A connection that leaves pings unanswered is given up
                    // by the server, so a long run answers them as a client
                    // does.
                    if (opcode == 0x9) send_frame(0x8A, payload);
                    continue;
                }
            }
            break;
        }
        pending.erase(0, taken_);
        taken_ = 0;
        return std::nullopt;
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
