// The HTTP server against independent clients: curl over HTTP/1.1, HTTP/2
// with prior knowledge and HTTP/2 over TLS, and raw sockets where a client
// has to misbehave or linger.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "edge/http_server.hpp"
#include "edge/http_stream.hpp"
#include "startup/tls.hpp"
#include "support/eventually.hpp"
#include "support/net.hpp"
#include "support/raw_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tw::HttpRequest;
using tw::HttpResponse;

std::string version_text(tw::HttpVersion v) {
    switch (v) {
        case tw::HttpVersion::http1_0: return "1.0";
        case tw::HttpVersion::http1_1: return "1.1";
        case tw::HttpVersion::http2: return "2";
    }
    return "?";
}

// How many "/slow" and "/hang" requests have reached the handler, so tests
// shut down only once their requests are really in flight.
std::atomic<int> sleepers_started{0};

bool wait_for_sleepers(int count, std::chrono::milliseconds timeout) {
    return twtest::eventually([count] { return sleepers_started.load() >= count; }, timeout);
}

// What the last "/late" request found when it read its body, once it has.
std::atomic<int> late_reads{0};
std::atomic<tw::BodyStatus> late_status{tw::BodyStatus::complete};

unsigned status_of(tw::BodyStatus status) {
    switch (status) {
        case tw::BodyStatus::complete: return 200;
        case tw::BodyStatus::too_large: return 413;
        case tw::BodyStatus::timed_out: return 408;
        case tw::BodyStatus::failed: return 400;
    }
    return 500;
}

asio::awaitable<HttpResponse> echo_handler(HttpRequest& request) {
    HttpResponse response;
    const std::string path(request.path());
    if (path == "/body") {
        auto body = co_await request.read_body(10, 2s);
        response.status = status_of(body.status);
        response.body = body.data;
        co_return response;
    }
    if (path == "/digest") {
        auto body = co_await request.read_body(8 << 20, 20s);
        response.status = status_of(body.status);
        if (body.status == tw::BodyStatus::complete) response.body = tw::sha256_hex(body.data);
        // As the API's front end does: the connection may gather its next
        // body into this one's memory.
        request.give_back_body(std::move(body.data));
        co_return response;
    }
    if (path == "/late") {
        // Reads only after a while, even once its stream is gone.
        co_await asio::this_coro::throw_if_cancelled(false);
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto body = co_await request.read_body(10, 2s);
        late_status = body.status;
        ++late_reads;
        response.status = status_of(body.status);
        co_return response;
    }
    if (path == "/size") {
        auto body = co_await request.read_body(8 << 20, 10s);
        response.body = std::to_string(body.data.size());
        request.give_back_body(std::move(body.data));
        co_return response;
    }
    if (path == "/throw") throw std::runtime_error("handler fault");
    if (path == "/refused") co_return HttpResponse::with_status(429);
    if (path == "/big") {
        response.body.assign(32 << 20, 'b');
        co_return response;
    }
    if (path == "/slow" || path == "/hang") {
        ++sleepers_started;
        asio::steady_timer timer(co_await asio::this_coro::executor, path == "/slow" ? 1s : 60s);
        co_await timer.async_wait(asio::use_awaitable);
        response.body = "slept";
        co_return response;
    }
    if (path == "/take" && request.can_take_over) {
        response.take_over = [](tw::TakenOverConnection connection) -> asio::awaitable<void> {
            std::string reply = "taken:" + connection.buffered;
            co_await asio::async_write(*connection.stream, asio::buffer(reply), asio::use_awaitable);
            // Stays open, as a socket session would, until the peer leaves
            // or the server closes it.
            char byte;
            boost::system::error_code ec;
            while (!ec)
                co_await connection.stream->async_read_some(asio::buffer(&byte, 1),
                                                            asio::redirect_error(asio::use_awaitable, ec));
            connection.stream->close();
        };
        co_return response;
    }
    response.headers.set("content-type", "text/plain");
    response.body = request.method + " " + path + " " + std::string(request.query()) + " " +
                    version_text(request.version) + " " + std::string(request.headers.get("x-test").value_or("-"));
    co_return response;
}

