#include "relay/turn.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/crypto.hpp"
#include "relay/credentials.hpp"
#include "relay/endpoint.hpp"
#include "relay/limits.hpp"
#include "relay/network.hpp"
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
constexpr std::uint32_t kTcp = 6;
// Every allocation but a UDP one over IPv4 gets this reason (a TCP one its own).
constexpr std::string_view kUnsupportedAllocation = "Unsupported relay allocation";
// Datagrams one system call reads at most, and how many such reads one
// socket gets before its thread turns to its other sockets.
constexpr std::size_t kBatch = 32;
constexpr int kReadsPerTurn = 8;
// Room for the largest UDP datagram.
constexpr std::size_t kMaxDatagram = 65536;
// A listener's receive buffer: every client of its thread sends into it, so
// it must hold their bursts while the thread relays (the kernel may grant
// less).
constexpr int kListenerBuffer = 4 << 20;
// Transaction ids of Data indications are drawn from the random source this
// many at a time, not once per relayed packet.
constexpr std::size_t kIdsPerDraw = 256;

constexpr std::array<std::uint16_t, 17> kKnownAttributes = {
    stun::attr::username,           stun::attr::message_integrity, stun::attr::channel_number,
    stun::attr::lifetime,           stun::attr::xor_peer_address,  stun::attr::data,
    stun::attr::realm,              stun::attr::nonce,             stun::attr::requested_address_family,
    stun::attr::even_port,          stun::attr::requested_transport, stun::attr::dont_fragment,
    stun::attr::reservation_token,  stun::attr::message_integrity_sha256, stun::attr::xor_mapped_address,
    stun::attr::error_code,         stun::attr::connection_id};

// Whether granting `peers` keeps an allocation within its permissions; a
// peer that already has one only has it refreshed and costs nothing.
bool permissions_fit(const std::map<std::uint32_t, Clock::time_point>& held, std::vector<std::uint32_t> peers) {
    std::ranges::sort(peers);
    const auto repeated = std::ranges::unique(peers);
    peers.erase(repeated.begin(), repeated.end());
    const auto fresh = std::ranges::count_if(peers, [&](std::uint32_t ip) { return !held.contains(ip); });
    return held.size() + static_cast<std::size_t>(fresh) <= kMaxPermissions;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

error_code last_error() { return {errno, boost::system::system_category()}; }

// One more socket of the listeners' group on `at`, with a receive buffer for
// bursts.
Result<void> join_udp_listener(udp::socket& socket, const udp::endpoint& at) {
    error_code ec;
    socket.open(udp::v4(), ec);
    const int on = 1;
    if (!ec && ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ec = last_error();
    if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kListenerBuffer), ec);
    if (!ec) socket.bind(at, ec);
    if (ec) {
        error_code ignored;
        socket.close(ignored);
        return fail(ec.message());
    }
    return {};
}

// Where a client's bytes go back: the UDP listener to its address, or its
// TCP or TLS connection.
class Link {
public:
    virtual ~Link() = default;
    virtual void send(stun::ByteView frame) = 0;
    virtual bool stream() const = 0;
};

// Datagrams from a listener to its clients, many per system call: what a
// thread sends while it handles the packets that are ready goes out once it
// has handled them all, or as soon as a batch is full.
class Outbox {
public:
    Outbox(asio::io_context& io, udp::socket& socket) : io_(io), socket_(socket) {}

    // `keep` holds what the posted flush needs alive.
    void send(const udp::endpoint& to, stun::ByteView frame, const std::shared_ptr<void>& keep) {
        const std::size_t i = count_++;
        offsets_[i] = frames_.size();
        lengths_[i] = frame.size();
        to_[i] = to;
        frames_.insert(frames_.end(), frame.begin(), frame.end());
        if (count_ == kBatch) return flush();
        if (!flush_posted_) {
            flush_posted_ = true;
            asio::post(io_, [this, keep] {
                flush_posted_ = false;
                flush();
            });
        }
    }

