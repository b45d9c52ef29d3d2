#include "relay/sfu.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/config.hpp"
#include "relay/dtls_srtp.hpp"
#include "relay/sdp.hpp"
#include "relay/stun.hpp"

namespace tw::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

constexpr std::size_t kIdLength = 36;
constexpr int kPortAttempts = 32;
constexpr std::uint64_t kPeerRate = 250'000;
constexpr std::uint64_t kPeerBurst = 32'768;
constexpr std::size_t kMaxPayload = 1400;
// What a packet costs a bucket besides its payload: headers of RTP, SRTP, UDP and IP.
constexpr std::size_t kPacketOverhead = 80;
// 20 ms at 48 kHz: the gap a slot's timestamps show when its sender changes.
constexpr std::uint32_t kSenderGap = 960;
constexpr std::size_t kRtpHeader = 12;
// Addresses a peer's checks may come from (host, reflexive and relayed
// paths); older ones make room for newer.
constexpr std::size_t kMaxPaths = 8;
constexpr std::uint16_t kUseCandidate = 0x0025;

stun::Address to_address(const udp::endpoint& e) {
    if (e.address().is_v4()) return stun::Address::v4(e.address().to_v4().to_uint(), e.port());
    stun::Address a;
    const auto bytes = e.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
    a.ipv6 = true;
    a.port = e.port();
    return a;
}

std::string random_hex(std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : random_bytes(bytes)) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