class TestServer {
public:
    explicit TestServer(std::optional<tw::TlsServerConfig> tls = std::nullopt, tw::HttpServerLimits limits = {},
                        tw::HttpHandler handler = echo_handler) {
        runtime_ = std::move(*tw::Runtime::build(2));
        auto bound = tw::HttpServer::bind(*runtime_, asio::ip::address_v4::loopback(), 0, std::move(tls),
                                          std::move(handler), limits);
        EXPECT_TRUE(bound.has_value());
        server_ = std::move(*bound);
        auto done = std::make_shared<std::promise<void>>();
        served_ = done->get_future();
        asio::co_spawn(runtime_->io(), server_->serve(), [done](std::exception_ptr) { done->set_value(); });
    }
    ~TestServer() {
        server_->shutdown(0s);
        served_.wait_for(10s);
        runtime_->shutdown();
    }
    std::uint16_t port() const { return server_->local_port(); }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
    }
    void shutdown(std::optional<std::chrono::steady_clock::duration> grace) { server_->shutdown(grace); }
    std::size_t open_connections() const { return server_->open_connections(); }
    // Whether the count of open connections came down to `count` within `limit`.
    bool open_connections_reach(std::size_t count, std::chrono::milliseconds limit) const {
        return twtest::eventually([&] { return server_->open_connections() == count; }, limit);
    }
    // Whether serving ended within `limit`.
    bool served_within(std::chrono::milliseconds limit) { return served_.wait_for(limit) == std::future_status::ready; }

private:
    std::unique_ptr<tw::Runtime> runtime_;
    std::unique_ptr<tw::HttpServer> server_;
    std::future<void> served_;
};

using twtest::RawClient;

// The opening of an HTTP/2 connection with prior knowledge: the preface and
// SETTINGS that give the server as much flow-control window as HTTP/2
// allows, so that only the socket can hold its writes back.
std::string http2_opening() {
    using namespace std::string_literals;
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s
           // SETTINGS: INITIAL_WINDOW_SIZE = 2^31-1
           + "\x00\x00\x06\x04\x00\x00\x00\x00\x00"s + "\x00\x04\x7f\xff\xff\xff"s
           // WINDOW_UPDATE on the connection: + 2^31-1-65535
           + "\x00\x00\x04\x08\x00\x00\x00\x00\x00"s + "\x7f\xff\x00\x00"s;
}

// HEADERS of a GET request on stream `id` for a path of up to 127
// characters, encoded with the static table and literals.
std::string http2_get(std::uint8_t id, std::string_view path) {
    // :method GET, :scheme http, then :authority and :path as literals
    // without indexing.
    std::string block = {'\x82', '\x86', '\x01', '\x01', 'x', '\x04', static_cast<char>(path.size())};
    block.append(path);
    // HEADERS with END_STREAM and END_HEADERS.
    std::string frame = {0, 0, static_cast<char>(block.size()), 1, 5, 0, 0, 0, static_cast<char>(id)};
    frame.append(block);
    return frame;
}

tw::TlsServerConfig tls_config(const twtest::TempDir& dir) {
    auto files = twtest::make_tls_files(dir.path());
    auto config = tw::load_tls_config_blocking(files.cert, files.key);
    EXPECT_TRUE(config.has_value());
    return *config;
}

TEST(HttpRequest, PathAndQueryOfEveryTargetForm) {
    struct Case {
        std::string target;
        std::string path;
        std::string query;
    };
    const std::vector<Case> cases = {
        {"/health", "/health", ""},
        {"/files/a?x=1", "/files/a", "x=1"},
        {"", "/", ""},
        {"?q", "/", "q"},
        {"http://example.test/files?x=/y", "/files", "x=/y"},
        {"https://example.test:8443/health", "/health", ""},
        {"http://example.test", "/", ""},
        {"http://example.test?x", "/", "x"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.target = c.target;
        EXPECT_EQ(request.path(), c.path) << c.target;
        EXPECT_EQ(request.query(), c.query) << c.target;
    }
}

TEST(HttpServer, OneHandlerBehindEveryProtocol) {
    twtest::TempDir dir;
    TestServer plain;
    TestServer tls(tls_config(dir));
    struct Case {
        std::vector<std::string> flags;
        std::string url;
        std::string version;
    };
    const std::vector<Case> cases = {
        {{"--http1.1"}, plain.url("http", "/a/b?x=1"), "1.1"},
        {{"--http1.0"}, plain.url("http", "/a/b?x=1"), "1.0"},
        {{"--http2-prior-knowledge"}, plain.url("http", "/a/b?x=1"), "2"},
        {{"-k", "--http2"}, tls.url("https", "/a/b?x=1"), "2"},
        {{"-k", "--http1.1"}, tls.url("https", "/a/b?x=1"), "1.1"},
    };
    for (const auto& c : cases) {
        auto args = c.flags;
        args.insert(args.end(), {"-H", "X-Test: yes", c.url});
        auto r = twtest::curl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "GET /a/b x=1 " + c.version + " yes") << c.flags.back();

        // HEAD: the head of the GET answer, no body.
        args = c.flags;
        args.insert(args.end(), {"-I", c.url});
        r = twtest::curl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string head = r.out;
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto length = ("HEAD /a/b x=1 " + c.version + " -").size();
        EXPECT_NE(head.find("content-length: " + std::to_string(length) + "\r\n"), std::string::npos) << r.out;
        EXPECT_NE(head.find("date: "), std::string::npos) << r.out;
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << r.out;

        args = c.flags;
        args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}", c.url.substr(0, c.url.find("/a/b")) + "/throw"});
        r = twtest::curl(args);
        EXPECT_EQ(r.out, "500") << c.flags.back();
    }
}

