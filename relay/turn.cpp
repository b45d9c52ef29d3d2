#include "relay/turn.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/crypto.hpp"
#include "relay/credentials.hpp"
#include "relay/limits.hpp"
#include "relay/stun.hpp"

namespace tw::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

constexpr auto kDefaultLifetime = std::chrono::seconds(600);
constexpr auto kMaxLifetime = std::chrono::seconds(3600);
constexpr auto kPermissionLifetime = std::chrono::seconds(300);
constexpr auto kChannelLifetime = std::chrono::seconds(600);
constexpr auto kSweepPeriod = std::chrono::seconds(1);
constexpr auto kIdleRead = std::chrono::seconds(90);
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr std::size_t kConnectionsPerListener = 256;
// One address's share of a listener's connections, so that a few hosts
// cannot hold them all.
constexpr std::size_t kConnectionsPerAddress = kConnectionsPerListener / 8;
// A stream client must have an allocation (so: have authenticated) this
// soon after connecting, its TLS handshake included, or it is closed.
constexpr auto kAuthenticateWithin = std::chrono::seconds(5);
constexpr int kPortAttempts = 32;
// What a stream client may have waiting to be written; past it relayed
// packets are dropped like any other over-budget packet.
constexpr std::size_t kMaxQueuedBytes = 512 * 1024;
// Peers one allocation may hold permissions for. Every permission is an
// entry the client alone decides to add, so without a ceiling one
// credential could grow the relay's memory for as long as it keeps asking.
constexpr std::size_t kMaxPermissions = 1024;
constexpr std::uint32_t kUdp = 17;
// Every allocation but a UDP one over IPv4 gets this reason (a TCP one its own).
constexpr std::string_view kUnsupportedAllocation = "Unsupported relay allocation";
constexpr std::uint32_t kTcp = 6;

constexpr std::array<std::uint16_t, 17> kKnownAttributes = {
    stun::attr::username,           stun::attr::message_integrity, stun::attr::channel_number,
    stun::attr::lifetime,           stun::attr::xor_peer_address,  stun::attr::data,
    stun::attr::realm,              stun::attr::nonce,             stun::attr::requested_address_family,
    stun::attr::even_port,          stun::attr::requested_transport, stun::attr::dont_fragment,
    stun::attr::reservation_token,  stun::attr::message_integrity_sha256, stun::attr::xor_mapped_address,
    stun::attr::error_code,         stun::attr::connection_id};

stun::Address to_address(const udp::endpoint& e) {
    stun::Address a;
    if (e.address().is_v4()) return stun::Address::v4(e.address().to_v4().to_uint(), e.port());
    const auto bytes = e.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
    a.ipv6 = true;
    a.port = e.port();
    return a;
}

// Whether granting `peers` keeps an allocation within its permissions; a
// peer that already has one only has it refreshed and costs nothing.
bool permissions_fit(const std::map<std::uint32_t, Clock::time_point>& held, std::vector<std::uint32_t> peers) {
    std::ranges::sort(peers);
    const auto repeated = std::ranges::unique(peers);
    peers.erase(repeated.begin(), repeated.end());
    const auto fresh = std::ranges::count_if(peers, [&](std::uint32_t ip) { return !held.contains(ip); });
    return held.size() + static_cast<std::size_t>(fresh) <= kMaxPermissions;
}

udp::endpoint to_endpoint(const stun::Address& a) {
    return {asio::ip::address_v4(a.v4_bits()), a.port};
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Where a client's bytes go back: the UDP listener to its address, or its
// TCP or TLS connection.
class Link {
public:
    virtual ~Link() = default;
    virtual void send(Bytes frame) = 0;
    virtual bool stream() const = 0;
};

class UdpLink final : public Link {
public:
    UdpLink(udp::socket& socket, udp::endpoint to) : socket_(socket), to_(to) {}
    void send(Bytes frame) override {
        error_code ignored;
        socket_.send_to(asio::buffer(frame), to_, 0, ignored);
    }
    bool stream() const override { return false; }

private:
    udp::socket& socket_;
    udp::endpoint to_;
};

// A client's transport: the connection (none for UDP) and its address. One
// allocation at most exists per origin.
struct Origin {
    const void* connection = nullptr;
    udp::endpoint remote;
    bool operator<(const Origin& other) const {
        return std::tie(connection, remote) < std::tie(other.connection, other.remote);
    }
};

struct Channel {
    udp::endpoint peer;
    Clock::time_point expires;
};

}  // namespace