    void flush() {
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        for (std::size_t i = 0; i < count_; ++i) {
            vectors[i] = {frames_.data() + offsets_[i], lengths_[i]};
            messages[i].msg_hdr.msg_name = to_[i].data();
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_[i].size());
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        send_datagrams(socket_.native_handle(), messages.data(), count_);
        count_ = 0;
        frames_.clear();
    }

private:
    asio::io_context& io_;
    udp::socket& socket_;
    std::size_t count_ = 0;
    bool flush_posted_ = false;
    Bytes frames_;
    std::array<std::size_t, kBatch> offsets_{};
    std::array<std::size_t, kBatch> lengths_{};
    std::array<udp::endpoint, kBatch> to_{};
};

class UdpLink final : public Link {
public:
    UdpLink(Outbox& outbox, udp::endpoint to, std::shared_ptr<void> keep)
        : outbox_(outbox), to_(to), keep_(std::move(keep)) {}
    void send(stun::ByteView frame) override { outbox_.send(to_, frame, keep_); }
    bool stream() const override { return false; }

private:
    Outbox& outbox_;
    udp::endpoint to_;
    // What the outbox belongs to.
    std::shared_ptr<void> keep_;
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

// Datagrams read many at a time, into buffers that one thread reuses for
// every socket it drains. Pages of the buffers are touched only as
// datagrams land in them.
class DatagramBatch {
public:
    DatagramBatch() : storage_(new std::uint8_t[kBatch * kMaxDatagram]) {}

    // Reads what waits on `fd`, at most kBatch datagrams: how many.
    std::size_t read(int fd) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            vectors_[i] = {storage_.get() + i * kMaxDatagram, kMaxDatagram};
            messages_[i].msg_hdr = {};
            messages_[i].msg_hdr.msg_name = &addresses_[i];
            messages_[i].msg_hdr.msg_namelen = sizeof addresses_[i];
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    stun::ByteView data(std::size_t i) const { return {storage_.get() + i * kMaxDatagram, messages_[i].msg_len}; }
    // Sources other than IPv4 never reach the relay's IPv4 sockets.
    udp::endpoint from(std::size_t i) const {
        return {asio::ip::address_v4(ntohl(addresses_[i].sin_addr.s_addr)), ntohs(addresses_[i].sin_port)};
    }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::array<mmsghdr, kBatch> messages_{};
    std::array<iovec, kBatch> vectors_{};
    std::array<sockaddr_in, kBatch> addresses_{};
};

// Random transaction ids for the Data indications one thread sends.
class TransactionIds {
public:
    stun::TransactionId next() {
        if (used_ == kIdsPerDraw) {
            random_fill(pool_.data(), pool_.size());
            used_ = 0;
        }
        stun::TransactionId id;
        std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_++ * id.size()), id.size(), id.begin());
        return id;
    }

private:
    std::array<std::uint8_t, kIdsPerDraw * sizeof(stun::TransactionId)> pool_{};
    std::size_t used_ = kIdsPerDraw;
};

// The places of one TCP or TLS listener, taken and given back by the
// threads that hold its connections.
class Places {
public:
    // A place for a connection from `address`, unless the listener is full
    // or the address holds its share.
    bool take(const asio::ip::address& address) {
        std::lock_guard lock(mutex_);
        auto& mine = by_address_[address];
        if (count_ >= kConnectionsPerListener || mine >= kConnectionsPerAddress) {
            if (mine == 0) by_address_.erase(address);
            return false;
        }
        ++count_;
        ++mine;
        return true;
    }
    void give_back(const asio::ip::address& address) {
        std::lock_guard lock(mutex_);
        --count_;
        if (const auto it = by_address_.find(address); it != by_address_.end() && --it->second == 0) by_address_.erase(it);
    }

private:
    std::mutex mutex_;
    std::size_t count_ = 0;
    std::map<asio::ip::address, std::size_t> by_address_;
};

}  // namespace

