// Delivery of queued messages to many WebSocket connections at once, over
// the real HTTP server, real loopback sockets (plain and TLS) and clients
// that read frames themselves: batches and single pushes from several
// threads, readers that stop, and connections that close while messages
// are still being pushed to them.

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "edge/http_server.hpp"
#include "edge/http_stream.hpp"
#include "realtime/web_socket.hpp"
#include "server/outbound.hpp"
#include "startup/tls.hpp"
#include "support/eventually.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server side: every accepted connection's sender, and how many
// connections have ended and let go of their socket.
struct Hub {
    std::mutex mutex;
    std::vector<tw::ConnectionSender> senders;
    std::atomic<int> ended{0};

    std::vector<tw::ConnectionSender> all() {
        std::lock_guard lock(mutex);
        return senders;
    }
};

// Serves one connection as a session does: writes its queue, reads until
// the peer leaves or the sending fails, then closes the queue and lets go.
asio::awaitable<void> serve_connection(std::shared_ptr<Hub> hub, tw::HttpRequest request,
                                       tw::TakenOverConnection connection) {
    std::shared_ptr<tw::WebSocket> socket =
        co_await tw::WebSocket::accept(std::move(connection), request, "test", 1 << 20);
    if (!socket) co_return;
    auto strand = co_await asio::this_coro::executor;
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    socket->start_sending(sender.queue, [weak = std::weak_ptr<tw::WebSocket>(socket)](auto) {
        if (auto s = weak.lock()) s->abort();
    });
    {
        std::lock_guard lock(hub->mutex);
        hub->senders.push_back(sender);
    }
    struct Reading {
        explicit Reading(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
        asio::steady_timer wake;
        bool done = false;
    };
    auto reading = std::make_shared<Reading>(strand);
    std::function<void()> read_next = [&] {
        socket->read([reading, &read_next](tw::InboundFrame frame) {
            if (frame.kind == tw::InboundFrame::Kind::text) {
                read_next();
                return;
            }
            reading->done = true;
            reading->wake.cancel();
        });
    };
    read_next();
    while (!reading->done) {
        boost::system::error_code ec;
        co_await reading->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    sender.queue->close();
    socket->abort();
    socket.reset();
    hub->ended.fetch_add(1);
}

class DeliveryServer {
public:
    explicit DeliveryServer(bool tls) : hub(std::make_shared<Hub>()) {
        runtime_ = std::move(*tw::Runtime::build(4));
        std::optional<tw::TlsServerConfig> config;
        if (tls) {
            auto files = twtest::make_tls_files(dir_.path());
            config = *tw::load_tls_config_blocking(files.cert, files.key);
        }
        auto handler = [hub = hub](tw::HttpRequest& request) -> asio::awaitable<tw::HttpResponse> {
            tw::HttpResponse response;
            response.take_over = [hub, request](tw::TakenOverConnection connection) {
                return serve_connection(hub, request, std::move(connection));
            };
            co_return response;
        };
        auto bound = tw::HttpServer::bind(*runtime_, asio::ip::address_v4::loopback(), 0, std::move(config), handler);
        EXPECT_TRUE(bound.has_value());
        server_ = std::move(*bound);
        auto done = std::make_shared<std::promise<void>>();
        served_ = done->get_future();
        asio::co_spawn(runtime_->io(), server_->serve(), [done](std::exception_ptr) { done->set_value(); });
    }
    ~DeliveryServer() {
        server_->shutdown(0s);
        served_.wait_for(10s);
        runtime_->shutdown();
    }
    std::uint16_t port() const { return server_->local_port(); }

    // The senders once `count` connections are open.
    std::vector<tw::ConnectionSender> senders(std::size_t count) {
        twtest::eventually([&] { return hub->all().size() >= count; }, 20s);
        auto all = hub->all();
        EXPECT_EQ(all.size(), count);
        return all;
    }

    std::shared_ptr<Hub> hub;

private:
    twtest::TempDir dir_;
    std::unique_ptr<tw::Runtime> runtime_;
    std::unique_ptr<tw::HttpServer> server_;
    std::future<void> served_;
};

// A blocking WebSocket client over TCP or TLS that reads whole frames.
class Client {
public:
    Client(std::uint16_t port, bool tls, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            EXPECT_EQ(SSL_connect(ssl_), 1);
        }
        write("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: test\r\n\r\n");
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reads the 101 answer; false when it did not come.
    bool upgraded() {
        while (buffer_.find("\r\n\r\n") == std::string::npos)
            if (!fill(10s)) return false;
        const bool ok = buffer_.starts_with("HTTP/1.1 101");
        buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
        return ok;
    }

    // The next text frame's payload; nullopt when the connection ended or
    // nothing came within `limit`.
    std::optional<std::string> next_text(std::chrono::milliseconds limit) {
        while (true) {
            if (buffer_.size() >= 2) {
                const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
                std::uint64_t length = p[1] & 0x7F;
                std::size_t head = 2;
                const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
                if (buffer_.size() >= head + extra) {
                    if (extra != 0) {
                        length = 0;
                        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | p[head + i];
                        head += extra;
                    }
                    if (buffer_.size() >= head + length) {
                        const int opcode = p[0] & 0x0F;
                        std::string payload = buffer_.substr(head, length);
                        buffer_.erase(0, head + length);
                        if (opcode == 0x1) return payload;
                        if (opcode == 0x8) return std::nullopt;
                        continue;
                    }
                }
            }
            if (!fill(limit)) return std::nullopt;
        }
    }

    // Sends a Close frame (masked, as clients must).
    void send_close() { write(std::string{'\x88', '\x82', 0, 0, 0, 0, '\x03', '\xE8'}); }

    void close() {
        if (ssl_) SSL_free(std::exchange(ssl_, nullptr));
        if (ctx_) SSL_CTX_free(std::exchange(ctx_, nullptr));
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    void write(std::string_view data) {
        if (ssl_) {
            EXPECT_EQ(SSL_write(ssl_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        } else {
            EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
        }
    }

    bool fill(std::chrono::milliseconds limit) {
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        }
        char chunk[65536];
        const long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

// Message `i` of producer `p`: its numbers, then filler whose size varies
// so that some messages fill the socket; the filler is a slice of a string
// shared by every message, sent as its own piece.
struct Messages {
    std::shared_ptr<const std::string> filler = std::make_shared<const std::string>(256 * 1024, 'x');

    static std::size_t filler_size(int i) { return i % 25 == 24 ? 200000 : i % 5 == 0 ? 3000 : 20; }
    static std::string prefix(int p, int i) {
        char text[32];
        std::snprintf(text, sizeof text, "p%d:%d:", p, i);
        return text;
    }
    tw::SharedTextPtr text(int p, int i) const {
        auto text = std::make_shared<tw::SharedText>();
        text->append(prefix(p, i));
        text->append(filler, std::string_view(*filler).substr(0, filler_size(i)));
        return text;
    }
    static bool matches(const std::string& got, int p, int i) {
        const std::string head = prefix(p, i);
        return got.size() == head.size() + filler_size(i) && got.starts_with(head) &&
               got.find_first_not_of('x', head.size()) == std::string::npos;
    }
};

// Reads until `expected` messages per producer have come, checking each
// producer's messages arrive once and in order.
void read_all(Client& client, int producers, int expected, std::atomic<int>& received, std::string& fault) {
    std::vector<int> next(producers, 0);
    for (int total = 0; total < producers * expected; ++total) {
        auto got = client.next_text(20s);
        if (!got) {
            fault = "ended after " + std::to_string(total);
            return;
        }
        const int p = std::stoi(got->substr(1));
        if (p < 0 || p >= producers || !Messages::matches(*got, p, next[p])) {
            fault = "unexpected " + got->substr(0, 20);
            return;
        }
        ++next[p];
        received.fetch_add(1);
    }
}

// Pushes `count` messages to every sender, alternating batches and single
// pushes, never more than `window` ahead of the slowest counted reader.
void produce(int p, int count, const Messages& messages, const std::vector<tw::ConnectionSender>& senders,
             const std::vector<std::unique_ptr<std::atomic<int>>>& received, std::atomic<int>& sent, int window) {
    for (int i = 0; i < count; ++i) {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            int slowest = INT32_MAX;
            for (const auto& r : received) slowest = std::min(slowest, r->load());
            if (sent.load() - slowest < window) break;
            std::this_thread::sleep_for(200us);
        }
        const auto text = messages.text(p, i);
        if (i % 3 == 0) {
            for (const auto& sender : senders) tw::queue_message(sender, tw::OutboundText{text});
        } else {
            tw::DeliveryBatch batch;
            for (const auto& sender : senders) batch.push(sender, tw::OutboundText{text});
        }
        sent.fetch_add(1);
    }
}

// Runs `producers` threads of `produce` (a window of 60) to the end, then
// waits for every reader; each counted reader must have seen no fault.
void produce_and_join(int producers, int count, const Messages& messages,
                      const std::vector<tw::ConnectionSender>& senders,
                      const std::vector<std::unique_ptr<std::atomic<int>>>& received,
                      std::vector<std::thread>& readers, const std::vector<std::string>& faults) {
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back(produce, p, count, std::cref(messages), std::cref(senders), std::cref(received),
                             std::ref(sent), 60);
    for (auto& t : threads) t.join();
    for (auto& t : readers) t.join();
    for (std::size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], "") << "reader " << i;
}

TEST(Delivery, ManyRecipientsOnSeveralThreadsGetEveryMessageOnceAndInOrder) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        constexpr int kReaders = 40;
        constexpr int kProducers = 3;
        constexpr int kMessages = 150;
        DeliveryServer server(tls);
        // Never reads, with a small window, and gets everything the others
        // get: it must not hold them up.
        Client stalled(server.port(), tls, 4096);
        const tw::ConnectionSender stalled_sender = server.senders(1).at(0);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kReaders; ++i) clients.push_back(std::make_unique<Client>(server.port(), tls));
        for (auto& c : clients) ASSERT_TRUE(c->upgraded());
        auto senders = server.senders(kReaders + 1);

        std::vector<std::unique_ptr<std::atomic<int>>> received;
        for (int i = 0; i < kReaders; ++i) received.push_back(std::make_unique<std::atomic<int>>(0));
        std::vector<std::string> faults(kReaders);
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.emplace_back(read_all, std::ref(*clients[i]), kProducers, kMessages, std::ref(*received[i]),
                                 std::ref(faults[i]));
        Messages messages;
        produce_and_join(kProducers, kMessages, messages, senders, received, readers, faults);

        std::size_t failed = 0;
        for (const auto& s : senders) failed += s.send_failed->load() ? 1 : 0;
        EXPECT_EQ(failed, 0u);
        // The reader that stopped holds no more than its queue's bound: what
        // is more than that and the sockets between can take is refused.
        for (int i = 0; i < 400 && !stalled_sender.send_failed->load(); ++i)
            tw::queue_message(stalled_sender, tw::OutboundText{messages.text(7, 24)});
        EXPECT_TRUE(stalled_sender.send_failed->load());
    }
}

TEST(Delivery, PushesWhileConnectionsCloseReachTheOthersAndTouchNothingFreed) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        constexpr int kStaying = 12;
        constexpr int kLeaving = 12;
        constexpr int kProducers = 2;
        constexpr int kMessages = 300;
        DeliveryServer server(tls);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kStaying + kLeaving; ++i) clients.push_back(std::make_unique<Client>(server.port(), tls));
        for (auto& c : clients) ASSERT_TRUE(c->upgraded());
        auto senders = server.senders(kStaying + kLeaving);

        std::vector<std::unique_ptr<std::atomic<int>>> received;
        for (int i = 0; i < kStaying; ++i) received.push_back(std::make_unique<std::atomic<int>>(0));
        std::vector<std::string> faults(kStaying);
        std::vector<std::thread> readers;
        for (int i = 0; i < kStaying; ++i)
            readers.emplace_back(read_all, std::ref(*clients[i]), kProducers, kMessages, std::ref(*received[i]),
                                 std::ref(faults[i]));
        // The others read a while, then leave: half with a Close frame,
        // half by dropping the socket with messages unread.
        for (int i = kStaying; i < kStaying + kLeaving; ++i) {
            readers.emplace_back([&client = *clients[i], i] {
                std::mt19937 random(static_cast<unsigned>(i));
                const int reads = static_cast<int>(random() % 200);
                for (int n = 0; n < reads && client.next_text(5s); ++n) {
                }
                if (i % 2 == 0) client.send_close();
                client.close();
            });
        }
        Messages messages;
        produce_and_join(kProducers, kMessages, messages, senders, received, readers, faults);

        // Every connection that left has ended on the server and refuses
        // what is pushed to it now, batch or not.
        twtest::eventually([&] { return server.hub->ended.load() >= kLeaving; }, 20s);
        EXPECT_EQ(server.hub->ended.load(), kLeaving);
        tw::DeliveryBatch batch;
        int refused = 0;
        for (const auto& s : senders)
            refused += batch.push(s, tw::OutboundText{messages.text(9, 0)}) ? 0 : 1;
        batch.flush();
        EXPECT_EQ(refused, kLeaving);
    }
}

}  // namespace