class TurnServer::Impl : public std::enable_shared_from_this<TurnServer::Impl> {
public:
    Impl(asio::io_context& io, TurnSettings settings, udp::socket& udp_listener, tcp::acceptor& tcp_listener,
         tcp::acceptor& tls_listener, asio::ssl::context& tls_context)
        : io_(io),
          settings_(std::move(settings)),
          udp_(udp_listener),
          tcp_(tcp_listener),
          tls_(tls_listener),
          tls_context_(tls_context),
          total_(static_cast<std::uint64_t>(settings_.max_mbps) * 125'000, kTotalBurst, Clock::now()),
          policy_(settings_.public_ip, settings_.development, allocator_),
          sweep_(io),
          random_(std::random_device{}()) {}

    void start();

    // One message from a client: a STUN message or a ChannelData frame.
    void on_client_message(const Origin& origin, const std::shared_ptr<Link>& link, stun::ByteView bytes);
    // A client's connection ended: so does its allocation.
    void on_connection_closed(const Origin& origin);
    // Ends every allocation: an allocation holds its client's connection,
    // which holds this server, so nothing else would free them.
    void release_all();

    struct Allocation;

    // The allocation's bucket first, then the total one; no waiting.
    bool fits_budget(Allocation& allocation, std::size_t bytes);
    const PeerPolicy& policy() const { return policy_; }
    Allocator& allocator() { return allocator_; }
    TokenBucket& total() { return total_; }

    std::size_t connections_tcp = 0;
    std::size_t connections_tls = 0;
    std::map<asio::ip::address, std::size_t> tcp_by_address;
    std::map<asio::ip::address, std::size_t> tls_by_address;

    bool allocated(const Origin& origin) const { return allocations_.contains(origin); }

private:
    void receive_udp();
    void accept_tcp();
    void accept_tls();
    void sweep();

    void answer(const Origin& origin, const std::shared_ptr<Link>& link, Bytes reply);
    void on_request(const Origin& origin, const std::shared_ptr<Link>& link, const stun::Message& request);
    void on_send(const Origin& origin, const stun::Message& indication);
    void on_channel_data(const Origin& origin, stun::ByteView bytes);

    void allocate(const Origin& origin, const std::shared_ptr<Link>& link, const stun::Message& request,
                  const std::string& username, const Credential& credential);
    void release(std::map<Origin, std::shared_ptr<Allocation>>::iterator it);

    asio::io_context& io_;
    TurnSettings settings_;
    udp::socket& udp_;
    tcp::acceptor& tcp_;
    tcp::acceptor& tls_;
    asio::ssl::context& tls_context_;
    NonceIssuer nonces_;
    Allocator allocator_;
    TokenBucket total_;
    PeerPolicy policy_;
    asio::steady_timer sweep_;
    std::mt19937 random_;
    std::map<Origin, std::shared_ptr<Allocation>> allocations_;
    std::array<std::uint8_t, 65536> udp_buffer_{};
    udp::endpoint udp_from_;
};

struct TurnServer::Impl::Allocation : std::enable_shared_from_this<Allocation> {
    Allocation(Impl& server, asio::io_context& io) : server(server), relay(io) {}

    Impl& server;
    std::shared_ptr<Link> link;
    std::string username;
    Credential credential;
    udp::socket relay;
    std::uint16_t port = 0;
    TokenBucket bucket{kAllocationRate, kAllocationBurst, Clock::now()};
    Clock::time_point expires;
    // The Allocate that made it, answered again when retransmitted.
    stun::TransactionId transaction{};
    Bytes allocate_reply;
    std::map<std::uint32_t, Clock::time_point> permissions;
    std::map<std::uint16_t, Channel> channels;
    std::array<std::uint8_t, 65536> buffer{};
    udp::endpoint from;

    bool has_permission(const udp::endpoint& peer, Clock::time_point now) const {
        const auto it = permissions.find(peer.address().to_v4().to_uint());
        return it != permissions.end() && it->second > now;
    }