class TurnServer::Impl : public std::enable_shared_from_this<TurnServer::Impl> {
public:
    class Shard;
    struct Allocation;

    Impl(NetworkThreads& threads, TurnSettings settings, udp::socket& udp_listener, tcp::acceptor& tcp_listener,
         tcp::acceptor& tls_listener, asio::ssl::context& tls_context)
        : threads_(threads),
          settings_(std::move(settings)),
          udp_(udp_listener),
          tcp_(tcp_listener),
          tls_(tls_listener),
          tls_context_(tls_context),
          total_(static_cast<std::uint64_t>(settings_.max_mbps) * 125'000, kTotalBurst),
          policy_(settings_.public_ip, settings_.development, allocator_),
          by_port_(std::size_t{settings_.max_port} - settings_.min_port + 1) {}

    Result<void> start();
    // Ends every allocation: an allocation holds its client's connection,
    // which holds this server, so nothing else would free them.
    void release_all();

    const TurnSettings& settings() const { return settings_; }
    const NonceIssuer& nonces() const { return nonces_; }
    const PeerPolicy& policy() const { return policy_; }
    Allocator& allocator() { return allocator_; }
    TokenBucket& total() { return total_; }
    Shard& shard(std::size_t index) { return *shards_[index]; }

    // The relay's own allocation at `peer`, if that is one of its relayed
    // addresses. A packet from one allocation to another goes to it
    // directly, on its thread, instead of out through the kernel and back
    // in: the same checks and budgets apply on both sides, in the same
    // order, at a fraction of the cost.
    std::shared_ptr<Allocation> local_allocation(const udp::endpoint& peer) const {
        const auto port = peer.port();
        if (!peer.address().is_v4() || peer.address().to_v4().to_uint() != settings_.public_ip ||
            port < settings_.min_port || port > settings_.max_port) {
            return nullptr;
        }
        return by_port_[port - settings_.min_port].load(std::memory_order_acquire);
    }
    void set_local(std::uint16_t port, std::shared_ptr<Allocation> allocation) {
        by_port_[port - settings_.min_port].store(std::move(allocation), std::memory_order_release);
    }

private:
    void accept_tcp();
    void accept_tls();
    // Accepts connections on `listener` for as long as it is open, each
    // with a place of `places`, on the shards in turn.
    template <class Stream>
    void accept(tcp::acceptor& listener, Places& places);
    // The shard the next accepted connection lives on.
    Shard& next_shard() { return *shards_[next_shard_++ % shards_.size()]; }

    NetworkThreads& threads_;
    TurnSettings settings_;
    udp::socket& udp_;
    tcp::acceptor& tcp_;
    tcp::acceptor& tls_;
    asio::ssl::context& tls_context_;
    NonceIssuer nonces_;
    Allocator allocator_;
    TokenBucket total_;
    PeerPolicy policy_;
    Places tcp_places_;
    Places tls_places_;
    // The other threads' UDP listeners.
    std::vector<std::unique_ptr<udp::socket>> listeners_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::size_t next_shard_ = 0;
    // By relay port, from the first of the range.
    std::vector<std::atomic<std::shared_ptr<Allocation>>> by_port_;
};

// What one network thread serves: the clients its UDP listener receives
// from and the connections handed to it, with their allocations. Only that
// thread touches it.
class TurnServer::Impl::Shard {
public:
    Shard(Impl& server, std::size_t index, asio::io_context& io, udp::socket& listener, std::size_t shards)
        : index(index),
          io(io),
          listener(listener),
          outbox(io, listener),
          server_(server),
          sweep_(io),
          random_(std::random_device{}()),
          handovers_(shards) {}

