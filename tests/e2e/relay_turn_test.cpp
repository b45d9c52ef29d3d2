// The relay's TURN service against an independent client, coturn's
// turnutils_uclient, over UDP, TCP and TLS on the loopback address.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "relay/credentials.hpp"
#include "relay/stun.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kSecret = "4f1c2b9d8e7a6f5041322314a5b6c7d8e9f00112233445566778899aabbccdd";

std::string tag(char c) { return std::string(32, c); }

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The relay in development mode with TLS, fed its configuration through a
// pipe it keeps reading until the test ends.
class Relay {
public:
    Relay() : port_(twtest::free_port()) {
        const auto tls = twtest::make_tls_files(dir_.path());
        const auto fifo = dir_.path() / "stdin";
        ::mkfifo(fifo.c_str(), 0600);
        child_ = std::make_unique<twtest::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" < \"$1\"", TW_RELAY_BIN, fifo.string()});
        input_ = ::open(fifo.c_str(), O_WRONLY);
        const tw::Json config = {{"secret", kSecret},       {"port", port_},         {"publicIP", "127.0.0.1"},
                                 {"bind", "127.0.0.1"},     {"minPort", 50000},      {"maxPort", 50999},
                                 {"maxMbps", 100},          {"development", true},   {"certificate", tls.cert.string()},
                                 {"privateKey", tls.key.string()}, {"hostname", "localhost"}};
        const std::string line = tw::json_compact(config) + "\n";
        EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        EXPECT_TRUE(child_->wait_for_stdout("\"status\":\"ready\"", 10s)) << child_->out();
    }
    ~Relay() {
        ::close(input_);
        child_->wait(5s);
    }

    std::uint16_t port() const { return port_; }
    twtest::ChildProcess& child() { return *child_; }

private:
    twtest::TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<twtest::ChildProcess> child_;
    int input_ = -1;
};

// Two clients relaying to each other through their allocations, using Send
// and Data indications.
std::vector<std::string> two_clients(std::uint16_t port, const std::string& user) {
    return {"-y", "-c", "-s", "-n", "5", "-m", "2", "-l", "160", "-z", "5", "-W", kSecret, "-u", user,
            "-p", std::to_string(port)};
}

twtest::ProcessResult uclient(std::vector<std::string> args) {
    args.push_back("127.0.0.1");
    return twtest::run_tool("turnutils_uclient", args, 60s);
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.begin(), more.begin(), more.end());
    return args;
}

// Long-term credentials spelled out, as the server would issue them.
std::vector<std::string> explicit_user(std::uint16_t port, std::int64_t expiry, const std::string& t) {
    const std::string username = std::to_string(expiry) + ":" + t;
    return {"-y", "-c", "-s", "-n", "2", "-m", "2", "-z", "5", "-u", username,
            "-w", tw::relay::turn_password(kSecret, username), "-p", std::to_string(port)};
}

TEST(RelayTurn, ServesTheIndependentClientAndRefusesWhatItMust) {
    Relay relay;
    const auto port = relay.port();
    const auto tls_port = static_cast<std::uint16_t>(port + 1);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string relayed = "tot_recv_msgs=10";
    const std::string refused = "Cannot complete Allocation";
    const std::vector<Case> cases = {
        {"udp", two_clients(port, tag('1')), relayed},
        {"tcp", with(two_clients(port, tag('2')), {"-t"}), relayed},
        {"tls", with(two_clients(tls_port, tag('3')), {"-t", "-S"}), relayed},
        {"explicit credential", explicit_user(port, unix_now() + 3600, tag('4')), "tot_recv_msgs=4"},
        {"expired", explicit_user(port, unix_now() - 5, tag('5')), refused},
        {"far future", explicit_user(port, unix_now() + 86400 + 120, tag('5')), refused},
        {"wrong secret", {"-y", "-c", "-s", "-n", "2", "-W", kSecret + "0", "-u", tag('5'), "-p", std::to_string(port)}, refused},
        {"short tag", two_clients(port, tag('6').substr(1)), refused},
        {"tcp allocation", {"-T", "-n", "2", "-W", kSecret, "-u", tag('7'), "-p", std::to_string(port)},
         "error 442 (TCP peer allocations are disabled)"},
        {"33 of one user", {"-y", "-c", "-s", "-n", "2", "-m", "33", "-W", kSecret, "-u", tag('8'), "-p", std::to_string(port)},
         "error 486 (Relay allocation limit)"},
    };
    std::vector<std::future<twtest::ProcessResult>> runs;
    for (const auto& c : cases) runs.push_back(std::async(std::launch::async, uclient, c.args));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto result = runs[i].get();
        EXPECT_NE((result.out + result.err).find(cases[i].expected), std::string::npos)
            << cases[i].name << "\n" << result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000 : 0)
            << result.err;
    }
    // The user who hit the limit holds 32; another still gets an allocation.
    const auto other = uclient(two_clients(port, tag('9')));
    EXPECT_NE(other.out.find(relayed), std::string::npos) << other.out;
}

TEST(RelayTurn, GarbageNeverStopsTheRelay) {
    Relay relay;
    asio::io_context io;
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), relay.port());
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));

    // Near-misses of real messages: a signed Allocate request cut short,
    // given a wrong length, a corrupted fingerprint, an attribute running
    // past the end; then random datagrams, some with the STUN cookie.
    tw::stun::TransactionId id{};
    tw::stun::Builder request(tw::stun::method::allocate, tw::stun::Class::request, id);
    request.add_u32(tw::stun::attr::requested_transport, 17u << 24);
    request.add_text(tw::stun::attr::username, "1:" + tag('a'));
    request.add_fingerprint();
    const tw::Bytes valid = request.take();
    std::vector<tw::Bytes> datagrams;
    for (std::size_t cut = 0; cut < valid.size(); ++cut) datagrams.emplace_back(valid.begin(), valid.begin() + cut);
    for (std::size_t at = 2; at < valid.size(); ++at) {
        tw::Bytes bent = valid;
        bent[at] ^= 0x5a;
        datagrams.push_back(bent);
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255), size(0, 600);
    for (int i = 0; i < 10000; ++i) {
        tw::Bytes junk(static_cast<std::size_t>(size(random)));
        for (auto& b : junk) b = static_cast<std::uint8_t>(byte(random));
        if (i % 2 == 0 && junk.size() >= 8) {
            junk[0] &= 0x3f, junk[4] = 0x21, junk[5] = 0x12, junk[6] = 0xa4, junk[7] = 0x42;
        } else if (i % 3 == 0 && !junk.empty()) {
            junk[0] = static_cast<std::uint8_t>(0x40 | (junk[0] & 0x0f));
        }
        datagrams.push_back(std::move(junk));
    }
    // Paced a little, so the flood reaches the relay rather than filling
    // the socket buffers.
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        socket.send_to(asio::buffer(datagrams[i]), to);
        if (i % 256 == 0) std::this_thread::sleep_for(1ms);
    }
    // The same over a stream, where a bad frame closes only that connection.
    for (int i = 0; i < 20; ++i) {
        asio::ip::tcp::socket stream(io);
        stream.connect({asio::ip::make_address_v4("127.0.0.1"), relay.port()});
        boost::system::error_code ignored;
        asio::write(stream, asio::buffer(datagrams[datagrams.size() - 1 - static_cast<std::size_t>(i)]), ignored);
    }

    const auto served = uclient(two_clients(relay.port(), tag('b')));
    EXPECT_NE(served.out.find("tot_recv_msgs=10"), std::string::npos) << served.out;
    EXPECT_FALSE(relay.child().wait(0ms)) << relay.child().err();
}

}  // namespace