    void send_to_peer(const udp::endpoint& peer, stun::ByteView payload) {
        if (!has_permission(peer, Clock::now()) || !server.policy().allowed(to_address(peer))) return;
        if (!server.fits_budget(*this, payload.size())) return;
        error_code ignored;
        relay.send_to(asio::buffer(payload.data(), payload.size()), peer, 0, ignored);
    }

    void receive() {
        relay.async_receive_from(asio::buffer(buffer), from,
                                 [self = shared_from_this()](error_code ec, std::size_t n) {
                                     if (ec == asio::error::operation_aborted || !self->relay.is_open()) return;
                                     if (!ec) self->from_peer(n);
                                     self->receive();
                                 });
    }

    void from_peer(std::size_t n) {
        if (!from.address().is_v4()) return;
        const auto now = Clock::now();
        if (!has_permission(from, now) || !server.policy().allowed(to_address(from))) return;
        if (!server.fits_budget(*this, n)) return;
        const stun::ByteView payload(buffer.data(), n);
        for (const auto& [number, channel] : channels) {
            if (channel.peer == from && channel.expires > now) {
                link->send(stun::build_channel_data(number, payload, link->stream()));
                return;
            }
        }
        stun::TransactionId id;
        random_fill(id.data(), id.size());
        stun::Builder indication(stun::method::data, stun::Class::indication, id);
        indication.add_xor_address(stun::attr::xor_peer_address, to_address(from));
        indication.add(stun::attr::data, payload);
        link->send(indication.take());
    }
};

bool TurnServer::Impl::fits_budget(Allocation& allocation, std::size_t bytes) {
    const auto now = Clock::now();
    return allocation.bucket.take(bytes, now) && total_.take(bytes, now);
}

namespace {

// A TCP or TLS client: STUN messages and padded ChannelData frames back to
// back on the stream.
template <class Stream>
class Connection final : public Link, public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(TurnServer::Impl& server, std::shared_ptr<TurnServer::Impl> keep, Stream stream, std::size_t& count,
               std::map<asio::ip::address, std::size_t>& by_address, udp::endpoint remote)
        : server_(server),
          keep_(std::move(keep)),
          stream_(std::move(stream)),
          count_(count),
          by_address_(by_address),
          read_timer_(stream_.get_executor()),
          write_timer_(stream_.get_executor()),
          auth_timer_(stream_.get_executor()),
          origin_{this, remote} {
        ++count_;
        ++by_address_[remote.address()];
    }
    ~Connection() override {
        --count_;
        if (const auto it = by_address_.find(origin_.remote.address()); it != by_address_.end() && --it->second == 0)
            by_address_.erase(it);
    }

    void start() {
        auth_timer_.expires_after(kAuthenticateWithin);
        auth_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec && !self->server_.allocated(self->origin_)) self->close();
        });
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            read_head();
        } else {
            arm_read_timer();
            stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (ec) return self->close();
                self->read_head();
            });
        }
    }

    void send(Bytes frame) override {
        if (closed_ || queued_ + frame.size() > kMaxQueuedBytes) return;
        queued_ += frame.size();
        queue_.push_back(std::move(frame));
        if (queue_.size() == 1) write_next();
    }
    bool stream() const override { return true; }

private:
    auto& socket() {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return stream_;
        } else {
            return stream_.next_layer();
        }
    }

    void arm_read_timer() {
        read_timer_.expires_after(kIdleRead);
        read_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) self->close();
        });
    }

    void read_head() {
        arm_read_timer();
        asio::async_read(stream_, asio::buffer(buffer_.data(), 4),
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->close();
                             const auto length = stun::stream_frame_length(std::span<const std::uint8_t, 4>(
                                 self->buffer_.data(), 4));
                             if (!length || *length < 4) return self->close();
                             self->read_body(*length);
                         });
    }

    void read_body(std::size_t length) {
        asio::async_read(stream_, asio::buffer(buffer_.data() + 4, length - 4),
                         [self = this->shared_from_this(), length](error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->server_.on_client_message(self->origin_, self, {self->buffer_.data(), length});
                             if (!self->closed_) self->read_head();
                         });
    }

    void write_next() {
        write_timer_.expires_after(kWriteLimit);
        write_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) self->close();
        });
        asio::async_write(stream_, asio::buffer(queue_.front()),
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                              self->write_timer_.cancel();
                              if (ec) return self->close();
                              self->queued_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              if (!self->queue_.empty()) self->write_next();
                          });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        read_timer_.cancel();
        write_timer_.cancel();
        auth_timer_.cancel();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        server_.on_connection_closed(origin_);
    }

    TurnServer::Impl& server_;
    std::shared_ptr<TurnServer::Impl> keep_;
    Stream stream_;
    std::size_t& count_;
    std::map<asio::ip::address, std::size_t>& by_address_;
    asio::steady_timer read_timer_;
    asio::steady_timer write_timer_;
    asio::steady_timer auth_timer_;
    Origin origin_;
    // The longest frame: a STUN header with a 64 KiB body.
    std::array<std::uint8_t, stun::kHeaderSize + 65536> buffer_{};
    std::deque<Bytes> queue_;
    std::size_t queued_ = 0;
    bool closed_ = false;
};