    void start();
    // One message from a client: a STUN message or a ChannelData frame.
    void on_client_message(const Origin& origin, const std::shared_ptr<Link>& link, stun::ByteView bytes);
    // A client's connection ended: so does its allocation.
    void on_connection_closed(const Origin& origin);
    bool allocated(const Origin& origin) const { return allocations_.contains(origin); }
    void release_all();

    // The allocation's bucket first, then the total one; no waiting.
    bool fits_budget(Allocation& allocation, std::size_t bytes);
    const PeerPolicy& policy() const { return server_.policy(); }
    std::shared_ptr<Allocation> local_allocation(const udp::endpoint& peer) const {
        return server_.local_allocation(peer);
    }
    std::shared_ptr<Impl> keep() { return server_.shared_from_this(); }
    // A relayed packet from `from` for the relay's own allocation `to`.
    void deliver(const std::shared_ptr<Allocation>& to, const udp::endpoint& from, stun::ByteView payload);

    const std::size_t index;
    asio::io_context& io;
    udp::socket& listener;
    Outbox outbox;
    DatagramBatch batch;
    TransactionIds ids;
    // Frames built for sending, in one buffer used again and again.
    Bytes scratch;

private:
    void wait_listener();
    void drain_listener();
    void sweep();

    void answer(const Origin& origin, const std::shared_ptr<Link>& link, const Bytes& reply);
    void on_request(const Origin& origin, const std::shared_ptr<Link>& link, const stun::Message& request);
    void on_send(const Origin& origin, const stun::Message& indication);
    void on_channel_data(const Origin& origin, stun::ByteView bytes);
    void allocate(const Origin& origin, const std::shared_ptr<Link>& link, const stun::Message& request,
                  const std::string& username, const Credential& credential);
    void release(std::map<Origin, std::shared_ptr<Allocation>>::iterator it);

    // Packets for allocations of other threads, handed to each of those a
    // batch at a time once this thread has handled what is ready.
    struct Handover {
        struct Entry {
            std::shared_ptr<Allocation> to;
            udp::endpoint from;
            std::size_t offset = 0;
            std::size_t length = 0;
        };
        Bytes payloads;
        std::vector<Entry> entries;
    };
    void hand_over();

    Impl& server_;
    asio::steady_timer sweep_;
    std::mt19937 random_;
    std::map<Origin, std::shared_ptr<Allocation>> allocations_;
    // By the index of the thread they go to.
    std::vector<std::unique_ptr<Handover>> handovers_;
    bool hand_over_posted_ = false;
};

struct TurnServer::Impl::Allocation : std::enable_shared_from_this<Allocation> {
    explicit Allocation(Shard& shard) : shard(shard), relay(shard.io) {}

    Shard& shard;
    std::shared_ptr<Link> link;
    std::string username;
    Credential credential;
    udp::socket relay;
    std::uint16_t port = 0;
    TokenBucket bucket{kAllocationRate, kAllocationBurst};
    Clock::time_point expires;
    // The Allocate that made it, answered again when retransmitted.
    stun::TransactionId transaction{};
    Bytes allocate_reply;
    std::map<std::uint32_t, Clock::time_point> permissions;
    std::map<std::uint16_t, Channel> channels;
    // The channel of each peer that has one (a peer has at most one), for
    // the packets that come from it.
    std::map<udp::endpoint, std::uint16_t> peer_channels;

    bool has_permission(const udp::endpoint& peer, Clock::time_point now) const {
        const auto it = permissions.find(peer.address().to_v4().to_uint());
        return it != permissions.end() && it->second > now;
    }

    void send_to_peer(const udp::endpoint& peer, stun::ByteView payload) {
        const auto now = Clock::now();
        if (!has_permission(peer, now) || !shard.policy().allowed(to_address(peer))) return;
        if (!shard.fits_budget(*this, payload.size())) return;
        // From this allocation's relayed address, on the same public address.
        if (const auto local = shard.local_allocation(peer)) return shard.deliver(local, {peer.address(), port}, payload);
        error_code ignored;
        relay.send_to(asio::buffer(payload.data(), payload.size()), peer, 0, ignored);
    }