template <class T>
T random_number() {
    T value{};
    random_fill(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
    return value;
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A slot's outgoing stream: who sent into it last and where its sequence
// numbers and timestamps stand.
struct Slot {
    std::string holder;
    std::string sender;
    std::uint16_t sequence = random_number<std::uint16_t>();
    std::uint32_t timestamp = random_number<std::uint32_t>();
    std::uint32_t base = 0;
    std::uint32_t first = 0;
};

struct Peer;

struct Room {
    std::array<Slot, sdp::kSlots> slots;
    std::vector<std::shared_ptr<Peer>> peers;
};

}  // namespace

class Sfu::Impl {
public:
    Impl(const SfuSettings& settings, Allocator& allocator, TokenBucket& total,
         std::shared_ptr<DtlsIdentity> identity)
        : settings_(settings), allocator_(allocator), total_(total), identity_(std::move(identity)),
          random_(std::random_device{}()) {}

    void run() {
        thread_ = std::thread([this] { io_.run(); });
    }

    // Every table and connection belongs to the media thread; requests run
    // there one at a time and the control loop waits for their result.
    template <class F>
    auto on_media(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(io_, std::move(task));
        return result.get();
    }

    void shutdown() {
        on_media([this] {
            while (!peers_.empty()) remove(peers_.begin()->second);
            return 0;
        });
        // The media thread ends once the closed sockets' and cancelled
        // timers' handlers have run.
        work_.reset();
        thread_.join();
    }

    Result<std::string> join(const JoinRequest& request);
    Result<void> candidate(const CandidateRequest& request);
    void leave(const std::string& peer, const std::string& session);

    void on_datagram(Peer& peer, std::size_t length);
    void remove(const std::shared_ptr<Peer>& peer);

private:
    Result<std::string> answer(const std::shared_ptr<Peer>& peer, const sdp::Offer& offer, const JoinRequest& request);
    Result<void> open_socket(Peer& peer);
    void on_stun(Peer& peer, stun::ByteView bytes);
    void on_dtls(Peer& peer, stun::ByteView bytes);
    void on_srtp(Peer& peer, std::size_t length);
    void forward(Peer& peer, std::uint8_t marker_pt, std::uint32_t timestamp, stun::ByteView payload);
    void flush_dtls(Peer& peer);
    void arm_dtls_timer(const std::shared_ptr<Peer>& peer);
    void arm_check_timer(const std::shared_ptr<Peer>& peer, std::chrono::steady_clock::duration after);
    void on_check_timer(const std::shared_ptr<Peer>& peer);
    bool registered(const Peer& peer) const;

    SfuSettings settings_;
    Allocator& allocator_;
    TokenBucket& total_;
    std::shared_ptr<DtlsIdentity> identity_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    std::mt19937 random_;
    std::map<std::string, std::shared_ptr<Peer>> peers_;
    std::map<std::string, std::shared_ptr<Room>> rooms_;
    // One outgoing packet at a time is built here.
    std::array<std::uint8_t, kRtpHeader + kMaxPayload + SrtpSession::kTrailer> packet_{};
};

namespace {

struct Peer : std::enable_shared_from_this<Peer> {
    Peer(asio::io_context& io, std::string id, std::string room_id, std::string session, int slot)
        : id(std::move(id)), room_id(std::move(room_id)), session(std::move(session)), slot(slot), socket(io),
          dtls_timer(io), check_timer(io) {}

    std::string id;
    std::string room_id;
    std::string session;
    int slot;
    std::shared_ptr<Room> room;
    udp::socket socket;
    std::uint16_t port = 0;
    bool port_registered = false;
    bool closed = false;

    std::string ice_ufrag = random_hex(8);
    std::string ice_pwd = random_hex(16);
    std::string remote_ufrag;
    std::vector<udp::endpoint> paths;
    std::optional<udp::endpoint> selected;
    std::chrono::steady_clock::time_point last_check;

    std::unique_ptr<DtlsAssociation> dtls;
    std::unique_ptr<SrtpSession> srtp_in;
    std::unique_ptr<SrtpSession> srtp_out;
    bool connected = false;
    asio::steady_timer dtls_timer;
    asio::steady_timer check_timer;

    TokenBucket bucket{kPeerRate, kPeerBurst, Clock::now()};
    // Opus payload types: what the client sends, what each slot's section expects.
    int opus_in = -1;
    std::array<std::uint8_t, sdp::kSlots> opus_out{};
    std::array<std::uint32_t, sdp::kSlots> ssrcs{};
    std::uint64_t sdp_session = random_number<std::uint64_t>() >> 2;
    std::uint64_t sdp_version = 0;

    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;

    template <class Handler>
    void receive(Handler on_datagram) {
        socket.async_receive_from(asio::buffer(buffer), from,
                                  [self = shared_from_this(), on_datagram](error_code ec, std::size_t n) {
                                      if (self->closed || ec == asio::error::operation_aborted) return;
                                      if (!ec) on_datagram(*self, n);
                                      if (!self->closed) self->receive(on_datagram);
                                  });
    }

    void send(const udp::endpoint& to, const std::uint8_t* data, std::size_t length) {
        error_code ignored;
        socket.send_to(asio::buffer(data, length), to, 0, ignored);
    }

    bool known_path(const udp::endpoint& e) const { return std::ranges::find(paths, e) != paths.end(); }
};

}  // namespace

bool Sfu::Impl::registered(const Peer& peer) const {
    const auto it = peers_.find(peer.id);
    return it != peers_.end() && it->second.get() == &peer;
}

Result<void> Sfu::Impl::open_socket(Peer& peer) {
    std::uniform_int_distribution<int> pick(settings_.min_port, settings_.max_port);
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random_));
        error_code ec;
        peer.socket.open(udp::v4(), ec);
        if (!ec) peer.socket.bind({asio::ip::address_v4(settings_.bind), port}, ec);
        if (!ec) peer.socket.non_blocking(true, ec);
        if (ec) {
            peer.socket.close(ec);
            continue;
        }
        peer.port = port;
        return {};
    }
    return fail("The SFU found no free media port");
}

