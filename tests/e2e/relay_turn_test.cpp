// The relay's TURN service against an independent client, coturn's
// turnutils_uclient, over UDP, TCP and TLS on the loopback address; and
// against a client of the test's own where the exact answers matter.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "relay/credentials.hpp"
#include "relay/stun.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kSecret = "4f1c2b9d8e7a6f5041322314a5b6c7d8e9f00112233445566778899aabbccdd";

std::string tag(char c) { return std::string(32, c); }

// Outside development mode the relay advertises a public address (one no
// test sends anything to) while it listens on loopback.
constexpr const char* kPublicAddress = "203.0.114.9";

// The relay with TLS, in development mode unless asked otherwise, fed its
// configuration through a pipe it keeps reading until the test ends.
class Relay {
public:
    explicit Relay(bool development = true, twtest::EnvChanges env = {}) : env_(std::move(env)) {
        const auto tls = twtest::make_tls_files(dir_.path());
        // A port free when chosen may be taken before the relay binds it (or
        // the TLS port above it) by another test running alongside.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (start(development, tls)) return;
            if (child_->out().find("already in use") == std::string::npos) break;
        }
        ADD_FAILURE() << "the relay did not start: " << child_->out();
    }
    ~Relay() {
        ::close(input_);
        child_->wait(5s);
    }

    std::uint16_t port() const { return port_; }
    twtest::ChildProcess& child() { return *child_; }

private:
    bool start(bool development, const twtest::TlsFiles& tls) {
        if (input_ >= 0) ::close(input_);
        if (child_) child_->wait(5s);
        port_ = twtest::free_port_pair();
        const auto fifo = dir_.path() / ("stdin-" + std::to_string(port_));
        ::mkfifo(fifo.c_str(), 0600);
        child_ = std::make_unique<twtest::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" < \"$1\"", TW_RELAY_BIN, fifo.string()}, env_);
        input_ = ::open(fifo.c_str(), O_WRONLY);
        const tw::Json config = {{"secret", kSecret},       {"port", port_},         {"publicIP", development ? "127.0.0.1" : kPublicAddress},
                                 {"bind", "127.0.0.1"},     {"minPort", 50000},      {"maxPort", 50999},
                                 {"maxMbps", 100},          {"development", development}, {"certificate", tls.cert.string()},
                                 {"privateKey", tls.key.string()}, {"hostname", "localhost"}};
        const std::string line = tw::json_compact(config) + "\n";
        EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        if (!child_->wait_for_stdout("\"status\":", 10s)) return false;
        return child_->out().find("\"status\":\"ready\"") != std::string::npos;
    }

    twtest::EnvChanges env_;
    twtest::TempDir dir_;
    std::uint16_t port_ = 0;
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
    const std::int64_t now = tw::unix_seconds(tw::system_wall_clock().now());
    const std::vector<Case> cases = {
        {"udp", two_clients(port, tag('1')), relayed},
        {"tcp", with(two_clients(port, tag('2')), {"-t"}), relayed},
        {"tls", with(two_clients(tls_port, tag('3')), {"-t", "-S"}), relayed},
        {"explicit credential", explicit_user(port, now + 3600, tag('4')), "tot_recv_msgs=4"},
        {"expired", explicit_user(port, now - 5, tag('5')), refused},
        {"far future", explicit_user(port, now + 86400 + 120, tag('5')), refused},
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

// Without "-s" the independent client relays over TURN channels whose
// numbers it picks at random from 0x4000..0x7FFF: ten client pairs bind
// twenty of them, over each transport.
TEST(RelayTurn, RelaysOverTheChannelsTheIndependentClientPicks) {
    Relay relay;
    const auto port = relay.port();
    const auto tls_port = static_cast<std::uint16_t>(port + 1);
    auto channels = [](std::uint16_t to, const std::string& user) {
        return std::vector<std::string>{"-y", "-c", "-n", "5", "-m", "20", "-l", "160", "-z", "5", "-W", kSecret,
                                        "-u", user, "-p", std::to_string(to)};
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"udp", channels(port, tag('c'))},
        {"tcp", with(channels(port, tag('d')), {"-t"})},
        {"tls", with(channels(tls_port, tag('e')), {"-t", "-S"})},
    };
    std::vector<std::future<twtest::ProcessResult>> runs;
    for (const auto& c : cases) runs.push_back(std::async(std::launch::async, uclient, c.second));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto result = runs[i].get();
        EXPECT_NE(result.out.find("tot_recv_msgs=100"), std::string::npos)
            << cases[i].first << "\n" << result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000 : 0)
            << result.err;
    }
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