TEST(HttpServer, BodiesAreReadWithinTheirLimit) {
    twtest::TempDir dir;
    TestServer plain;
    TestServer tls(tls_config(dir));
    const std::vector<std::vector<std::string>> variants = {
        {"--http1.1", plain.url("http", "/body")},
        {"--http1.1", "-H", "Expect: 100-continue", plain.url("http", "/body")},
        {"--http1.1", "-H", "Transfer-Encoding: chunked", plain.url("http", "/body")},
        {"--http2-prior-knowledge", plain.url("http", "/body")},
        {"-k", "--http2", tls.url("https", "/body")},
    };
    for (const auto& v : variants) {
        for (auto [body, status] : {std::pair{std::string("0123456789"), "200"}, std::pair{std::string("0123456789a"), "413"}}) {
            auto args = v;
            args.insert(args.begin(), {"--data-binary", body, "-w", "\n%{http_code}"});
            auto r = twtest::curl(args);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string expected_body = std::string(status) == "200" ? body : "";
            EXPECT_EQ(r.out, expected_body + "\n" + status) << v.front() << " " << v[1];
        }
    }
}

TEST(HttpServer, LargeBodiesPassFlowControl) {
    twtest::TempDir dir;
    TestServer plain;
    TestServer tls(tls_config(dir));
    const auto file = dir.path() / "big";
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(5 << 20, 'z');
    }
    const std::string upload = "@" + file.string();
    for (const auto& v : std::vector<std::vector<std::string>>{{"--http1.1", plain.url("http", "/size")},
                                                               {"--http2-prior-knowledge", plain.url("http", "/size")},
                                                               {"-k", "--http2", tls.url("https", "/size")}}) {
        auto args = v;
        args.insert(args.begin(), {"--data-binary", upload});
        EXPECT_EQ(twtest::curl(args).out, std::to_string(5 << 20)) << v.front();
    }
}

TEST(HttpServer, BodiesOneAfterAnotherOnAConnectionArriveWhole) {
    // A connection gathers a body into the memory of one its handler gave
    // back: each body of a keep-alive sequence, larger or smaller than the
    // one before, must reach its handler as sent, with nothing of another.
    twtest::TempDir dir;
    TestServer plain;
    TestServer tls(tls_config(dir));
    const std::vector<std::pair<std::size_t, char>> bodies = {
        {5 << 20, 'a'}, {(2 << 20) + 3, 'b'}, {7 << 20, 'c'}, {(4 << 20) + 224, 'd'}, {1 << 20, 'e'}, {100, 'f'},
    };
    std::vector<std::string> files;
    std::vector<std::string> digests;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        std::string content(bodies[i].first, bodies[i].second);
        content.back() = static_cast<char>('0' + i);
        files.push_back((dir.path() / ("body" + std::to_string(i))).string());
        std::ofstream(files.back(), std::ios::binary) << content;
        digests.push_back(tw::sha256_hex(content));
    }
    // (This curl does not follow "--next" on a cleartext HTTP/2 connection;
    // h2_peer's cases send several bodies on one.)
    const std::vector<std::vector<std::string>> protocols = {{"--http1.1", plain.url("http", "/digest")},
                                                             {"-k", "--http2", tls.url("https", "/digest")}};
    for (const auto& protocol : protocols) {
        // One curl, one connection: each "--next" request follows on it.
        std::vector<std::string> args;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            std::filesystem::remove(files[i] + ".out");
            if (i != 0) args.push_back("--next");
            args.insert(args.end(), {"-s", "-w", "%{http_code} %{num_connects}\\n", "-o", files[i] + ".out",
                                     "--data-binary", "@" + files[i]});
            args.insert(args.end(), protocol.begin(), protocol.end());
        }
        auto r = twtest::curl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            std::string status;
            int connects = -1;
            lines >> status >> connects;
            std::ifstream answer(files[i] + ".out", std::ios::binary);
            const std::string digest((std::istreambuf_iterator<char>(answer)), std::istreambuf_iterator<char>());
            EXPECT_EQ(status + " " + digest, "200 " + digests[i]) << protocol.front() << " body " << i;
            EXPECT_EQ(connects, i == 0 ? 1 : 0) << protocol.front() << " body " << i;
        }
    }
}