    void wait() {
        relay.async_wait(udp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec || !self->relay.is_open()) return;
            self->drain();
        });
    }

    void drain() {
        for (int read = 0; read < kReadsPerTurn; ++read) {
            const std::size_t n = shard.batch.read(relay.native_handle());
            for (std::size_t i = 0; i < n && relay.is_open(); ++i) from_peer(shard.batch.from(i), shard.batch.data(i));
            if (!relay.is_open()) return;
            if (n < kBatch) return wait();
        }
        asio::post(shard.io, [self = shared_from_this()] {
            if (self->relay.is_open()) self->drain();
        });
    }

    void from_peer(const udp::endpoint& from, stun::ByteView payload) {
        const auto now = Clock::now();
        if (!has_permission(from, now) || !shard.policy().allowed(to_address(from))) return;
        if (!shard.fits_budget(*this, payload.size())) return;
        if (const auto bound = peer_channels.find(from); bound != peer_channels.end()) {
            const auto channel = channels.find(bound->second);
            if (channel != channels.end() && channel->second.expires > now) {
                stun::build_channel_data(shard.scratch, channel->first, payload, link->stream());
                link->send(shard.scratch);
                return;
            }
        }
        stun::Builder indication(stun::method::data, stun::Class::indication, shard.ids.next(), std::move(shard.scratch));
        indication.add_xor_address(stun::attr::xor_peer_address, to_address(from));
        indication.add(stun::attr::data, payload);
        shard.scratch = indication.take();
        link->send(shard.scratch);
    }
};

bool TurnServer::Impl::Shard::fits_budget(Allocation& allocation, std::size_t bytes) {
    return allocation.bucket.take(bytes) && server_.total().take(bytes);
}

void TurnServer::Impl::Shard::deliver(const std::shared_ptr<Allocation>& to, const udp::endpoint& from,
                                      stun::ByteView payload) {
    if (to->shard.index == index) return to->from_peer(from, payload);
    auto& handover = handovers_[to->shard.index];
    if (!handover) handover = std::make_unique<Handover>();
    handover->entries.push_back({to, from, handover->payloads.size(), payload.size()});
    handover->payloads.insert(handover->payloads.end(), payload.begin(), payload.end());
    if (!hand_over_posted_) {
        hand_over_posted_ = true;
        asio::post(io, [this, keep = keep()] { hand_over(); });
    }
}

void TurnServer::Impl::Shard::hand_over() {
    hand_over_posted_ = false;
    for (std::size_t target = 0; target < handovers_.size(); ++target) {
        if (!handovers_[target]) continue;
        asio::post(server_.shard(target).io, [keep = keep(), handover = std::move(handovers_[target])] {
            for (const auto& entry : handover->entries) {
                if (!entry.to->relay.is_open()) continue;
                entry.to->from_peer(entry.from, {handover->payloads.data() + entry.offset, entry.length});
            }
        });
    }
}

namespace {

// A TCP or TLS client: STUN messages and padded ChannelData frames back to
// back on the stream. It lives on its shard's thread.
template <class Stream>
class Connection final : public Link, public std::enable_shared_from_this<Connection<Stream>> {
public:
    using Shard = TurnServer::Impl::Shard;

    Connection(Shard& shard, Stream stream, Places& places, udp::endpoint remote)
        : shard_(shard),
          keep_(shard.keep()),
          stream_(std::move(stream)),
          places_(places),
          read_timer_(stream_.get_executor()),
          write_timer_(stream_.get_executor()),
          auth_timer_(stream_.get_executor()),
          origin_{this, remote} {}
    ~Connection() override { places_.give_back(origin_.remote.address()); }

