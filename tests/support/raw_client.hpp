#pragma once
// A blocking loopback client socket for what curl and the other clients
// cannot do: send bytes as they are, stop reading, linger.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace twtest {

class RawClient {
public:
    // Connects to 127.0.0.1:`port`. The socket is not inherited by the
    // programs a test starts meanwhile, which would keep the connection
    // open after close().
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int fd() const { return fd_; }
    void close();
    void send(std::string_view data);
    // Reads until `needle` shows up, the peer closes, or `limit` passes; all
    // that arrived so far.
    std::string read_until(std::string_view needle, std::chrono::milliseconds limit);
    // Reads until the peer closes or `limit` passes.
    std::string read_to_end(std::chrono::milliseconds limit) { return read_until({}, limit); }
    // Reads what arrives next, waiting up to `limit` for it; all that arrived
    // so far (the same as before when nothing came).
    std::string read_more(std::chrono::milliseconds limit);
    bool closed() const { return closed_; }

private:
    // Waits up to `limit` for bytes and appends them; false when none came.
    bool receive(std::chrono::milliseconds limit);

    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

}  // namespace twtest