Result<std::string> Sfu::Impl::join(const JoinRequest& request) {
    if (request.peer.size() != kIdLength || request.room.size() != kIdLength ||
        request.session.size() != kIdLength || request.slot < 0 || request.slot >= sdp::kSlots) {
        return fail("Invalid SFU session");
    }
    auto offer = sdp::check_offer(request.sdp, settings_.development);
    if (!offer) return std::unexpected(offer.error());
    const int slot = static_cast<int>(request.slot);

    if (const auto existing = peers_.find(request.peer); existing != peers_.end()) {
        const auto& peer = existing->second;
        if (peer->session != request.session || peer->room_id != request.room || peer->slot != slot) {
            return fail("SFU session changed");
        }
        return answer(peer, *offer, request);
    }
    if (peers_.size() >= kMaxSfuPeers) return fail("SFU capacity reached or session already joined");
    auto& room = rooms_[request.room];
    if (!room) room = std::make_shared<Room>();
    for (const auto& other : room->peers) {
        if (other->slot == slot) return fail("SFU seat is occupied");
    }

    auto peer = std::make_shared<Peer>(io_, request.peer, request.room, request.session, slot);
    if (auto opened = open_socket(*peer); !opened) {
        if (room->peers.empty()) rooms_.erase(request.room);
        return std::unexpected(opened.error());
    }
    for (auto& ssrc : peer->ssrcs) ssrc = random_number<std::uint32_t>();
    peer->room = room;
    peers_[peer->id] = peer;
    room->peers.push_back(peer);
    room->slots[static_cast<std::size_t>(slot)].holder = peer->session;
    arm_check_timer(peer, settings_.setup_timeout);
    peer->receive([this](Peer& p, std::size_t n) { on_datagram(p, n); });

    auto answered = answer(peer, *offer, request);
    if (!answered) {
        remove(peer);
        return answered;
    }
    if (!registered(*peer)) return fail("SFU session ended");
    allocator_.add_media_port(peer->port);
    peer->port_registered = true;
    return answered;
}

