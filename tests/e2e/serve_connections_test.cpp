// Clients that misbehave against the real server, at its real time limits:
// one that stops reading, an HTTP/2 connection left idle, and request heads
// whose framing cannot be trusted.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "serve_support.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using twtest::Community;
using twtest::Server;
using twtest::RawClient;
using Clock = std::chrono::steady_clock;

TEST(ServeConnections, AClientThatStopsReadingIsCutOffAndShutdownStillFinishes) {
    Community community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    RawClient client(server.port());
    // Pipelined requests whose answers the client never reads, until the
    // server stops taking more because its own writes are stuck.
    ::fcntl(client.fd(), F_SETFL, O_NONBLOCK);
    std::string requests;
    for (int i = 0; i < 1000; ++i) requests += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto stop_sending = Clock::now() + 5s;
    std::size_t sent = 0;
    while (Clock::now() < stop_sending) {
        const ssize_t n = ::send(client.fd(), requests.data(), requests.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_GT(sent, 0u);
    // A shutdown waits for requests under way, but not beyond the write
    // deadline of 30 s without progress.
    const auto start = Clock::now();
    EXPECT_EQ(server.interrupt(45s), 0);
    EXPECT_LT(Clock::now() - start, 40s);
}

TEST(ServeConnections, AnIdleHttp2ConnectionIsSentAwayAfterThirtySeconds) {
    Community community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    RawClient client(server.port());
    client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33));
    const auto start = Clock::now();
    const std::string received = client.read_to_end(45s);
    const auto held = Clock::now() - start;
    EXPECT_TRUE(client.closed());
    EXPECT_GT(held, 25s);
    EXPECT_LT(held, 40s);
    // The last frame is a GOAWAY with NO_ERROR.
    const std::string goaway("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\0", 17);
    EXPECT_TRUE(received.ends_with(goaway));
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(ServeConnections, RequestsWhoseFramingCannotBeTrustedAreRefusedAndClosed) {
    Community community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    struct Case {
        std::string head;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "400"},
        {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n", "400"},
        {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n", "501"},
        {"GET /health HTTP/1.1\r\n", "400"},
        {"GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n", "400"},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send(c.head + "\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string reply = client.read_to_end(5s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.head << reply;
        // The second request was never read as one.
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.head << reply;
        EXPECT_TRUE(client.closed()) << c.head;
    }
    EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