bool below_share(const std::map<asio::ip::address, std::size_t>& by_address, const udp::endpoint& remote) {
    const auto it = by_address.find(remote.address());
    return it == by_address.end() || it->second < kConnectionsPerAddress;
}

udp::endpoint remote_of(const tcp::socket& socket) {
    error_code ec;
    const auto e = socket.remote_endpoint(ec);
    return {e.address(), e.port()};
}

}  // namespace

void TurnServer::Impl::start() {
    error_code ignored;
    udp_.non_blocking(true, ignored);
    receive_udp();
    accept_tcp();
    if (tls_.is_open()) accept_tls();
    sweep();
}

void TurnServer::Impl::receive_udp() {
    udp_.async_receive_from(asio::buffer(udp_buffer_), udp_from_, [self = shared_from_this()](error_code ec, std::size_t n) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) self->on_client_message(Origin{nullptr, self->udp_from_}, nullptr, {self->udp_buffer_.data(), n});
        self->receive_udp();
    });
}

void TurnServer::Impl::accept_tcp() {
    tcp_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec && self->connections_tcp < kConnectionsPerListener) {
            const auto remote = remote_of(socket);
            if (below_share(self->tcp_by_address, remote))
                std::make_shared<Connection<tcp::socket>>(*self, self, std::move(socket), self->connections_tcp,
                                                          self->tcp_by_address, remote)
                    ->start();
        }
        self->accept_tcp();
    });
}

void TurnServer::Impl::accept_tls() {
    tls_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec && self->connections_tls < kConnectionsPerListener) {
            const auto remote = remote_of(socket);
            using Tls = asio::ssl::stream<tcp::socket>;
            if (below_share(self->tls_by_address, remote))
                std::make_shared<Connection<Tls>>(*self, self, Tls(std::move(socket), self->tls_context_),
                                                  self->connections_tls, self->tls_by_address, remote)
                    ->start();
        }
        self->accept_tls();
    });
}

void TurnServer::Impl::sweep() {
    const auto now = Clock::now();
    for (auto it = allocations_.begin(); it != allocations_.end();) {
        Allocation& a = *it->second;
        if (a.expires <= now) {
            release(it++);
            continue;
        }
        std::erase_if(a.permissions, [&](const auto& p) { return p.second <= now; });
        std::erase_if(a.channels, [&](const auto& c) { return c.second.expires <= now; });
        ++it;
    }
    sweep_.expires_after(kSweepPeriod);
    sweep_.async_wait([self = weak_from_this()](error_code ec) {
        if (ec) return;
        if (const auto s = self.lock()) s->sweep();
    });
}

void TurnServer::Impl::release(std::map<Origin, std::shared_ptr<Allocation>>::iterator it) {
    Allocation& a = *it->second;
    error_code ignored;
    a.relay.close(ignored);
    allocator_.release(a.credential.tag, a.port);
    allocations_.erase(it);
}

void TurnServer::Impl::release_all() {
    while (!allocations_.empty()) release(allocations_.begin());
}

void TurnServer::Impl::on_connection_closed(const Origin& origin) {
    if (const auto it = allocations_.find(origin); it != allocations_.end()) release(it);
}

void TurnServer::Impl::answer(const Origin& origin, const std::shared_ptr<Link>& link, Bytes reply) {
    if (link) {
        link->send(std::move(reply));
        return;
    }
    error_code ignored;
    udp_.send_to(asio::buffer(reply), origin.remote, 0, ignored);
}