// Runs a case of the HTTP/2 peer that is not nghttp2 (python3-h2) against
// the server; its output.
std::string h2_peer(std::uint16_t port, const std::string& name, bool tls = false) {
    std::vector<std::string> args = {TW_SOURCE_DIR "/tests/edge/h2_peer.py", std::to_string(port), name};
    if (tls) args.push_back("tls");
    auto r = twtest::run_tool("python3", args, 120s);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
}

TEST(HttpServer, Http2BodiesArriveWholeHoweverTheyAreSent) {
    // Byte by byte in separate writes, a flood of one-byte frames, two
    // bodies whose frames alternate, and a body of the largest limit: each
    // handler gets exactly its own body.
    twtest::TempDir dir;
    TestServer plain;
    TestServer tls(tls_config(dir));
    for (const char* name : {"bytewise", "flood", "interleaved", "large"}) {
        EXPECT_EQ(h2_peer(plain.port(), name), "True\n") << name;
        EXPECT_EQ(h2_peer(tls.port(), name, true), "True\n") << name << " over TLS";
    }
}

TEST(HttpServer, Http2BodyLimitsHoldAgainstHostileClients) {
    twtest::TempDir dir;
    TestServer plain;
    TestServer tls(tls_config(dir));
    for (TestServer* server : {&plain, &tls}) {
        const bool secure = server == &tls;
        SCOPED_TRACE(secure ? "TLS" : "cleartext");
        // More than the limit, a byte at a time and without a declared
        // length, is refused; exactly the limit is read.
        EXPECT_EQ(h2_peer(server->port(), "over-limit", secure), "413 \n200 0123456789\n");
        // A body that stops arriving times out.
        EXPECT_EQ(h2_peer(server->port(), "stalled", secure), "408 \n");
        // DATA beyond the stream's window, which a handler that has not
        // read grants nothing of, resets the stream (FLOW_CONTROL_ERROR);
        // the connection goes on.
        EXPECT_EQ(h2_peer(server->port(), "overrun", secure), "reset 3\nTrue\n");
        // Bodies reset halfway, read or not, give their bytes back to the
        // connection's window: a body after them still flows.
        EXPECT_EQ(h2_peer(server->port(), "reset-midway", secure), "True\n");
    }
    EXPECT_TRUE(plain.open_connections_reach(0, 5s)) << plain.open_connections();
    EXPECT_TRUE(tls.open_connections_reach(0, 5s)) << tls.open_connections();
}

TEST(HttpServer, Http2StreamResetBeforeItsBodyIsReadFailsTheRead) {
    // The client sends its whole body and resets the stream before the
    // handler reads: the request is abandoned, the handler does not get
    // an empty body as if it were complete.
    TestServer plain;
    const int before = late_reads.load();
    EXPECT_EQ(h2_peer(plain.port(), "reset-after-end"), "True\n");
    ASSERT_TRUE(twtest::eventually([&] { return late_reads.load() > before; }, 20s));
    EXPECT_EQ(late_status.load(), tw::BodyStatus::failed);
}

