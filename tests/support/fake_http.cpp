/*
 * Plays back one fixed byte string to each client that connects, from a single background thread
 * that handles one connection at a time. The constructor binds and listens before it starts
 * serve(), so a client can connect as soon as the object exists. The destructor raises stop_,
 * joins the thread and only then closes the listening socket the thread was using.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/eventually.hpp"

namespace twtest {

FakeHttpServer::FakeHttpServer(unsigned short port, std::string raw_response) : raw_(std::move(raw_response)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port may still be held briefly by a server that a previous test
    // stopped.
    const auto bound = [&] { return bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; };
    if (!eventually(bound, std::chrono::seconds(10), std::chrono::milliseconds(50))) {
        close(listen_fd_);
        throw std::runtime_error("FakeHttpServer: cannot bind port " + std::to_string(port));
    }
    // From here the kernel queues connections, even before serve() first accepts.
    listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    // With port 0 the kernel chose the number during bind, so it is read back here for port() to
    // report.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

void FakeHttpServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short wait bounds how long the destructor's join can take while no client is
        // connected.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        char buf[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Searches all bytes so far, so a blank line split across two reads is still found. A
        // client that sends no complete head is answered anyway once it stops sending or five
        // seconds pass.
        while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd c{fd, POLLIN, 0};
            if (poll(&c, 1, 50) <= 0) continue;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) break;
            head.append(buf, static_cast<std::size_t>(got));
        }
        // Counted before the reply goes out, so a client that has read the reply finds itself
        // included in requests().
        ++requests_;
        std::size_t sent = 0;
        while (sent < raw_.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a client
            // that has gone away an error here rather than a SIGPIPE that would end the test
            // process.
            ssize_t n = send(fd, raw_.data() + sent, raw_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

// Each header in `extra_headers` must bring its own line ending, as in "X-A: 1\r\n", because the
// blank line that ends the head follows directly.
std::string FakeHttpServer::response(int status, const std::string& body, const std::string& extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

std::string FakeHttpServer::chunked_response(int status, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Small chunks, so the limit is crossed part-way through the body.
    for (std::size_t i = 0; i < body.size(); i += 1000) {
        auto piece = body.substr(i, 1000);
        char size[32];
        // Chunk sizes are hexadecimal: a body of 2500 bytes goes out as 3e8, 3e8 and 1f4, then the
        // closing 0. An empty body yields only the closing chunk.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace twtest