void TurnServer::Impl::on_client_message(const Origin& origin, const std::shared_ptr<Link>& link,
                                         stun::ByteView bytes) {
    if (stun::looks_like_channel_data(bytes)) return on_channel_data(origin, bytes);
    const auto message = stun::Message::parse(bytes);
    if (!message) return;
    if (message->cls() == stun::Class::request) return on_request(origin, link, *message);
    if (message->cls() == stun::Class::indication && message->method() == stun::method::send) {
        on_send(origin, *message);
    }
}

void TurnServer::Impl::on_channel_data(const Origin& origin, stun::ByteView bytes) {
    const auto frame = stun::parse_channel_data(bytes);
    if (!frame) return;
    const auto it = allocations_.find(origin);
    if (it == allocations_.end()) return;
    Allocation& a = *it->second;
    const auto channel = a.channels.find(frame->channel);
    if (channel == a.channels.end() || channel->second.expires <= Clock::now()) return;
    a.send_to_peer(channel->second.peer, frame->payload);
}

void TurnServer::Impl::on_send(const Origin& origin, const stun::Message& indication) {
    const auto it = allocations_.find(origin);
    if (it == allocations_.end()) return;
    const auto peer = indication.xor_address(stun::attr::xor_peer_address);
    const stun::Attribute* data = indication.find(stun::attr::data);
    if (!peer || peer->ipv6 || !data) return;
    it->second->send_to_peer(to_endpoint(*peer), data->value);
}

namespace {

// Builds the answers to one request, signed with the credential's key once
// the request has been authenticated.
class Reply {
public:
    explicit Reply(const stun::Message& request) : request_(request) {}

    void authenticated(const stun::LongTermKey& key) { key_ = key; }

    stun::Builder success() const { return {request_.method(), stun::Class::success, request_.transaction_id()}; }

    Bytes finish(stun::Builder b) const {
        if (key_) b.add_integrity(*key_);
        if (request_.has_fingerprint()) b.add_fingerprint();
        return b.take();
    }

    Bytes error(int code, std::string_view reason) const {
        stun::Builder b(request_.method(), stun::Class::error, request_.transaction_id());
        b.add_error_code(code, reason);
        return finish(std::move(b));
    }

    // An error that asks the client to authenticate (again) with a fresh nonce.
    Bytes challenge(int code, std::string_view reason, const std::string& nonce) const {
        stun::Builder b(request_.method(), stun::Class::error, request_.transaction_id());
        b.add_error_code(code, reason);
        b.add_text(stun::attr::realm, kRealm);
        b.add_text(stun::attr::nonce, nonce);
        return finish(std::move(b));
    }

private:
    const stun::Message& request_;
    std::optional<stun::LongTermKey> key_;
};

std::chrono::seconds granted_lifetime(const stun::Message& request) {
    const auto asked = request.u32(stun::attr::lifetime);
    if (!asked) return kDefaultLifetime;
    return std::clamp(std::chrono::seconds(*asked), kDefaultLifetime, kMaxLifetime);
}

}  // namespace