TEST(HttpServer, StalledBodyTimesOut) {
    TestServer plain;
    RawClient client(plain.port());
    client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
    auto reply = client.read_until("\r\n\r\n", 10s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
}

TEST(HttpServer, MalformedAndOversizedHeadsAreRefused) {
    TestServer plain;
    {
        RawClient client(plain.port());
        client.send("GET / HTTP/1.1\r\nHost x\r\n\r\n");
        EXPECT_EQ(client.read_until("\r\n\r\n", 5s).rfind("HTTP/1.1 400", 0), 0u);
    }
    {
        // Room for a 12,000-byte ticket...
        auto r = twtest::curl({"--http1.1", "-H", "Authorization: Bearer " + std::string(12000, 'a'),
                               plain.url("http", "/x")});
        EXPECT_EQ(r.out, "GET /x  1.1 -");
        RawClient client(plain.port());
        client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
        EXPECT_EQ(client.read_until("\r\n\r\n", 5s).rfind("HTTP/1.1 431", 0), 0u);
    }
}

TEST(HttpServer, HandlerCanTakeTheConnectionOver) {
    TestServer plain;
    RawClient client(plain.port());
    client.send("GET /take HTTP/1.1\r\nHost: x\r\n\r\nEXTRA");
    EXPECT_EQ(client.read_until("EXTRA", 5s), "taken:EXTRA");
    // Over HTTP/2 there is nothing to take over: the handler answers normally.
    auto r = twtest::curl({"--http2-prior-knowledge", plain.url("http", "/take")});
    EXPECT_EQ(r.out, "GET /take  2 -");
}

// A taken-over connection stays known to the shutdown: serving ends only
// once it has closed, by its peer or when the grace period closes it.
TEST(HttpServer, ShutdownWaitsForTakenOverConnections) {
    for (const bool peer_leaves : {true, false}) {
        SCOPED_TRACE(peer_leaves ? "peer leaves" : "grace period ends");
        TestServer plain;
        RawClient client(plain.port());
        client.send("GET /take HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(client.read_until("taken:", 5s), "taken:");
        plain.shutdown(peer_leaves ? std::nullopt : std::optional(std::chrono::steady_clock::duration(500ms)));
        EXPECT_FALSE(plain.served_within(200ms));
        EXPECT_EQ(plain.open_connections(), 1u);
        if (peer_leaves) {
            client.close();
        } else {
            client.read_until("never", 5s);
            EXPECT_TRUE(client.closed());
        }
        EXPECT_TRUE(plain.served_within(5s));
        EXPECT_EQ(plain.open_connections(), 0u);
    }
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndFinishesRequests) {
    TestServer plain;
    RawClient idle(plain.port());
    idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.read_until("1.1 -", 5s).find("200 OK"), std::string::npos);

    const int before = sleepers_started.load();
    auto slow = std::async(std::launch::async, [&] {
        return twtest::curl({"--http1.1", plain.url("http", "/slow")});
    });
    auto slow2 = std::async(std::launch::async, [&] {
        return twtest::curl({"--http2-prior-knowledge", plain.url("http", "/slow")});
    });
    ASSERT_TRUE(wait_for_sleepers(before + 2, 20s));
    plain.shutdown(std::nullopt);
    idle.read_to_end(2s);
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(slow.get().out, "slept");
    EXPECT_EQ(slow2.get().out, "slept");
    EXPECT_TRUE(plain.served_within(5s));
    // The listener is closed.
    auto r = twtest::curl({"--http1.1", plain.url("http", "/a")});
    EXPECT_NE(r.status, 0);
}

TEST(HttpServer, ShutdownBeforeServingBeginsStillEndsServing) {
    // A shutdown that comes before the accept loop has started must not
    // leave that loop waiting for a client that may never come.
    auto runtime = std::move(*tw::Runtime::build(1));
    auto bound = tw::HttpServer::bind(*runtime, asio::ip::address_v4::loopback(), 0, std::nullopt, echo_handler);
    ASSERT_TRUE(bound.has_value());
    std::unique_ptr<tw::HttpServer> server = std::move(*bound);
    server->shutdown(std::nullopt);
    auto done = std::make_shared<std::promise<void>>();
    auto served = done->get_future();
    asio::co_spawn(runtime->io(), server->serve(), [done](std::exception_ptr) { done->set_value(); });
    EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
    runtime->shutdown();
}

TEST(HttpServer, GracePeriodCutsOffHangingRequests) {
    twtest::TempDir dir;
    TestServer tls(tls_config(dir));
    const int before = sleepers_started.load();
    auto hanging = std::async(std::launch::async, [&] {
        return twtest::curl({"-k", "--http2", tls.url("https", "/hang")});
    });
    ASSERT_TRUE(wait_for_sleepers(before + 1, 20s));
    tls.shutdown(500ms);
    EXPECT_TRUE(tls.served_within(5s));
    EXPECT_NE(hanging.get().status, 0);
}

TEST(HttpServer, BindFailureCarriesTheSystemError) {
    auto runtime = std::move(*tw::Runtime::build(1));
    auto first = tw::HttpServer::bind(*runtime, asio::ip::address_v4::loopback(), 0, std::nullopt, echo_handler);
    ASSERT_TRUE(first.has_value());
    auto second = tw::HttpServer::bind(*runtime, asio::ip::address_v4::loopback(), (*first)->local_port(),
                                       std::nullopt, echo_handler);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "Address already in use (os error 98)");
}

