#include "edge/http_stream.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "edge/http_transports.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A connected pair on loopback: the server side behind the TCP transport,
// the way an accepted connection is, with the strand its coroutine runs in,
// and the plain client socket.
struct Pair {
    explicit Pair(asio::io_context& io) : strand(asio::make_strand(io.get_executor())), client(io) {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted(io);
        acceptor.accept(accepted);
        server = std::make_unique<tw::ByteStream>(tw::http_detail::make_tcp_transport(std::move(accepted)));
    }
    asio::strand<asio::io_context::executor_type> strand;
    tcp::socket client;
    std::unique_ptr<tw::ByteStream> server;
};

// 4 MiB whose bytes tell where they stand, so a reordered piece shows.
std::string large_body() {
    std::string body(4 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    return body;
}

// Runs `io` on four threads until the future is ready.
template <class T>
T run_on_threads(asio::io_context& io, std::future<T> result) {
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    auto value = result.get();
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return value;
}

// A read that completes at once is finished on the thread that asked for it:
// it must still be finished inside the connection's strand, or the
// connection's state would be touched by two threads at once.
TEST(ByteStream, EveryReadOfALargeBodyFinishesInsideTheConnectionsStrand) {
    asio::io_context io(4);
    Pair pair(io);
    const auto& strand = pair.strand;
    const std::string sent = large_body();
    std::thread writer([&] { asio::write(pair.client, asio::buffer(sent)); });

    struct Outcome {
        std::string received;
        int outside_strand = 0;
        int reads = 0;
    };
    auto reader = [&]() -> asio::awaitable<Outcome> {
        Outcome outcome;
        std::vector<char> buffer(17408);
        while (outcome.received.size() < sent.size()) {
            const auto n = co_await pair.server->async_read_some(asio::buffer(buffer), asio::use_awaitable);
            ++outcome.reads;
            if (!strand.running_in_this_thread()) ++outcome.outside_strand;
            outcome.received.append(buffer.data(), n);
        }
        co_return outcome;
    };
    const Outcome outcome = run_on_threads(io, asio::co_spawn(strand, reader(), asio::use_future));
    writer.join();
    EXPECT_GT(outcome.reads, 1);
    EXPECT_EQ(outcome.outside_strand, 0);
    EXPECT_TRUE(outcome.received == sent);
}

// Likewise each write that the socket takes at once, while the peer reads.
TEST(ByteStream, EveryWriteOfALargeBodyFinishesInsideTheConnectionsStrand) {
    asio::io_context io(4);
    Pair pair(io);
    const auto& strand = pair.strand;
    const std::string sent = large_body();
    std::string received(sent.size(), '\0');
    std::thread peer([&] { asio::read(pair.client, asio::buffer(received)); });

    auto writer = [&]() -> asio::awaitable<int> {
        int outside_strand = 0;
        for (std::size_t at = 0; at < sent.size();) {
            const std::size_t piece = std::min<std::size_t>(16384, sent.size() - at);
            at += co_await pair.server->async_write_some(asio::buffer(sent.data() + at, piece), asio::use_awaitable);
            if (!strand.running_in_this_thread()) ++outside_strand;
        }
        co_return outside_strand;
    };
    EXPECT_EQ(run_on_threads(io, asio::co_spawn(strand, writer(), asio::use_future)), 0);
    peer.join();
    EXPECT_TRUE(received == sent);
}

// A read that waits for data still ends when the operation it is part of is
// cancelled (here by a timer that wins the race), and the stream reads on.
TEST(ByteStream, AWaitingReadIsCancelledWithTheOperationItBelongsTo) {
    asio::io_context io(4);
    Pair pair(io);
    const auto& strand = pair.strand;
    auto reader = [&]() -> asio::awaitable<std::string> {
        std::array<char, 64> buffer{};
        asio::steady_timer timer(strand, 20ms);
        error_code read_error;
        auto first = co_await (
            pair.server->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_error)) ||
            timer.async_wait(asio::use_awaitable));
        if (first.index() != 1 || read_error != asio::error::operation_aborted) co_return "read not cancelled";
        asio::write(pair.client, asio::buffer(std::string_view("after")));
        const auto n = co_await pair.server->async_read_some(asio::buffer(buffer), asio::use_awaitable);
        co_return std::string(buffer.data(), n);
    };
    EXPECT_EQ(run_on_threads(io, asio::co_spawn(strand, reader(), asio::use_future)), "after");
}

}  // namespace