void TurnServer::Impl::on_request(const Origin& origin, const std::shared_ptr<Link>& link,
                                  const stun::Message& request) {
    Reply reply(request);
    if (request.method() == stun::method::binding) {
        auto b = reply.success();
        b.add_xor_address(stun::attr::xor_mapped_address, to_address(origin.remote));
        return answer(origin, link, reply.finish(std::move(b)));
    }
    const auto method = request.method();
    const bool tcp_peer = method == stun::method::connect || method == stun::method::connection_bind;
    if (method != stun::method::allocate && method != stun::method::refresh &&
        method != stun::method::create_permission && method != stun::method::channel_bind && !tcp_peer) {
        return answer(origin, link, reply.error(400, "Bad Request"));
    }
    if (const auto unknown = request.unknown_required(kKnownAttributes); !unknown.empty()) {
        stun::Builder b(method, stun::Class::error, request.transaction_id());
        b.add_error_code(420, "Unknown Attribute");
        b.add_unknown_attributes(unknown);
        return answer(origin, link, reply.finish(std::move(b)));
    }

    // The long-term credential mechanism: a request without integrity is
    // challenged with the realm and a nonce.
    const std::int64_t now_unix = unix_now();
    if (!request.has_integrity()) return answer(origin, link, reply.challenge(401, "Unauthorized", nonces_.issue(now_unix)));
    const auto username = request.text(stun::attr::username);
    const auto realm = request.text(stun::attr::realm);
    const auto nonce = request.text(stun::attr::nonce);
    if (!username || !realm || !nonce) return answer(origin, link, reply.error(400, "Bad Request"));
    if (!nonces_.valid(*nonce, now_unix)) {
        return answer(origin, link, reply.challenge(438, "Stale Nonce", nonces_.issue(now_unix)));
    }
    const auto credential = check_credential(*username, *realm, settings_.secret, now_unix);
    if (!credential || !request.check_integrity(credential->key)) {
        return answer(origin, link, reply.challenge(401, "Unauthorized", nonces_.issue(now_unix)));
    }
    reply.authenticated(credential->key);

    if (tcp_peer) return answer(origin, link, reply.error(442, "TCP peer connections are disabled"));
    if (method == stun::method::allocate) return allocate(origin, link, request, std::string(*username), *credential);

    const auto it = allocations_.find(origin);
    if (it == allocations_.end()) return answer(origin, link, reply.error(437, "Allocation Mismatch"));
    Allocation& a = *it->second;
    if (a.username != *username) return answer(origin, link, reply.error(441, "Wrong Credentials"));
    const auto now = Clock::now();

    if (method == stun::method::refresh) {
        if (const auto family = request.u32(stun::attr::requested_address_family); family && (*family >> 24) != 0x01) {
            return answer(origin, link, reply.error(443, "Peer Address Family Mismatch"));
        }
        const auto asked = request.u32(stun::attr::lifetime);
        auto b = reply.success();
        if (asked && *asked == 0) {
            release(it);
            b.add_u32(stun::attr::lifetime, 0);
        } else {
            const auto lifetime = granted_lifetime(request);
            a.expires = now + lifetime;
            b.add_u32(stun::attr::lifetime, static_cast<std::uint32_t>(lifetime.count()));
        }
        return answer(origin, link, reply.finish(std::move(b)));
    }

    if (method == stun::method::create_permission) {
        std::vector<std::uint32_t> peers;
        for (const auto& attribute : request.attributes()) {
            if (attribute.type != stun::attr::xor_peer_address) continue;
            const auto peer = request.xor_address(attribute);
            if (!peer) return answer(origin, link, reply.error(400, "Bad Request"));
            if (peer->ipv6) return answer(origin, link, reply.error(443, "Peer Address Family Mismatch"));
            if (!policy_.permitted(*peer)) return answer(origin, link, reply.error(403, "Forbidden"));
            peers.push_back(peer->v4_bits());
        }
        if (peers.empty()) return answer(origin, link, reply.error(400, "Bad Request"));
        if (!permissions_fit(a.permissions, peers)) return answer(origin, link, reply.error(508, "Insufficient Capacity"));
        for (const auto ip : peers) a.permissions[ip] = now + kPermissionLifetime;
        return answer(origin, link, reply.finish(reply.success()));
    }

    // ChannelBind.
    const auto number = request.u32(stun::attr::channel_number);
    const auto peer = request.xor_address(stun::attr::xor_peer_address);
    if (!number || !peer) return answer(origin, link, reply.error(400, "Bad Request"));
    const auto channel = static_cast<std::uint16_t>(*number >> 16);
    if (!stun::is_channel_number(channel)) return answer(origin, link, reply.error(400, "Bad Request"));
    if (peer->ipv6) return answer(origin, link, reply.error(443, "Peer Address Family Mismatch"));
    if (!policy_.permitted(*peer)) return answer(origin, link, reply.error(403, "Forbidden"));
    const auto endpoint = to_endpoint(*peer);
    for (const auto& [other, bound] : a.channels) {
        if ((other == channel) != (bound.peer == endpoint)) {
            return answer(origin, link, reply.error(400, "Bad Request"));
        }
    }
    if (!permissions_fit(a.permissions, {peer->v4_bits()})) {
        return answer(origin, link, reply.error(508, "Insufficient Capacity"));
    }
    a.channels[channel] = Channel{endpoint, now + kChannelLifetime};
    a.permissions[peer->v4_bits()] = now + kPermissionLifetime;
    answer(origin, link, reply.finish(reply.success()));
}