    void start() {
        auth_timer_.expires_after(kAuthenticateWithin);
        auth_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec && !self->shard_.allocated(self->origin_)) self->close();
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

    void send(stun::ByteView frame) override {
        if (closed_ || queued_ + frame.size() > kMaxQueuedBytes) return;
        queued_ += frame.size();
        queue_.emplace_back(frame.begin(), frame.end());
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
                             self->shard_.on_client_message(self->origin_, self, {self->buffer_.data(), length});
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
        shard_.on_connection_closed(origin_);
    }

    Shard& shard_;
    std::shared_ptr<TurnServer::Impl> keep_;
    Stream stream_;
    Places& places_;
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

udp::endpoint remote_of(const tcp::socket& socket) {
    error_code ec;
    const auto e = socket.remote_endpoint(ec);
    return {e.address(), e.port()};
}

// A connection's stream over its accepted socket: the socket itself, or TLS
// on top of it.
template <class Stream>
Stream open_stream(tcp::socket socket, [[maybe_unused]] asio::ssl::context& tls_context) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        return socket;
    } else {
        return Stream(std::move(socket), tls_context);
    }
}

}  // namespace

Result<void> TurnServer::Impl::start() {
    error_code ec;
    const auto at = udp_.local_endpoint(ec);
    if (ec) return fail(ec.message());
    for (unsigned i = 0; i < threads_.size(); ++i) {
        udp::socket* listener = &udp_;
        if (i > 0) {
            listeners_.push_back(std::make_unique<udp::socket>(threads_.io(i)));
            if (auto joined = join_udp_listener(*listeners_.back(), at); !joined) return joined;
            listener = listeners_.back().get();
        }
        shards_.push_back(std::make_unique<Shard>(*this, i, threads_.io(i), *listener, threads_.size()));
    }
    for (auto& shard : shards_) shard->start();
    accept_tcp();
    if (tls_.is_open()) accept_tls();
    return {};
}

void TurnServer::Impl::release_all() {
    for (auto& shard : shards_) shard->release_all();
}

template <class Stream>
void TurnServer::Impl::accept(tcp::acceptor& listener, Places& places) {
    Shard& shard = next_shard();
    listener.async_accept(shard.io, [self = shared_from_this(), &shard, &listener, &places](error_code ec,
                                                                                          tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        const auto remote = remote_of(socket);
        if (!ec && places.take(remote.address())) {
            auto connection = std::make_shared<Connection<Stream>>(
                shard, open_stream<Stream>(std::move(socket), self->tls_context_), places, remote);
            asio::post(shard.io, [connection] { connection->start(); });
        }
        self->accept<Stream>(listener, places);
    });
}

void TurnServer::Impl::accept_tcp() { accept<tcp::socket>(tcp_, tcp_places_); }

void TurnServer::Impl::accept_tls() { accept<asio::ssl::stream<tcp::socket>>(tls_, tls_places_); }

void TurnServer::Impl::Shard::start() {
    error_code ignored;
    listener.non_blocking(true, ignored);
    wait_listener();
    sweep();
}

void TurnServer::Impl::Shard::wait_listener() {
    listener.async_wait(udp::socket::wait_read, [this, keep = keep()](error_code ec) {
        if (!ec) drain_listener();
    });
}

// A batch at a time; a listener with still more waiting lets the thread's
// other sockets have their turn first.
void TurnServer::Impl::Shard::drain_listener() {
    for (int read = 0; read < kReadsPerTurn; ++read) {
        const std::size_t n = batch.read(listener.native_handle());
        for (std::size_t i = 0; i < n; ++i) on_client_message(Origin{nullptr, batch.from(i)}, nullptr, batch.data(i));
        if (n < kBatch) return wait_listener();
    }
    asio::post(io, [this, keep = keep()] { drain_listener(); });
}

