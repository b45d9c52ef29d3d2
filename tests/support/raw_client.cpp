/*
 * Talks to a loopback port over a bare TCP socket, so a test controls the exact bytes sent. All
 * reading goes through receive(), which appends to received_; the read methods return that whole
 * history, not just the new part.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace twtest {

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

void RawClient::send(std::string_view data) {
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

// False covers a time-out, an ended connection and an error alike; only the last two set closed_,
// after which no further read is tried.
bool RawClient::receive(std::chrono::milliseconds limit) {
    if (closed_ || limit.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string RawClient::read_until(std::string_view needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // An empty needle never matches, so it reads until the connection ends or the limit passes.
    while (needle.empty() || received_.find(needle) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!receive(left)) break;
    }
    return received_;
}

std::string RawClient::read_more(std::chrono::milliseconds limit) {
    // One read at most, so up to 4096 new bytes.
    receive(limit);
    return received_;
}

}  // namespace twtest