TEST(HttpServer, StreamsAndConnectionsAreFreedWhateverTheHandlerDid) {
    // Answered, refused and failed requests, with and without a body that
    // the handler never reads: once the clients are gone nothing of theirs
    // may stay, and once the server is gone nothing holds its handler.
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> watched = probe;
    {
        tw::HttpHandler handler = [probe](HttpRequest& request) { return echo_handler(request); };
        probe.reset();
        twtest::TempDir dir;
        TestServer plain(std::nullopt, {}, handler);
        TestServer tls(tls_config(dir), {}, handler);
        handler = nullptr;
        for (const char* path : {"/a", "/refused", "/throw"}) {
            auto r = twtest::run_tool("h2load", {"-n", "1000", "-c", "10", "-m", "10", plain.url("http", path)}, 60s);
            EXPECT_NE(r.out.find("1000 done, "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" 0 errored"), std::string::npos) << r.out;
            r = twtest::run_tool("h2load", {"-n", "300", "-c", "30", "-m", "10", tls.url("https", path)}, 60s);
            EXPECT_NE(r.out.find("300 done, "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" 0 errored"), std::string::npos) << r.out;
        }
        auto r = twtest::run_tool("h2load", {"-n", "500", "-c", "5", "-m", "5", "-d", "/etc/hostname",
                                             plain.url("http", "/a")}, 60s);
        EXPECT_NE(r.out.find("500 succeeded"), std::string::npos) << r.out;
        EXPECT_TRUE(plain.open_connections_reach(0, 5s)) << plain.open_connections();
        EXPECT_TRUE(tls.open_connections_reach(0, 5s)) << tls.open_connections();
    }
    EXPECT_TRUE(watched.expired());
}

TEST(HttpServer, ClientsThatStopReadingAreCutOffAtTheWriteDeadline) {
    tw::HttpServerLimits limits;
    limits.write_timeout = 1s;
    TestServer plain(std::nullopt, limits);
    // HTTP/1.1; HTTP/2 with all the window a client can give, so that only
    // the socket holds the server's writes back; and HTTP/2 that never
    // grants more than the first 64 KiB of window.
    RawClient h1(plain.port());
    h1.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    RawClient h2(plain.port());
    h2.send(http2_opening() + http2_get(1, "/big"));
    RawClient h2_window(plain.port());
    h2_window.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33) + http2_get(1, "/big"));
    EXPECT_TRUE(plain.open_connections_reach(3, 5s)) << plain.open_connections();
    // Many runs side by side take several seconds to see them all cut off;
    // the bound only keeps a server that never does from holding the test.
    EXPECT_TRUE(plain.open_connections_reach(0, 60s)) << plain.open_connections();
    // What the clients get is cut short.
    EXPECT_LT(h1.read_to_end(30s).size(), std::size_t(32 << 20));
    EXPECT_TRUE(h1.closed());
    h2.read_to_end(30s);
    EXPECT_TRUE(h2.closed());
    h2_window.read_to_end(30s);
    EXPECT_TRUE(h2_window.closed());
}

TEST(HttpServer, ShutdownFinishesWhileAClientStopsReading) {
    tw::HttpServerLimits limits;
    limits.write_timeout = 1s;
    TestServer plain(std::nullopt, limits);
    RawClient stuck(plain.port());
    stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer has begun; the rest waits on a client that reads no more.
    ASSERT_TRUE(stuck.read_until("\r\n\r\n", 20s).starts_with("HTTP/1.1 200"));
    plain.shutdown(std::nullopt);
    EXPECT_TRUE(plain.served_within(5s));
}