void TurnServer::Impl::Shard::sweep() {
    const auto now = Clock::now();
    for (auto it = allocations_.begin(); it != allocations_.end();) {
        Allocation& a = *it->second;
        if (a.expires <= now) {
            release(it++);
            continue;
        }
        std::erase_if(a.permissions, [&](const auto& p) { return p.second <= now; });
        std::erase_if(a.channels, [&](const auto& c) {
            if (c.second.expires > now) return false;
            a.peer_channels.erase(c.second.peer);
            return true;
        });
        ++it;
    }
    sweep_.expires_after(kSweepPeriod);
    sweep_.async_wait([this, self = server_.weak_from_this()](error_code ec) {
        if (ec) return;
        if (const auto s = self.lock()) sweep();
    });
}

// The port leaves the owned ones before the socket closes: once closed it
// may go to another allocation at once, on another thread.
void TurnServer::Impl::Shard::release(std::map<Origin, std::shared_ptr<Allocation>>::iterator it) {
    Allocation& a = *it->second;
    server_.set_local(a.port, nullptr);
    server_.allocator().release(a.credential.tag, a.port);
    error_code ignored;
    a.relay.close(ignored);
    allocations_.erase(it);
}

void TurnServer::Impl::Shard::release_all() {
    while (!allocations_.empty()) release(allocations_.begin());
}

void TurnServer::Impl::Shard::on_connection_closed(const Origin& origin) {
    if (const auto it = allocations_.find(origin); it != allocations_.end()) release(it);
}

void TurnServer::Impl::Shard::answer(const Origin& origin, const std::shared_ptr<Link>& link, const Bytes& reply) {
    if (link) {
        link->send(reply);
        return;
    }
    outbox.send(origin.remote, reply, keep());
}

void TurnServer::Impl::Shard::on_client_message(const Origin& origin, const std::shared_ptr<Link>& link,
                                                stun::ByteView bytes) {
    if (stun::looks_like_channel_data(bytes)) return on_channel_data(origin, bytes);
    const auto message = stun::Message::parse(bytes);
    if (!message) return;
    if (message->cls() == stun::Class::request) return on_request(origin, link, *message);
    if (message->cls() == stun::Class::indication && message->method() == stun::method::send) {
        on_send(origin, *message);
    }
}

void TurnServer::Impl::Shard::on_channel_data(const Origin& origin, stun::ByteView bytes) {
    const auto frame = stun::parse_channel_data(bytes);
    if (!frame) return;
    const auto it = allocations_.find(origin);
    if (it == allocations_.end()) return;
    Allocation& a = *it->second;
    const auto channel = a.channels.find(frame->channel);
    if (channel == a.channels.end() || channel->second.expires <= Clock::now()) return;
    a.send_to_peer(channel->second.peer, frame->payload);
}