void TurnServer::Impl::allocate(const Origin& origin, const std::shared_ptr<Link>& link, const stun::Message& request,
                                const std::string& username, const Credential& credential) {
    Reply reply(request);
    reply.authenticated(credential.key);
    if (const auto existing = allocations_.find(origin); existing != allocations_.end()) {
        Allocation& a = *existing->second;
        if (a.transaction == request.transaction_id()) return answer(origin, link, a.allocate_reply);
        return answer(origin, link, reply.error(437, "Allocation Mismatch"));
    }
    const auto transport = request.u32(stun::attr::requested_transport);
    if (!transport) return answer(origin, link, reply.error(400, "Bad Request"));
    if ((*transport >> 24) == kTcp) return answer(origin, link, reply.error(442, "TCP peer allocations are disabled"));
    if ((*transport >> 24) != kUdp) return answer(origin, link, reply.error(442, kUnsupportedAllocation));
    if (const auto family = request.u32(stun::attr::requested_address_family); family && (*family >> 24) != 0x01) {
        return answer(origin, link, reply.error(440, kUnsupportedAllocation));
    }
    // Reservations are never handed out, so no token can be redeemed and no
    // next port can be held back.
    const stun::Attribute* even = request.find(stun::attr::even_port);
    if (request.find(stun::attr::reservation_token) || (even && !even->value.empty() && (even->value[0] & 0x80))) {
        return answer(origin, link, reply.error(508, "Insufficient Capacity"));
    }
    if (auto reserved = allocator_.reserve(credential.tag); !reserved) {
        return answer(origin, link, reply.error(486, reserved.error().message));
    }

    auto a = std::make_shared<Allocation>(*this, io_);
    const bool even_port = even != nullptr;
    std::uniform_int_distribution<int> pick(settings_.min_port, settings_.max_port);
    for (int attempt = 0; attempt < kPortAttempts && a->port == 0; ++attempt) {
        auto port = static_cast<std::uint16_t>(pick(random_));
        if (even_port) {
            port &= 0xFFFE;
            if (port < settings_.min_port) port += 2;
            if (port > settings_.max_port) continue;
        }
        error_code ec;
        a->relay.open(udp::v4(), ec);
        if (!ec) a->relay.bind({settings_.bind, port}, ec);
        if (ec) {
            a->relay.close(ec);
            continue;
        }
        a->port = port;
    }
    if (a->port == 0) {
        allocator_.cancel(credential.tag);
        return answer(origin, link, reply.error(508, "Insufficient Capacity"));
    }
    allocator_.add_port(a->port);
    error_code ignored;
    a->relay.non_blocking(true, ignored);
    if (request.find(stun::attr::dont_fragment)) {
        const int value = IP_PMTUDISC_DO;
        ::setsockopt(a->relay.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
    }
    a->link = link ? link : std::make_shared<UdpLink>(udp_, origin.remote);
    a->username = username;
    a->credential = credential;
    const auto lifetime = granted_lifetime(request);
    a->expires = Clock::now() + lifetime;
    a->transaction = request.transaction_id();

    auto b = reply.success();
    b.add_xor_address(stun::attr::xor_relayed_address, stun::Address::v4(settings_.public_ip, a->port));
    b.add_u32(stun::attr::lifetime, static_cast<std::uint32_t>(lifetime.count()));
    b.add_xor_address(stun::attr::xor_mapped_address, to_address(origin.remote));
    a->allocate_reply = reply.finish(std::move(b));
    allocations_.emplace(origin, a);
    a->receive();
    answer(origin, link, a->allocate_reply);
}

TurnServer::TurnServer(asio::io_context& io, TurnSettings settings, udp::socket& udp_listener,
                       tcp::acceptor& tcp_listener, tcp::acceptor& tls_listener, asio::ssl::context& tls_context)
    : impl_(std::make_shared<Impl>(io, std::move(settings), udp_listener, tcp_listener, tls_listener, tls_context)) {}

// The relay stops its network thread before it lets the server go.
TurnServer::~TurnServer() { impl_->release_all(); }

void TurnServer::start() { impl_->start(); }

Allocator& TurnServer::allocator() { return impl_->allocator(); }

TokenBucket& TurnServer::total_limiter() { return impl_->total(); }

}  // namespace tw::relay