namespace stun = tw::stun;
using asio::ip::udp;

std::optional<tw::Bytes> receive(udp::socket& socket, std::chrono::milliseconds within) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    tw::Bytes bytes(2048);
    udp::endpoint from;
    bytes.resize(socket.receive_from(asio::buffer(bytes), from));
    return bytes;
}

stun::Address loopback(std::uint16_t port) { return stun::Address::v4(0x7f000001, port); }

// A TURN client of the test's own over UDP or TCP: one socket, so at most
// one allocation, with a credential made the way the server issues them.
class RawClient {
public:
    RawClient(asio::io_context& io, std::uint16_t relay_port, const std::string& tag, bool stream = false)
        : udp_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          tcp_(io),
          relay_(asio::ip::address_v4::loopback(), relay_port),
          username_(std::to_string(tw::unix_seconds(tw::system_wall_clock().now()) + 3600) + ":" + tag),
          key_(stun::long_term_key(username_, tw::relay::kRealm, tw::relay::turn_password(kSecret, username_))) {
        if (stream) tcp_.connect({relay_.address(), relay_port});
    }

    // A signed request; the relay's first challenge supplies the nonce. The
    // answer is 0 for success, else its error code (-1: no answer).
    int request(std::uint16_t method, const std::function<void(stun::Builder&)>& add) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            stun::TransactionId id;
            tw::random_fill(id.data(), id.size());
            stun::Builder b(method, stun::Class::request, id);
            add(b);
            if (!nonce_.empty()) {
                b.add_text(stun::attr::username, username_);
                b.add_text(stun::attr::realm, tw::relay::kRealm);
                b.add_text(stun::attr::nonce, nonce_);
                b.add_integrity(key_);
            }
            b.add_fingerprint();
            send(b.bytes());
            while (const auto bytes = receive(2s)) {
                const auto answer = stun::Message::parse(*bytes);
                if (!answer || answer->transaction_id() != id) continue;
                if (answer->cls() == stun::Class::success) {
                    if (const auto relayed = answer->xor_address(stun::attr::xor_relayed_address)) relayed_ = *relayed;
                    return 0;
                }
                const int code = answer->error_code() ? answer->error_code()->code : -1;
                reason_ = answer->error_code() ? std::string(answer->error_code()->reason) : std::string();
                const auto nonce = answer->text(stun::attr::nonce);
                if ((code != 401 && code != 438) || !nonce || attempt > 0) return code;
                nonce_ = std::string(*nonce);
                break;
            }
        }
        return -1;
    }

    int allocate() {
        return request(stun::method::allocate, [](stun::Builder& b) { b.add_u32(stun::attr::requested_transport, 17u << 24); });
    }
    int permit(const stun::Address& peer) { return permit_all({peer}); }
    // One CreatePermission request naming every peer given.
    int permit_all(const std::vector<stun::Address>& peers) {
        return request(stun::method::create_permission, [&](stun::Builder& b) {
            for (const auto& peer : peers) b.add_xor_address(stun::attr::xor_peer_address, peer);
        });
    }
    int bind_channel(std::uint16_t channel, const stun::Address& peer) {
        return request(stun::method::channel_bind, [&](stun::Builder& b) {
            b.add_u32(stun::attr::channel_number, std::uint32_t{channel} << 16);
            b.add_xor_address(stun::attr::xor_peer_address, peer);
        });
    }
    void send_indication(const stun::Address& peer, const std::string& payload) {
        stun::TransactionId id;
        tw::random_fill(id.data(), id.size());
        stun::Builder b(stun::method::send, stun::Class::indication, id);
        b.add_xor_address(stun::attr::xor_peer_address, peer);
        b.add(stun::attr::data, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
        send(b.bytes());
    }
    void send(stun::ByteView bytes) {
        if (tcp_.is_open()) {
            asio::write(tcp_, asio::buffer(bytes.data(), bytes.size()));
        } else {
            udp_.send_to(asio::buffer(bytes.data(), bytes.size()), relay_);
        }
    }
    // One datagram, or one frame of the stream with its padding.
    std::optional<tw::Bytes> receive(std::chrono::milliseconds within) {
        if (!tcp_.is_open()) return ::receive(udp_, within);
        const auto until = std::chrono::steady_clock::now() + within;
        tw::Bytes frame(4);
        if (!read_until(frame.data(), 4, until)) return std::nullopt;
        const auto length = stun::stream_frame_length(std::span<const std::uint8_t, 4>(frame.data(), 4));
        if (!length) return std::nullopt;
        frame.resize(*length);
        if (!read_until(frame.data() + 4, *length - 4, until)) return std::nullopt;
        return frame;
    }

    const stun::Address& relayed() const { return relayed_; }
    // The reason phrase of the last error answer.
    const std::string& reason() const { return reason_; }

private:
    // A frame cut short fails the wait instead of blocking the test.
    bool read_until(std::uint8_t* to, std::size_t n, std::chrono::steady_clock::time_point until) {
        while (n > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{tcp_.native_handle(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            const auto got = ::recv(tcp_.native_handle(), to, n, 0);
            if (got <= 0) return false;
            to += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    udp::socket udp_;
    asio::ip::tcp::socket tcp_;
    udp::endpoint relay_;
    std::string username_;
    stun::LongTermKey key_;
    std::string nonce_;
    stun::Address relayed_;
    std::string reason_;
};

tw::Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(RelayTurn, RefusesThe513thAllocationAndCountsReleasedOnes) {
    Relay relay;
    asio::io_context io;
    std::vector<std::unique_ptr<RawClient>> clients;
    // 16 users with 32 allocations each: the per-user limit never bites.
    for (int i = 0; i < 512; ++i) {
        clients.push_back(std::make_unique<RawClient>(io, relay.port(), tag("0123456789abcdef"[i / 32])));
        ASSERT_EQ(clients.back()->allocate(), 0) << "allocation " << i + 1;
    }
    // A user with no allocation yet meets the total limit.
    RawClient late(io, relay.port(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(late.allocate(), 486);
    // A deleted allocation gives its place back.
    ASSERT_EQ(clients.front()->request(stun::method::refresh, [](stun::Builder& b) { b.add_u32(stun::attr::lifetime, 0); }),
              0);
    EXPECT_EQ(late.allocate(), 0);
}

// Every allocation but a UDP one over IPv4, and every TCP peer connection,
// is refused after authentication with the reason the server's hosts read.
TEST(RelayTurn, RefusesOtherAllocationsAndTcpPeersWithTheirReasons) {
    Relay relay;
    asio::io_context io;
    const auto transport = [](std::uint32_t protocol) {
        return [protocol](stun::Builder& b) { b.add_u32(stun::attr::requested_transport, protocol << 24); };
    };
    const auto udp_with_family = [](std::uint32_t family) {
        return [family](stun::Builder& b) {
            b.add_u32(stun::attr::requested_transport, 17u << 24);
            b.add_u32(stun::attr::requested_address_family, family << 24);
        };
    };
    const struct {
        std::string name;
        std::uint16_t method;
        std::function<void(stun::Builder&)> add;
        int code;
        std::string reason;
    } cases[] = {
        {"tcp allocation", stun::method::allocate, transport(6), 442, "TCP peer allocations are disabled"},
        {"sctp allocation", stun::method::allocate, transport(132), 442, "Unsupported relay allocation"},
        {"icmp allocation", stun::method::allocate, transport(1), 442, "Unsupported relay allocation"},
        {"ipv6 allocation", stun::method::allocate, udp_with_family(2), 440, "Unsupported relay allocation"},
        {"connect", stun::method::connect,
         [](stun::Builder& b) { b.add_xor_address(stun::attr::xor_peer_address, stun::Address::v4(0x08080808, 80)); },
         442, "TCP peer connections are disabled"},
        {"connection bind", stun::method::connection_bind,
         [](stun::Builder& b) { b.add_u32(stun::attr::connection_id, 7); }, 442, "TCP peer connections are disabled"},
    };
    for (const bool stream : {false, true}) {
        for (const auto& c : cases) {
            RawClient client(io, relay.port(), tag('e'), stream);
            EXPECT_EQ(client.request(c.method, c.add), c.code) << c.name << (stream ? " over tcp" : "");
            EXPECT_EQ(client.reason(), c.reason) << c.name << (stream ? " over tcp" : "");
        }
    }
    // None of them counted against the user: a UDP allocation over IPv4 follows.
    RawClient client(io, relay.port(), tag('e'));
    EXPECT_EQ(client.request(stun::method::allocate, udp_with_family(1)), 0);
}

TEST(RelayTurn, PrivateAndLoopbackPeersReceiveNothingOutsideDevelopmentMode) {
    Relay relay(false);
    asio::io_context io;
    udp::socket peer(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto peer_port = peer.local_endpoint().port();
    RawClient client(io, relay.port(), tag('c'));
    ASSERT_EQ(client.allocate(), 0);
    ASSERT_EQ(client.relayed().v4_bits(), asio::ip::make_address_v4(kPublicAddress).to_uint());

    const std::vector<std::pair<std::string, stun::Address>> refused = {
        {"loopback", loopback(peer_port)},
        {"private", stun::Address::v4(0x0a000005, 5000)},
        {"LAN", stun::Address::v4(0xc0a80101, 5000)},
    };
    for (const auto& [name, address] : refused) {
        EXPECT_EQ(client.permit(address), 403) << name;
        EXPECT_EQ(client.bind_channel(0x4000, address), 403) << name;
    }
    // A public peer is granted (nothing is sent to it), so the refusals
    // above are the policy's and not a malformed request's.
    EXPECT_EQ(client.permit(stun::Address::v4(0x08080808, 5000)), 0);

    client.send_indication(loopback(peer_port), "to a loopback peer");
    const auto frame = stun::build_channel_data(0x4000, bytes_of("on an unbound channel"), false);
    client.send(frame);
    EXPECT_FALSE(receive(peer, 500ms));
}

// One allocation holds at most 1024 permissions. Peers it already has are
// refreshed even at the limit, and a refused request grants none of its peers.
TEST(RelayTurn, LimitsThePermissionsOfOneAllocation) {
    constexpr std::uint32_t kLimit = 1024;
    Relay relay;
    asio::io_context io;
    RawClient client(io, relay.port(), tag('d'));
    ASSERT_EQ(client.allocate(), 0);
    // Loopback peers are permitted in development mode; none is sent anything.
    const auto peer = [](std::uint32_t i) { return stun::Address::v4(0x7f010000 + i, 5000); };
    const auto peers = [&](std::uint32_t from, std::uint32_t to) {
        std::vector<stun::Address> out;
        for (auto i = from; i < to; ++i) out.push_back(peer(i));
        return out;
    };
    for (std::uint32_t from = 0; from < kLimit - 1; from += 100) {
        ASSERT_EQ(client.permit_all(peers(from, std::min(from + 100, kLimit - 1))), 0) << from;
    }
    EXPECT_EQ(client.permit_all({peer(kLimit - 1), peer(kLimit)}), 508);
    // Had the refused request granted either peer, this one would not fit.
    EXPECT_EQ(client.permit(peer(kLimit)), 0);
    EXPECT_EQ(client.permit(peer(kLimit - 1)), 508);
    EXPECT_EQ(client.bind_channel(0x4000, peer(kLimit - 1)), 508);

    EXPECT_EQ(client.permit_all(peers(0, 100)), 0);
    EXPECT_EQ(client.permit_all({peer(5), peer(5), peer(kLimit)}), 0);
    // The refused ChannelBind left channel 0x4000 free for another peer.
    EXPECT_EQ(client.bind_channel(0x4000, peer(7)), 0);
}

// Channel numbers 0x4000..0x7FFF, as RFC 5766 allows them (RFC 8656's
// narrower range up to 0x4FFF included), then ChannelData both ways between a
// UDP client and one over UDP or TCP (where frames are padded).
class RelayChannels : public testing::TestWithParam<bool> {};

TEST_P(RelayChannels, RelaysChannelDataBetweenTwoAllocations) {
    Relay relay;
    asio::io_context io;
    RawClient a(io, relay.port(), tag('a'), GetParam());
    RawClient b(io, relay.port(), tag('b'));
    ASSERT_EQ(a.allocate(), 0);
    ASSERT_EQ(b.allocate(), 0);

    const std::vector<std::pair<std::uint16_t, int>> numbers = {
        {0x3FFF, 400}, {0x8000, 400}, {0xFFFF, 400}, {0x4000, 0}};
    for (const auto& [number, expected] : numbers) EXPECT_EQ(a.bind_channel(number, b.relayed()), expected) << number;
    // A channel stays with its peer, and a peer with its channel.
    EXPECT_EQ(a.bind_channel(0x4001, b.relayed()), 400);
    // Without B's permission for A, what A sends never reaches B, though
    // both are the relay's own allocations.
    a.send(stun::build_channel_data(0x4000, bytes_of("unpermitted"), GetParam()));
    EXPECT_FALSE(b.receive(300ms));
    ASSERT_EQ(b.permit(a.relayed()), 0);

    // B has no channel to A yet: A's ChannelData reaches B as a Data indication.
    a.send(stun::build_channel_data(0x4000, bytes_of("first"), GetParam()));
    const auto data = b.receive(2s);
    ASSERT_TRUE(data);
    const auto indication = stun::Message::parse(*data);
    ASSERT_TRUE(indication);
    EXPECT_EQ(indication->method(), stun::method::data);
    EXPECT_EQ(indication->xor_address(stun::attr::xor_peer_address), a.relayed());
    ASSERT_TRUE(indication->find(stun::attr::data));
    EXPECT_EQ(tw::Bytes(indication->find(stun::attr::data)->value.begin(), indication->find(stun::attr::data)->value.end()),
              bytes_of("first"));

    // With B's own channel to A, both directions travel as ChannelData.
    ASSERT_EQ(b.bind_channel(0x7FFF, a.relayed()), 0);
    const struct {
        RawClient& from;
        RawClient& to;
        std::uint16_t sent_on, arrives_on;
        bool padded;
    } hops[] = {{a, b, 0x4000, 0x7FFF, GetParam()}, {b, a, 0x7FFF, 0x4000, false}};
    for (const auto& hop : hops) {
        const auto payload = bytes_of("odd-sized payload " + std::to_string(hop.sent_on));
        hop.from.send(stun::build_channel_data(hop.sent_on, payload, hop.padded));
        const auto got = hop.to.receive(2s);
        ASSERT_TRUE(got) << hop.sent_on;
        const auto frame = stun::parse_channel_data(*got);
        ASSERT_TRUE(frame) << hop.sent_on;
        EXPECT_EQ(frame->channel, hop.arrives_on);
        EXPECT_EQ(tw::Bytes(frame->payload.begin(), frame->payload.end()), payload);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayChannels, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "udp"; });

// Allocations spread over the relay's network threads: pairs of clients
// relay numbered packets to each other, interleaved, over channels one way
// and Data indications the other. Whatever the kernel drops, what arrives
// comes in the order it was sent.
TEST(RelayTurn, KeepsEachAllocationsPacketsInOrderOnEveryThread) {
    Relay relay(true, {{"TESSELLWIND_RELAY_THREADS", "4"}});
    asio::io_context io;
    constexpr int kPairs = 24;
    constexpr int kPackets = 300;
    std::vector<std::unique_ptr<RawClient>> a, b;
    for (int i = 0; i < kPairs; ++i) {
        a.push_back(std::make_unique<RawClient>(io, relay.port(), tag("0123456789abcdef"[i % 16])));
        b.push_back(std::make_unique<RawClient>(io, relay.port(), tag("fedcba9876543210"[i % 16])));
        ASSERT_EQ(a[i]->allocate(), 0);
        ASSERT_EQ(b[i]->allocate(), 0);
        ASSERT_EQ(a[i]->bind_channel(0x4000, b[i]->relayed()), 0);
        ASSERT_EQ(b[i]->permit(a[i]->relayed()), 0);
    }
    const auto numbered = [](int n) { return bytes_of("packet " + std::to_string(n)); };
    for (int n = 0; n < kPackets; ++n) {
        for (int i = 0; i < kPairs; ++i) {
            a[i]->send(stun::build_channel_data(0x4000, numbered(n), false));
            b[i]->send_indication(a[i]->relayed(), "packet " + std::to_string(n));
        }
        if (n % 4 == 3) std::this_thread::sleep_for(1ms);
    }
    // The payload of a Data indication or a ChannelData frame.
    const auto payload = [](const tw::Bytes& bytes) -> std::optional<tw::Bytes> {
        if (const auto frame = stun::parse_channel_data(bytes)) return tw::Bytes(frame->payload.begin(), frame->payload.end());
        const auto indication = stun::Message::parse(bytes);
        if (!indication || !indication->find(stun::attr::data)) return std::nullopt;
        const auto value = indication->find(stun::attr::data)->value;
        return tw::Bytes(value.begin(), value.end());
    };
    std::size_t arrived = 0;
    for (auto* side : {&a, &b}) {
        for (int i = 0; i < kPairs; ++i) {
            int last = -1;
            while (const auto bytes = (*side)[i]->receive(100ms)) {
                const auto data = payload(*bytes);
                ASSERT_TRUE(data) << i;
                const std::string text(data->begin(), data->end());
                const int n = std::stoi(text.substr(text.find(' ') + 1));
                EXPECT_GT(n, last) << "client " << i << " of " << (side == &a ? "a" : "b");
                last = n;
                ++arrived;
            }
            EXPECT_GE(last, 0) << i;
        }
    }
    std::cout << arrived << " of " << 2 * kPairs * kPackets << " packets arrived\n";
}

// Idle stream clients that never authenticate: one address holds at most an
// eighth of a listener's places, and each is closed after a few seconds,
// while a client from another address is served throughout.
TEST(RelayTurn, ClosesUnauthenticatedStreamsAndSharesTheListenerOutByAddress) {
    Relay relay;
    asio::io_context io;
    const auto connect_from = [&](const char* source, std::uint16_t port) {
        auto stream = std::make_unique<asio::ip::tcp::socket>(io);
        stream->open(asio::ip::tcp::v4());
        stream->bind({asio::ip::make_address_v4(source), 0});
        stream->connect({asio::ip::make_address_v4("127.0.0.1"), port});
        return stream;
    };
    // True when the relay closed the stream within `within`.
    const auto closed_within = [](asio::ip::tcp::socket& stream, std::chrono::milliseconds within) {
        pollfd p{stream.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
        char byte;
        return ::recv(stream.native_handle(), &byte, 1, 0) <= 0;
    };
    for (const std::uint16_t port : {relay.port(), static_cast<std::uint16_t>(relay.port() + 1)}) {
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
        for (int i = 0; i < 40; ++i) idle.push_back(connect_from("127.0.0.1", port));
        // The relay takes them in order and closes those past the address's
        // share as it takes them, however long a loaded machine makes it
        // wait; the others stay open for the seconds they have to log in.
        std::size_t refused = 0;
        for (std::size_t i = 32; i < idle.size(); ++i) refused += closed_within(*idle[i], 3s) ? 1 : 0;
        EXPECT_EQ(refused, 8u) << port;
        std::size_t closed_early = 0;
        for (std::size_t i = 0; i < 32; ++i) closed_early += closed_within(*idle[i], 0ms) ? 1 : 0;
        EXPECT_EQ(closed_early, 0u) << port;
        // Another address still gets in, and the idle ones are closed
        // within a few seconds.
        auto other = connect_from("127.0.0.2", port);
        EXPECT_FALSE(closed_within(*other, 1s)) << port;
        for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE(closed_within(*idle[i], 8s)) << port << " " << i;
    }
    // Over TCP a Binding request from the other address is answered.
    auto other = connect_from("127.0.0.2", relay.port());
    stun::TransactionId id{};
    const tw::Bytes binding = stun::Builder(stun::method::binding, stun::Class::request, id).take();
    asio::write(*other, asio::buffer(binding));
    pollfd p{other->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char answer[64];
    EXPECT_GE(::recv(other->native_handle(), answer, sizeof answer, 0), 20);
}

}  // namespace