void TurnServer::Impl::Shard::on_send(const Origin& origin, const stun::Message& indication) {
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

void TurnServer::Impl::Shard::on_request(const Origin& origin, const std::shared_ptr<Link>& link,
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
    if (!request.has_integrity()) return answer(origin, link, reply.challenge(401, "Unauthorized", server_.nonces().issue(now_unix)));
    const auto username = request.text(stun::attr::username);
    const auto realm = request.text(stun::attr::realm);
    const auto nonce = request.text(stun::attr::nonce);
    if (!username || !realm || !nonce) return answer(origin, link, reply.error(400, "Bad Request"));
    if (!server_.nonces().valid(*nonce, now_unix)) {
        return answer(origin, link, reply.challenge(438, "Stale Nonce", server_.nonces().issue(now_unix)));
    }
    const auto credential = check_credential(*username, *realm, server_.settings().secret, now_unix);
    if (!credential || !request.check_integrity(credential->key)) {
        return answer(origin, link, reply.challenge(401, "Unauthorized", server_.nonces().issue(now_unix)));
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
            if (!server_.policy().permitted(*peer)) return answer(origin, link, reply.error(403, "Forbidden"));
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
    if (!server_.policy().permitted(*peer)) return answer(origin, link, reply.error(403, "Forbidden"));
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
    a.peer_channels[endpoint] = channel;
    a.permissions[peer->v4_bits()] = now + kPermissionLifetime;
    answer(origin, link, reply.finish(reply.success()));
}

void TurnServer::Impl::Shard::allocate(const Origin& origin, const std::shared_ptr<Link>& link,
                                       const stun::Message& request, const std::string& username,
                                       const Credential& credential) {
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
    if (auto reserved = server_.allocator().reserve(credential.tag); !reserved) {
        return answer(origin, link, reply.error(486, reserved.error().message));
    }

    auto a = std::make_shared<Allocation>(*this);
    const bool even_port = even != nullptr;
    std::uniform_int_distribution<int> pick(server_.settings().min_port, server_.settings().max_port);
    for (int attempt = 0; attempt < kPortAttempts && a->port == 0; ++attempt) {
        auto port = static_cast<std::uint16_t>(pick(random_));
        if (even_port) {
            port &= 0xFFFE;
            if (port < server_.settings().min_port) port += 2;
            if (port > server_.settings().max_port) continue;
        }
        error_code ec;
        a->relay.open(udp::v4(), ec);
        if (!ec) a->relay.bind({server_.settings().bind, port}, ec);
        if (ec) {
            a->relay.close(ec);
            continue;
        }
        a->port = port;
    }
    if (a->port == 0) {
        server_.allocator().cancel(credential.tag);
        return answer(origin, link, reply.error(508, "Insufficient Capacity"));
    }
    server_.allocator().add_port(a->port);
    server_.set_local(a->port, a);
    error_code ignored;
    a->relay.non_blocking(true, ignored);
    if (request.find(stun::attr::dont_fragment)) {
        const int value = IP_PMTUDISC_DO;
        ::setsockopt(a->relay.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
    }
    a->link = link ? link : std::make_shared<UdpLink>(outbox, origin.remote, keep());
    a->username = username;
    a->credential = credential;
    const auto lifetime = granted_lifetime(request);
    a->expires = Clock::now() + lifetime;
    a->transaction = request.transaction_id();

    auto b = reply.success();
    b.add_xor_address(stun::attr::xor_relayed_address, stun::Address::v4(server_.settings().public_ip, a->port));
    b.add_u32(stun::attr::lifetime, static_cast<std::uint32_t>(lifetime.count()));
    b.add_xor_address(stun::attr::xor_mapped_address, to_address(origin.remote));
    a->allocate_reply = reply.finish(std::move(b));
    allocations_.emplace(origin, a);
    a->wait();
    answer(origin, link, a->allocate_reply);
}

TurnServer::TurnServer(NetworkThreads& threads, TurnSettings settings, udp::socket& udp_listener,
                       tcp::acceptor& tcp_listener, tcp::acceptor& tls_listener, asio::ssl::context& tls_context)
    : impl_(std::make_shared<Impl>(threads, std::move(settings), udp_listener, tcp_listener, tls_listener,
                                   tls_context)) {}

// The relay stops its network threads before it lets the server go.
TurnServer::~TurnServer() { impl_->release_all(); }

Result<void> TurnServer::start() { return impl_->start(); }

Allocator& TurnServer::allocator() { return impl_->allocator(); }

TokenBucket& TurnServer::total_limiter() { return impl_->total(); }

Result<void> open_udp_listener(udp::socket& socket, const udp::endpoint& at) {
    // The other threads' listeners join this one on the same port, which any
    // socket that allows it could do as well: the port must be free of
    // every other socket first, whatever it allows.
    udp::socket probe(socket.get_executor());
    error_code ec;
    probe.open(udp::v4(), ec);
    if (!ec) probe.bind(at, ec);
    if (ec) return fail(ec.message());
    probe.close(ec);
    return join_udp_listener(socket, at);
}

}  // namespace tw::relay
