/*
 * Finds the IPv4 address to advertise: the configured one, else the host's own routed address,
 * else the answer to a STUN query. find_public_address picks the source and applies the same
 * checks to whatever it got. The STUN query borrows the relay's bound listener and waits on it
 * with poll, so it must finish before anything else reads from that socket. Host names are looked
 * up on a detached thread that shares its result with the caller.
 */
#include "relay/public_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/buffer.hpp>

#include "base/crypto.hpp"

namespace tw::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr const char* kNotPublic = "A public IPv4 address is required for the voice relay";
constexpr const char* kNotDiscovered =
    "Could not discover the public relay address. Set relay.publicIP in server.json and allow the relay ports";
constexpr const char* kPortChanged =
    "The router changes the relay port. Forward the relay ports or set relay.publicIP after configuring the router";
// Larger answers are cut short and then fail to decode.
constexpr std::size_t kReadBuffer = 2048;

// The first IPv4 address of `host`, resolved within `limit`. The lookup runs
// on a thread of its own that is left behind when it takes longer: the
// resolver cannot be interrupted, and the relay must not wait on a stuck one
// past the time the server gives it to report.
std::optional<std::uint32_t> resolve_ipv4(const std::string& host, std::chrono::milliseconds limit) {
    if (const auto ip = parse_ipv4(host)) return ip;
    struct Lookup {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::optional<std::uint32_t> ip;
    };
    // Owned by both sides, since the thread may finish after this function has returned; for the
    // same reason the thread takes its own copy of host.
    const auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* found = nullptr;
            std::optional<std::uint32_t> ip;
            if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
                for (const addrinfo* a = found; a; a = a->ai_next) {
                    if (a->ai_family != AF_INET) continue;
                    // Converted to host byte order, which address_v4 expects.
                    ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
                    break;
                }
                ::freeaddrinfo(found);
            }
            const std::lock_guard lock(lookup->mutex);
            lookup->ip = ip;
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(lookup->mutex);
    // The predicate covers a lookup that finished before the wait began. After a timeout ip is
    // still empty, as the thread sets ip and done together under the lock.
    lookup->finished.wait_for(lock, limit, [&] { return lookup->done; });
    return lookup->ip;
}

// Puts the listener back into the blocking mode it had, whatever way the
// discovery ends.
class NonBlockingWhileAlive {
public:
    // Needed because poll can report a datagram that is gone by the time it is read; a blocking
    // read would then wait past the deadline. The old mode is saved before it is changed.
    explicit NonBlockingWhileAlive(udp::socket& socket) : socket_(socket), before_(socket.non_blocking()) {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
    }
    ~NonBlockingWhileAlive() {
        boost::system::error_code ignored;
        socket_.non_blocking(before_, ignored);
    }
    NonBlockingWhileAlive(const NonBlockingWhileAlive&) = delete;
    NonBlockingWhileAlive& operator=(const NonBlockingWhileAlive&) = delete;

private:
    udp::socket& socket_;
    bool before_;
};

}  // namespace

std::optional<stun::Address> route_probe(asio::io_context& io, const stun::Address& probe) {
    boost::system::error_code ec;
    udp::socket socket(io);
    socket.open(udp::v4(), ec);
    if (!ec) socket.connect({asio::ip::address_v4(probe.v4_bits()), probe.port}, ec);
    if (ec) return std::nullopt;
    const auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return std::nullopt;
    // The port is the temporary one of this socket, so only the address means anything for the
    // relay.
    return stun::Address::v4(local.address().to_v4().to_uint(), local.port());
}

Result<stun::Address> discover_mapped_address(udp::socket& listener, const HostPort& server,
                                              std::chrono::milliseconds deadline) {
    // Lookup and answer each get the full deadline: with the default 5 seconds the call can take
    // about 10.
    const auto ip = resolve_ipv4(server.host, deadline);
    if (!ip) return fail("The STUN server " + server.host + " could not be resolved");
    const udp::endpoint target(asio::ip::address_v4(*ip), server.port);

    stun::TransactionId id;
    const Bytes random = random_bytes(id.size());
    std::copy(random.begin(), random.end(), id.begin());
    const Bytes request = stun::Builder(stun::method::binding, stun::Class::request, id).take();

    const NonBlockingWhileAlive non_blocking(listener);
    boost::system::error_code ec;
    listener.send_to(asio::buffer(request), target, 0, ec);
    if (ec) return fail(ec.message());
    const auto until = Clock::now() + deadline;

    std::array<std::uint8_t, kReadBuffer> buffer;
    for (;;) {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return fail("The STUN server did not answer");
        pollfd readable{listener.native_handle(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return fail(system_error_text(errno));
        // A timeout or an interrupted poll goes back to the clock, which alone decides when the
        // time is up.
        if (ready <= 0) continue;
        udp::endpoint sender;
        const std::size_t n = listener.receive_from(asio::buffer(buffer), sender, 0, ec);
        // A datagram whose checksum failed leaves nothing to read after all;
        // a late ICMP report of an earlier send is no answer either.
        if (ec == asio::error::would_block || ec == asio::error::connection_refused) continue;
        if (ec) return fail(ec.message());
        // The port is open to others as well, so a datagram from elsewhere is passed over and not
        // treated as an error.
        if (sender != target) continue;
        const auto answer = stun::Message::parse(stun::ByteView(buffer.data(), n));
        if (!answer || answer->method() != stun::method::binding || answer->cls() != stun::Class::success ||
            answer->transaction_id() != id) {
            continue;
        }
        // The first matching answer settles it; without the attribute there is no further wait.
        if (const auto mapped = answer->xor_address(stun::attr::xor_mapped_address)) return *mapped;
        return fail("The STUN server's answer carries no XOR-MAPPED-ADDRESS");
    }
}

Result<std::uint32_t> find_public_address(asio::io_context& io, udp::socket& listener, const Config& config,
                                          const DiscoverySettings& settings) {
    const auto port = static_cast<std::uint16_t>(config.port);
    stun::Address found;
    if (!config.public_ip.empty()) {
        const auto ip = parse_ipv4(config.public_ip);
        if (!ip) return fail(kNotPublic);
        found = stun::Address::v4(*ip, port);
    } else {
        // The probed address counts only if it is public: behind a NAT it is a private one, and
        // the STUN server is asked instead.
        const auto local = settings.route_probe ? route_probe(io, *settings.route_probe) : std::nullopt;
        if (local && is_public(*local)) {
            found = stun::Address::v4(local->v4_bits(), port);
        } else {
            if (!settings.stun_server) return fail(kNotDiscovered);
            const auto mapped = discover_mapped_address(listener, *settings.stun_server);
            // The detailed error is replaced by one that tells the operator what to set.
            if (!mapped) return fail(kNotDiscovered);
            found = *mapped;
        }
    }
    if (found.ipv6 || !(is_public(found) || (config.development && is_loopback(found)))) return fail(kNotPublic);
    // Configured and local addresses were given this port themselves, so the test fails only for a
    // mapped one: a listener on 3478 seen from outside at 51000 is refused, because the advertised
    // URLs would name a port that does not lead here.
    if (found.port != port) return fail(kPortChanged);
    return found.v4_bits();
}

}  // namespace tw::relay