Result<std::string> Sfu::Impl::answer(const std::shared_ptr<Peer>& peer, const sdp::Offer& offer,
                                      const JoinRequest& request) {
    if (auto ok = sdp::check_answerable(offer); !ok) return std::unexpected(ok.error());
    peer->remote_ufrag = offer.ice_ufrag;
    if (!peer->dtls) {
        peer->dtls = std::make_unique<DtlsAssociation>(*identity_, true, offer.fingerprint_hash, offer.fingerprint);
    } else if (!peer->connected) {
        peer->dtls->expect(offer.fingerprint_hash, offer.fingerprint);
    }
    peer->opus_in = *offer.sections[0].opus;
    for (int s = 0; s < sdp::kSlots; ++s) {
        peer->opus_out[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(*offer.sections[s + 1].opus);
    }
    sdp::AnswerParameters parameters;
    parameters.session_id = peer->sdp_session;
    parameters.version = ++peer->sdp_version;
    parameters.ice_ufrag = peer->ice_ufrag;
    parameters.ice_pwd = peer->ice_pwd;
    parameters.fingerprint = identity_->fingerprint();
    parameters.opus_parameters = sdp::opus_parameters(request.audio_mode, request.audio_bitrate);
    parameters.ssrcs = peer->ssrcs;
    // In development the media socket's own address is reachable as it is.
    const bool own_address = settings_.development && settings_.bind != 0;
    parameters.candidate_address = format_ipv4(own_address ? settings_.bind : settings_.public_ip);
    parameters.candidate_port = peer->port;
    return sdp::build_answer(offer, parameters);
}

Result<void> Sfu::Impl::candidate(const CandidateRequest& request) {
    auto usable = sdp::check_candidate(request.candidate, settings_.development);
    if (!usable) return std::unexpected(usable.error());
    if (!*usable) return {};
    const auto it = peers_.find(request.peer);
    if (it == peers_.end() || it->second->session != request.session) return fail("SFU session changed");
    // The SFU is ICE-lite: it never checks towards the client, so the
    // client's candidates need no keeping; its checks show its paths.
    return {};
}

void Sfu::Impl::leave(const std::string& peer, const std::string& session) {
    const auto it = peers_.find(peer);
    if (it != peers_.end() && it->second->session == session) remove(it->second);
}

void Sfu::Impl::remove(const std::shared_ptr<Peer>& peer) {
    if (peer->closed) return;
    peer->closed = true;
    if (registered(*peer)) peers_.erase(peer->id);
    if (const auto room = peer->room) {
        std::erase(room->peers, peer);
        if (room->peers.empty()) {
            const auto it = rooms_.find(peer->room_id);
            if (it != rooms_.end() && it->second == room) rooms_.erase(it);
        }
    }
    peer->room.reset();
    peer->dtls_timer.cancel();
    peer->check_timer.cancel();
    error_code ignored;
    peer->socket.close(ignored);
    if (peer->port_registered) allocator_.release_media_port(peer->port);
    peer->port_registered = false;
}

void Sfu::Impl::arm_check_timer(const std::shared_ptr<Peer>& peer, std::chrono::steady_clock::duration after) {
    peer->check_timer.expires_after(after);
    peer->check_timer.async_wait([this, peer](error_code ec) {
        if (!ec && !peer->closed) on_check_timer(peer);
    });
}

// Before the connection: the setup time is over. After it: consent is
// checked, and a client that stopped checking has gone.
void Sfu::Impl::on_check_timer(const std::shared_ptr<Peer>& peer) {
    if (!peer->connected) return remove(peer);
    const auto silent = std::chrono::steady_clock::now() - peer->last_check;
    if (silent >= settings_.consent_timeout) return remove(peer);
    arm_check_timer(peer, settings_.consent_timeout - silent);
}

void Sfu::Impl::on_datagram(Peer& peer, std::size_t length) {
    if (length == 0) return;
    const std::uint8_t first = peer.buffer[0];
    const stun::ByteView bytes(peer.buffer.data(), length);
    // The first byte tells the protocols sharing the port apart.
    if (first < 4) return on_stun(peer, bytes);
    if (!peer.known_path(peer.from)) return;
    if (first >= 20 && first <= 63) return on_dtls(peer, bytes);
    if (first >= 128 && first <= 191) return on_srtp(peer, length);
}

void Sfu::Impl::on_stun(Peer& peer, stun::ByteView bytes) {
    const auto message = stun::Message::parse(bytes);
    if (!message || message->method() != stun::method::binding || message->cls() != stun::Class::request) return;
    const auto username = message->text(stun::attr::username);
    if (!username || !username->starts_with(peer.ice_ufrag + ":")) return;
    const stun::ByteView key(reinterpret_cast<const std::uint8_t*>(peer.ice_pwd.data()), peer.ice_pwd.size());
    if (!message->check_integrity(key)) return;

    stun::Builder reply(stun::method::binding, stun::Class::success, message->transaction_id());
    reply.add_xor_address(stun::attr::xor_mapped_address, to_address(peer.from));
    reply.add_integrity(key);
    reply.add_fingerprint();
    peer.send(peer.from, reply.bytes().data(), reply.bytes().size());

    if (!peer.known_path(peer.from)) {
        if (peer.paths.size() >= kMaxPaths) peer.paths.erase(peer.paths.begin());
        peer.paths.push_back(peer.from);
    }
    if (message->find(kUseCandidate) || !peer.selected) peer.selected = peer.from;
    peer.last_check = std::chrono::steady_clock::now();
}

void Sfu::Impl::flush_dtls(Peer& peer) {
    if (!peer.dtls) return;
    const auto to = peer.selected.value_or(peer.from);
    for (const auto& datagram : peer.dtls->outbox) peer.send(to, datagram.data(), datagram.size());
    peer.dtls->outbox.clear();
}

void Sfu::Impl::on_dtls(Peer& peer, stun::ByteView bytes) {
    if (!peer.dtls) return;
    const auto self = peer.shared_from_this();
    const bool was_connected = peer.connected;
    const auto state = peer.dtls->receive(bytes);
    flush_dtls(peer);
    if (state == DtlsAssociation::State::failed) return remove(self);
    if (state == DtlsAssociation::State::connected && !was_connected) {
        auto in = SrtpSession::create(peer.dtls->keys().inbound, true);
        auto out = SrtpSession::create(peer.dtls->keys().outbound, false);
        if (!in || !out) return remove(self);
        peer.srtp_in = std::move(*in);
        peer.srtp_out = std::move(*out);
        peer.connected = true;
        peer.dtls_timer.cancel();
        arm_check_timer(self, settings_.consent_timeout);
        return;
    }
    if (!peer.connected) arm_dtls_timer(self);
}

void Sfu::Impl::arm_dtls_timer(const std::shared_ptr<Peer>& peer) {
    const auto wait = peer->dtls->timeout();
    if (!wait) return;
    peer->dtls_timer.expires_after(*wait);
    peer->dtls_timer.async_wait([this, peer](error_code ec) {
        if (ec || peer->closed || peer->connected) return;
        if (peer->dtls->on_timeout() == DtlsAssociation::State::failed) return remove(peer);
        flush_dtls(*peer);
        arm_dtls_timer(peer);
    });
}

void Sfu::Impl::on_srtp(Peer& peer, std::size_t length) {
    if (!peer.srtp_in || length < kRtpHeader) return;
    std::uint8_t* p = peer.buffer.data();
    // With RTCP multiplexed, packet types 192..223 are RTCP. The SFU reads
    // none of it: each slot's stream is its own.
    const std::uint8_t type = p[1];
    if (type >= 192 && type <= 223) {
        peer.srtp_in->unprotect_rtcp(p, length);
        return;
    }
    if (peer.buffer.size() - length < SrtpSession::kTrailer || !peer.srtp_in->unprotect(p, length)) return;
    if (length < kRtpHeader || (p[0] >> 6) != 2) return;
    std::size_t offset = kRtpHeader + 4 * std::size_t(p[0] & 0x0f);
    if (p[0] & 0x10) {
        if (offset + 4 > length) return;
        offset += 4 + 4 * ((std::size_t(p[offset + 2]) << 8) | p[offset + 3]);
    }
    std::size_t end = length;
    if (p[0] & 0x20) {
        const std::size_t padding = p[length - 1];
        if (padding == 0 || padding > length) return;
        end -= padding;
    }
    if (offset > end) return;
    forward(peer, p[1], get32(p + 4), stun::ByteView(p + offset, end - offset));
}

void Sfu::Impl::forward(Peer& peer, std::uint8_t marker_pt, std::uint32_t timestamp, stun::ByteView payload) {
    if ((marker_pt & 0x7f) != peer.opus_in) return;
    if (payload.size() > kMaxPayload) return;
    const auto now = Clock::now();
    if (!peer.bucket.take(payload.size() + kPacketOverhead, now)) return;
    if (!registered(peer) || !peer.room) return;
    Room& room = *peer.room;
    if (!total_.take((payload.size() + kPacketOverhead) * room.peers.size(), now)) return;
    Slot& slot = room.slots[static_cast<std::size_t>(peer.slot)];
    if (slot.holder != peer.session) return;
    if (slot.sender != peer.session) {
        slot.base = slot.timestamp + kSenderGap;
        slot.first = timestamp;
        slot.sender = peer.session;
    }
    const std::uint16_t sequence = ++slot.sequence;
    slot.timestamp = timestamp - slot.first + slot.base;

    std::uint8_t* out = packet_.data();
    std::copy(payload.begin(), payload.end(), out + kRtpHeader);
    const auto index = static_cast<std::size_t>(peer.slot);
    for (const auto& other : room.peers) {
        if (other.get() == &peer || !other->srtp_out || !other->selected) continue;
        out[0] = 0x80;
        out[1] = static_cast<std::uint8_t>((marker_pt & 0x80) | other->opus_out[index]);
        put16(out + 2, sequence);
        put32(out + 4, slot.timestamp);
        put32(out + 8, other->ssrcs[index]);
        std::size_t length = kRtpHeader + payload.size();
        // Protecting encrypts in place: the payload is copied again for
        // every receiver.
        if (!other->srtp_out->protect(out, length)) continue;
        other->send(*other->selected, out, length);
        std::copy(payload.begin(), payload.end(), out + kRtpHeader);
    }
}

Result<std::unique_ptr<Sfu>> Sfu::start(const SfuSettings& settings, Allocator& allocator, TokenBucket& total) {
    auto identity = DtlsIdentity::create();
    if (!identity) return std::unexpected(identity.error());
    auto impl = std::make_unique<Impl>(settings, allocator, total, std::move(*identity));
    impl->run();
    return std::unique_ptr<Sfu>(new Sfu(std::move(impl)));
}

Sfu::Sfu(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sfu::~Sfu() { impl_->shutdown(); }

Result<std::string> Sfu::join(const JoinRequest& request) {
    return impl_->on_media([&] { return impl_->join(request); });
}

Result<void> Sfu::candidate(const CandidateRequest& request) {
    return impl_->on_media([&] { return impl_->candidate(request); });
}

void Sfu::leave(const std::string& peer, const std::string& session) {
    impl_->on_media([&] {
        impl_->leave(peer, session);
        return 0;
    });
}

}  // namespace tw::relay