TEST(HttpServer, IdleHttp2ConnectionsAreSentAwayAndClosed) {
    tw::HttpServerLimits limits;
    limits.idle_timeout = 1s;
    TestServer plain(std::nullopt, limits);
    RawClient client(plain.port());
    client.send(http2_opening());
    // A ping is no reason to stay.
    std::this_thread::sleep_for(500ms);
    client.send(std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + "12345678");
    const auto start = std::chrono::steady_clock::now();
    const std::string received = client.read_to_end(5s);
    EXPECT_TRUE(client.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The last frame is a GOAWAY (type 7, stream 0, last stream 0, NO_ERROR).
    const std::string goaway("\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 17);
    EXPECT_TRUE(received.ends_with(goaway));

    // A connection with a request under way is not idle.
    const int before = sleepers_started.load();
    auto slow = std::async(std::launch::async, [&] {
        return twtest::curl({"--http2-prior-knowledge", plain.url("http", "/slow")});
    });
    ASSERT_TRUE(wait_for_sleepers(before + 1, 20s));
    EXPECT_EQ(slow.get().out, "slept");
}

TEST(HttpServer, OpenConnectionsStayUnderTheCap) {
    tw::HttpServerLimits limits;
    limits.max_connections = 2;
    TestServer plain(std::nullopt, limits);
    RawClient first(plain.port());
    RawClient second(plain.port());
    first.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    second.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(first.read_until("1.1 -", 5s).find("200 OK"), std::string::npos);
    EXPECT_NE(second.read_until("1.1 -", 5s).find("200 OK"), std::string::npos);
    // A third client waits in the backlog until a place is free.
    auto third = std::async(std::launch::async, [&] { return twtest::curl({"--http1.1", plain.url("http", "/a")}); });
    EXPECT_EQ(third.wait_for(700ms), std::future_status::timeout);
    EXPECT_EQ(plain.open_connections(), 2u);
    first.close();
    EXPECT_EQ(third.get().out, "GET /a  1.1 -");
}

// Half a ClientHello holds a place but no TLS state; at the cap the oldest
// such connection makes room for a client waiting to be accepted.
TEST(HttpServer, HalfOpenTlsClientsMakeRoomForWellBehavedOnes) {
    twtest::TempDir dir;
    tw::HttpServerLimits limits;
    limits.max_connections = 4;
    limits.max_tls_handshakes = 2;
    TestServer tls(tls_config(dir), limits);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            stalled.push_back(std::make_unique<RawClient>(tls.port()));
            // A handshake record announcing 512 bytes, and 16 of them.
            stalled.back()->send(std::string("\x16\x03\x01\x02\x00", 5) + std::string(16, '\x01'));
        }
        ASSERT_TRUE(tls.open_connections_reach(4, 5s));
        // Served well before the stalled handshakes' 10 s deadline.
        for (int i = 0; i < 3; ++i) {
            const auto served = twtest::curl({"-k", "--http1.1", "--max-time", "5", tls.url("https", "/a")});
            EXPECT_EQ(served.out, "GET /a  1.1 -") << round << " " << i;
        }
    }
}

TEST(HttpServer, UnreadableFramingIsRefusedAndClosed) {
    // RFC 9112: a body whose length cannot be told, or a Host that is
    // missing or repeated, is answered and the connection closed, so that
    // a body is never read as the next request.
    TestServer plain;
    struct Case {
        std::string head;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "400"},
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n", "400"},
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n", "400"},
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400"},
        {"POST /a HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", "400"},
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n", "501"},
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501"},
        {"GET /a HTTP/1.1\r\n", "400"},
        {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n", "400"},
        {"GET /a HTTP/1.0\r\nHost: x\r\nHost: x\r\n", "400"},
    };
    for (const auto& c : cases) {
        RawClient client(plain.port());
        client.send(c.head + "\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string reply = client.read_to_end(5s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.head << reply;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << c.head;
        EXPECT_TRUE(client.closed()) << c.head;
    }
    // What stays allowed: HTTP/1.0 without Host, and a chunked body.
    RawClient old(plain.port());
    old.send("GET /a HTTP/1.0\r\n\r\n");
    EXPECT_NE(old.read_to_end(5s).find("GET /a  1.0 -"), std::string::npos);
    RawClient chunked(plain.port());
    chunked.send("POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_NE(chunked.read_until("abc", 5s).find("200 OK"), std::string::npos);
}

}  // namespace
