#include "relay/sfu.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <map>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/big_endian.hpp"
#include "relay/config.hpp"
#include "relay/dtls_srtp.hpp"
#include "relay/endpoint.hpp"
#include "relay/network.hpp"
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

// A slot's outgoing stream: who sent into it last and where its sequence
// numbers and timestamps stand.
struct Slot {
    std::mutex mutex;
    std::string holder;
    std::string sender;
    std::uint16_t sequence = random_number<std::uint16_t>();
    std::uint32_t timestamp = random_number<std::uint32_t>();
    std::uint32_t base = 0;
    std::uint32_t first = 0;
};

struct Peer;
using PeerList = std::vector<std::shared_ptr<Peer>>;

// A room's peers, and the same grouped by the thread each lives on: a
// packet is handed to each of those threads once, and each sends the copies
// for its own peers.
struct Members {
    PeerList all;
    std::vector<PeerList> by_thread;
};

struct Room {
    std::array<Slot, sdp::kSlots> slots;
    // Replaced, never changed in place, so forwarding reads it without the
    // tables' lock.
    std::atomic<std::shared_ptr<const Members>> members{std::make_shared<const Members>()};
};

// One packet as it goes out into its slot: what every copy of it shares.
struct Outgoing {
    std::size_t slot = 0;
    std::uint8_t marker = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    stun::ByteView payload;
};

// A packet kept for the threads that send its copies, after its sender's
// receive buffer has been used again.
struct SharedPacket {
    SharedPacket(const Outgoing& header, stun::ByteView payload)
        : bytes(payload.begin(), payload.end()), packet(header) {
        packet.payload = stun::ByteView(bytes.data(), bytes.size());
    }
    Bytes bytes;
    Outgoing packet;
};

// Locks, always taken in this order: the SFU's tables, a peer's own state,
// then any peer's outgoing side, or a slot. A packet's handler holds its
// peer's state and takes the slot's lock; the copies for each receiver are
// made under its outgoing side by whichever thread sends the batch of the
// receiver's thread (see Inbox), so two threads never wait on it for each
// other while forwarding.
struct Peer : std::enable_shared_from_this<Peer> {
    Peer(asio::io_context& io, unsigned thread, std::string id, std::string room_id, std::string session, int slot,
         std::shared_ptr<Room> room)
        : thread(thread), id(std::move(id)), room_id(std::move(room_id)), session(std::move(session)), slot(slot),
          room(std::move(room)), socket(io), dtls_timer(io), check_timer(io) {}

    // Of the SFU's network threads, the one it lives on.
    const unsigned thread;
    const std::string id;
    const std::string room_id;
    const std::string session;
    const int slot;
    const std::shared_ptr<Room> room;
    std::atomic<bool> closed{false};
    TokenBucket bucket{kPeerRate, kPeerBurst};
    std::uint16_t port = 0;
    bool port_registered = false;

    // The peer's own state: its packets' handler, its timers and the
    // control requests about it.
    std::mutex state;
    udp::socket socket;
    std::string ice_ufrag = random_hex(8);
    std::string ice_pwd = random_hex(16);
    // The client's credentials of its last offer: new ones restart ICE.
    std::string remote_ufrag;
    std::string remote_pwd;
    // The sources the client may send from: those its offer declares, or,
    // when it declares none, the first few whose packets authenticate.
    std::vector<std::uint32_t> sources;
    bool sources_declared = false;
    std::vector<udp::endpoint> paths;
    std::chrono::steady_clock::time_point last_check;
    std::unique_ptr<DtlsAssociation> dtls;
    std::unique_ptr<SrtpSession> srtp_in;
    bool connected = false;
    int opus_in = -1;
    asio::steady_timer dtls_timer;
    asio::steady_timer check_timer;
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;
    std::uint64_t sdp_session = random_number<std::uint64_t>() >> 2;
    std::uint64_t sdp_version = 0;

    // The outgoing side: the copies of every sender's packets are made and
    // sent under it, mostly on the peer's own thread. Sends on the socket
    // happen under it, so closing cannot race them.
    std::mutex out;
    std::optional<udp::endpoint> selected;
    std::unique_ptr<SrtpSender> srtp_out;
    std::array<std::uint8_t, sdp::kSlots> opus_out{};
    std::array<std::uint32_t, sdp::kSlots> ssrcs{};

    bool known_path(const udp::endpoint& e) const { return std::ranges::find(paths, e) != paths.end(); }

    void send_locked(const udp::endpoint& to, const std::uint8_t* data, std::size_t length) {
        error_code ignored;
        if (socket.is_open()) socket.send_to(asio::buffer(data, length), to, 0, ignored);
    }
};

// Up to this many copies for one receiver go out in one system call.
constexpr std::size_t kSendBatch = 32;
// Batches of one inbox that a thread sends in a row before it leaves the
// rest to the inbox's own thread.
constexpr int kBatchesInARow = 4;
constexpr std::size_t kCopyRoom = kRtpHeader + kMaxPayload + SrtpSession::kTrailer;

// The copies owed to one thread's peers: every packet forwarded into a room
// is put into the inbox of each thread that has receivers in it, and the
// sender's thread then sends those batches itself, beginning with its own.
// Nobody is woken for a packet: on this kind of machine a wake-up costs more
// than the copies, and a thread slow to wake would hold up the packet's last
// copy. Speakers arriving at once on several threads share the work, each
// taking the batches nobody is sending yet; a receiver's copies are made by
// one thread at a time, so the threads never queue on its outgoing side.
// One batch of an inbox at a time is taken, by whichever thread, so each
// receiver's copies keep the order in which their packets were put in, and
// its copies among a batch go out in one system call.
struct Inbox {
    struct Job {
        std::shared_ptr<const Members> members;
        std::shared_ptr<const SharedPacket> packet;
        const Peer* sender = nullptr;
    };
    std::mutex mutex;
    std::vector<Job> jobs;
    // A drain is queued on the owner's thread: for what a thread that sent
    // several batches in a row left behind.
    bool posted = false;
    // A batch is being sent, by the owner or by another thread.
    bool draining = false;

    // Used by whichever thread holds `draining`, kept so that a drain
    // allocates nothing.
    std::vector<Job> taken;
    std::vector<std::pair<Peer*, std::uint32_t>> copies;
    std::unique_ptr<std::array<std::array<std::uint8_t, kCopyRoom>, kSendBatch>> buffers =
        std::make_unique<std::array<std::array<std::uint8_t, kCopyRoom>, kSendBatch>>();
};

std::shared_ptr<const Members> make_members(PeerList all, unsigned threads) {
    auto members = std::make_shared<Members>();
    members->by_thread.resize(threads);
    for (const auto& peer : all) members->by_thread[peer->thread].push_back(peer);
    members->all = std::move(all);
    return members;
}

}  // namespace

class Sfu::Impl {
public:
    Impl(const SfuSettings& settings, Allocator& allocator, TokenBucket& total,
         std::shared_ptr<DtlsIdentity> identity)
        : settings_(settings), allocator_(allocator), total_(total), identity_(std::move(identity)),
          threads_(settings.media_threads), random_(std::random_device{}()) {
        for (unsigned i = 0; i < threads_.size(); ++i) inboxes_.push_back(std::make_unique<Inbox>());
    }

    Result<void> run() { return threads_.start(); }

    void shutdown() {
        {
            std::lock_guard lock(tables_);
            while (!peers_.empty()) remove_locked(peers_.begin()->second);
        }
        // The media threads end once the closed sockets' and cancelled
        // timers' handlers have run.
        threads_.finish();
    }

    Result<std::string> join(const JoinRequest& request);
    Result<void> candidate(const CandidateRequest& request);
    void leave(const std::string& peer, const std::string& session);

private:
    Result<std::string> answer(Peer& peer, const sdp::Offer& offer, const JoinRequest& request);
    Result<void> open_socket(Peer& peer);
    void receive(const std::shared_ptr<Peer>& peer);
    void on_datagram(Peer& peer, std::size_t length);
    void on_stun(Peer& peer, stun::ByteView bytes);
    void on_dtls(Peer& peer, stun::ByteView bytes);
    void on_srtp(Peer& peer, std::size_t length);
    void admit_sources(Peer& peer, const std::vector<std::uint32_t>& declared);
    void forward(Peer& peer, std::uint8_t marker_pt, std::uint32_t timestamp, stun::ByteView payload);
    void hand_over(unsigned thread, Inbox::Job job);
    // The copies owed to `thread`'s peers so far, and what is put in while
    // they go out, unless another thread is sending a batch of them: on a
    // sender's thread, or on the owner's from its queued drain (`owner`).
    void drain(unsigned thread, bool owner);
    // One batch of `thread`'s copies: those of the jobs taken from its inbox.
    static void send_batch(unsigned thread, Inbox& inbox);
    void flush_dtls(Peer& peer);
    void arm_dtls_timer(const std::shared_ptr<Peer>& peer);
    void arm_check_timer(const std::shared_ptr<Peer>& peer, std::chrono::steady_clock::duration after);
    void on_check_timer(const std::shared_ptr<Peer>& peer);
    void remove(const std::shared_ptr<Peer>& peer);
    void remove_locked(std::shared_ptr<Peer> peer);
    // From inside a handler that holds the peer's state: later, on a media thread.
    void remove_later(Peer& peer);

    SfuSettings settings_;
    Allocator& allocator_;
    TokenBucket& total_;
    std::shared_ptr<DtlsIdentity> identity_;
    // A peer lives on one of them, so its packets are handled in order;
    // peers are spread over them in turn.
    NetworkThreads threads_;
    std::mt19937 random_;
    // The tables: peers by id and rooms by id.
    std::mutex tables_;
    std::map<std::string, std::shared_ptr<Peer>> peers_;
    std::map<std::string, std::shared_ptr<Room>> rooms_;
    // By thread; after the threads, whose contexts the packets' peers' sockets need.
    std::vector<std::unique_ptr<Inbox>> inboxes_;
};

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

    std::lock_guard tables(tables_);
    if (const auto existing = peers_.find(request.peer); existing != peers_.end()) {
        const auto& peer = existing->second;
        if (peer->session != request.session || peer->room_id != request.room || peer->slot != slot) {
            return fail("SFU session changed");
        }
        std::lock_guard state(peer->state);
        return answer(*peer, *offer, request);
    }
    if (peers_.size() >= kMaxSfuPeers) return fail("SFU capacity reached or session already joined");
    auto& room = rooms_[request.room];
    if (!room) room = std::make_shared<Room>();
    const auto members = room->members.load();
    for (const auto& other : members->all) {
        if (other->slot == slot) return fail("SFU seat is occupied");
    }

    const unsigned thread = threads_.next();
    auto peer =
        std::make_shared<Peer>(threads_.io(thread), thread, request.peer, request.room, request.session, slot, room);
    if (auto opened = open_socket(*peer); !opened) {
        if (members->all.empty()) rooms_.erase(request.room);
        return std::unexpected(opened.error());
    }
    for (auto& ssrc : peer->ssrcs) ssrc = random_number<std::uint32_t>();
    peers_[peer->id] = peer;
    PeerList grown = members->all;
    grown.push_back(peer);
    room->members.store(make_members(std::move(grown), threads_.size()));
    {
        std::lock_guard holder(room->slots[static_cast<std::size_t>(slot)].mutex);
        room->slots[static_cast<std::size_t>(slot)].holder = peer->session;
    }

    std::unique_lock state(peer->state);
    arm_check_timer(peer, settings_.setup_timeout);
    receive(peer);
    auto answered = answer(*peer, *offer, request);
    state.unlock();
    if (!answered) {
        remove_locked(peer);
        return answered;
    }
    if (peer->closed) return fail("SFU session ended");
    allocator_.add_media_port(peer->port);
    peer->port_registered = true;
    return answered;
}

Result<std::string> Sfu::Impl::answer(Peer& peer, const sdp::Offer& offer, const JoinRequest& request) {
    if (auto ok = sdp::check_answerable(offer); !ok) return std::unexpected(ok.error());
    if (!peer.dtls) {
        peer.dtls = std::make_unique<DtlsAssociation>(*identity_, true, offer.fingerprint_hash, offer.fingerprint);
    } else if (!peer.connected) {
        peer.dtls->expect(offer.fingerprint_hash, offer.fingerprint);
    }
    peer.opus_in = *offer.sections[0].opus;
    // An ICE restart: the answerer takes new credentials too (RFC 8839), so
    // connectivity checks made with the old ones go unanswered; a path already
    // checked keeps carrying media while the new checks run.
    if (!peer.remote_ufrag.empty() && (offer.ice_ufrag != peer.remote_ufrag || offer.ice_pwd != peer.remote_pwd)) {
        peer.ice_ufrag = random_hex(8);
        peer.ice_pwd = random_hex(16);
    }
    peer.remote_ufrag = offer.ice_ufrag;
    peer.remote_pwd = offer.ice_pwd;
    admit_sources(peer, offer.sections[0].ssrcs);
    {
        std::lock_guard out(peer.out);
        for (int s = 0; s < sdp::kSlots; ++s) {
            peer.opus_out[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(*offer.sections[s + 1].opus);
        }
    }
    sdp::AnswerParameters parameters;
    parameters.session_id = peer.sdp_session;
    parameters.version = ++peer.sdp_version;
    parameters.ice_ufrag = peer.ice_ufrag;
    parameters.ice_pwd = peer.ice_pwd;
    parameters.fingerprint = identity_->fingerprint();
    parameters.opus_parameters = sdp::opus_parameters(request.audio_mode, request.audio_bitrate);
    parameters.ssrcs = peer.ssrcs;
    // In development the media socket's own address is reachable as it is.
    const bool own_address = settings_.development && settings_.bind != 0;
    parameters.candidate_address = format_ipv4(own_address ? settings_.bind : settings_.public_ip);
    parameters.candidate_port = peer.port;
    return sdp::build_answer(offer, parameters);
}

Result<void> Sfu::Impl::candidate(const CandidateRequest& request) {
    auto usable = sdp::check_candidate(request.candidate, settings_.development);
    if (!usable) return std::unexpected(usable.error());
    if (!*usable) return {};
    std::lock_guard tables(tables_);
    const auto it = peers_.find(request.peer);
    if (it == peers_.end() || it->second->session != request.session) return fail("SFU session changed");
    // The SFU is ICE-lite: it never checks towards the client, so the
    // client's candidates need no keeping; its checks show its paths.
    return {};
}

void Sfu::Impl::leave(const std::string& peer, const std::string& session) {
    std::lock_guard tables(tables_);
    const auto it = peers_.find(peer);
    if (it != peers_.end() && it->second->session == session) remove_locked(it->second);
}

void Sfu::Impl::remove(const std::shared_ptr<Peer>& peer) {
    std::lock_guard tables(tables_);
    remove_locked(peer);
}

void Sfu::Impl::remove_later(Peer& peer) {
    asio::post(peer.socket.get_executor(), [this, peer = peer.shared_from_this()] { remove(peer); });
}

// By value: the caller's pointer may be the table entry this erases.
void Sfu::Impl::remove_locked(std::shared_ptr<Peer> peer) {
    if (peer->closed.exchange(true)) return;
    if (const auto it = peers_.find(peer->id); it != peers_.end() && it->second == peer) peers_.erase(it);
    PeerList members = peer->room->members.load()->all;
    std::erase(members, peer);
    if (members.empty()) {
        const auto it = rooms_.find(peer->room_id);
        if (it != rooms_.end() && it->second == peer->room) rooms_.erase(it);
    }
    peer->room->members.store(make_members(std::move(members), threads_.size()));
    std::lock_guard state(peer->state);
    std::lock_guard out(peer->out);
    peer->dtls_timer.cancel();
    peer->check_timer.cancel();
    // The port leaves the registered ones before the socket closes: once
    // closed it may go to a TURN allocation at once.
    if (peer->port_registered) allocator_.release_media_port(peer->port);
    peer->port_registered = false;
    error_code ignored;
    peer->socket.close(ignored);
}

void Sfu::Impl::receive(const std::shared_ptr<Peer>& peer) {
    peer->socket.async_receive_from(asio::buffer(peer->buffer), peer->from, [this, peer](error_code ec, std::size_t n) {
        std::lock_guard state(peer->state);
        if (peer->closed || ec == asio::error::operation_aborted) return;
        if (!ec) on_datagram(*peer, n);
        if (!peer->closed) receive(peer);
    });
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
    std::unique_lock state(peer->state);
    if (peer->closed) return;
    if (peer->connected) {
        const auto silent = std::chrono::steady_clock::now() - peer->last_check;
        if (silent < settings_.consent_timeout) return arm_check_timer(peer, settings_.consent_timeout - silent);
    }
    state.unlock();
    remove(peer);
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
    if (!username || username->size() <= peer.ice_ufrag.size() || !username->starts_with(peer.ice_ufrag) ||
        (*username)[peer.ice_ufrag.size()] != ':') {
        return;
    }
    const stun::ByteView key(reinterpret_cast<const std::uint8_t*>(peer.ice_pwd.data()), peer.ice_pwd.size());
    if (!message->check_integrity(key)) return;

    stun::Builder reply(stun::method::binding, stun::Class::success, message->transaction_id());
    reply.add_xor_address(stun::attr::xor_mapped_address, to_address(peer.from));
    reply.add_integrity(key);
    reply.add_fingerprint();

    if (!peer.known_path(peer.from)) {
        if (peer.paths.size() >= kMaxPaths) peer.paths.erase(peer.paths.begin());
        peer.paths.push_back(peer.from);
    }
    peer.last_check = std::chrono::steady_clock::now();
    std::lock_guard out(peer.out);
    if (message->find(kUseCandidate) || !peer.selected) peer.selected = peer.from;
    peer.send_locked(peer.from, reply.bytes().data(), reply.bytes().size());
}

void Sfu::Impl::flush_dtls(Peer& peer) {
    std::lock_guard out(peer.out);
    const auto to = peer.selected.value_or(peer.from);
    for (const auto& datagram : peer.dtls->outbox) peer.send_locked(to, datagram.data(), datagram.size());
    peer.dtls->outbox.clear();
}

void Sfu::Impl::on_dtls(Peer& peer, stun::ByteView bytes) {
    if (!peer.dtls) return;
    const bool was_connected = peer.connected;
    const auto state = peer.dtls->receive(bytes);
    if (state == DtlsAssociation::State::failed) {
        flush_dtls(peer);
        return remove_later(peer);
    }
    if (state == DtlsAssociation::State::connected && !was_connected) {
        // Ready to send before the last flight tells the client it may.
        auto in = SrtpSession::create(peer.dtls->keys().inbound, true);
        auto out = SrtpSender::create(peer.dtls->keys().outbound);
        if (!in || !out) return remove_later(peer);
        peer.srtp_in = std::move(*in);
        {
            std::lock_guard lock(peer.out);
            peer.srtp_out = std::move(*out);
        }
        peer.connected = true;
        peer.dtls_timer.cancel();
        arm_check_timer(peer.shared_from_this(), settings_.consent_timeout);
    }
    flush_dtls(peer);
    if (!peer.connected) arm_dtls_timer(peer.shared_from_this());
}

void Sfu::Impl::arm_dtls_timer(const std::shared_ptr<Peer>& peer) {
    const auto wait = peer->dtls->timeout();
    if (!wait) return;
    peer->dtls_timer.expires_after(*wait);
    peer->dtls_timer.async_wait([this, peer](error_code ec) {
        if (ec) return;
        std::lock_guard state(peer->state);
        if (peer->closed || peer->connected) return;
        if (peer->dtls->on_timeout() == DtlsAssociation::State::failed) return remove_later(*peer);
        flush_dtls(*peer);
        arm_dtls_timer(peer);
    });
}

// A renegotiation that declares other sources ends the streams of those
// it no longer names; one that declares none lets the client's packets
// show them again.
void Sfu::Impl::admit_sources(Peer& peer, const std::vector<std::uint32_t>& declared) {
    if (declared.empty() && !peer.sources_declared) return;
    for (const auto ssrc : peer.sources) {
        if (peer.srtp_in && std::ranges::find(declared, ssrc) == declared.end()) peer.srtp_in->forget(ssrc);
    }
    peer.sources = declared;
    peer.sources_declared = !declared.empty();
}

void Sfu::Impl::on_srtp(Peer& peer, std::size_t length) {
    if (!peer.srtp_in || length < kRtpHeader) return;
    std::uint8_t* p = peer.buffer.data();
    // With RTCP multiplexed, packet types 192..223 are RTCP. The SFU reads
    // none of it (each slot's stream is its own), so it is not even
    // decrypted: every source it names would cost a stream.
    const std::uint8_t type = p[1];
    if (type >= 192 && type <= 223) return;
    // A packet of a source the client may not send from is dropped before
    // decryption, which would make it a stream of its own.
    const std::uint32_t ssrc = get32(p + 8);
    const bool known = std::ranges::find(peer.sources, ssrc) != peer.sources.end();
    if (!known && (peer.sources_declared || peer.sources.size() >= sdp::kMaxSources)) return;
    if (peer.buffer.size() - length < SrtpSession::kTrailer || !peer.srtp_in->unprotect(p, length)) return;
    if (!known) peer.sources.push_back(ssrc);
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
    if (!peer.bucket.take(payload.size() + kPacketOverhead)) return;
    if (peer.closed) return;
    const auto members = peer.room->members.load();
    if (!total_.take((payload.size() + kPacketOverhead) * members->all.size())) return;
    Slot& slot = peer.room->slots[static_cast<std::size_t>(peer.slot)];
    std::uint16_t sequence = 0;
    std::uint32_t out_timestamp = 0;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.holder != peer.session) return;
        if (slot.sender != peer.session) {
            slot.base = slot.timestamp + kSenderGap;
            slot.first = timestamp;
            slot.sender = peer.session;
        }
        sequence = ++slot.sequence;
        slot.timestamp = timestamp - slot.first + slot.base;
        out_timestamp = slot.timestamp;
    }

    const Outgoing packet{static_cast<std::size_t>(peer.slot), static_cast<std::uint8_t>(marker_pt & 0x80), sequence,
                          out_timestamp, payload};
    // Only threads with a receiver of this packet get a job: the sender's own
    // may have none but the sender, and a room of one has none at all.
    const auto receives = [&](const PeerList& group) {
        return group.size() > 1 || (group.size() == 1 && group.front().get() != &peer);
    };
    std::shared_ptr<const SharedPacket> shared;
    const auto threads = static_cast<unsigned>(members->by_thread.size());
    for (unsigned thread = 0; thread < threads; ++thread) {
        if (!receives(members->by_thread[thread])) continue;
        if (!shared) shared = std::make_shared<const SharedPacket>(packet, payload);
        hand_over(thread, {members, shared, &peer});
    }
    // Its own thread's receivers first, then the others' in turn from there,
    // so that senders on different threads start on different batches.
    for (unsigned k = 0; shared && k < threads; ++k) {
        const unsigned thread = (peer.thread + k) % threads;
        if (receives(members->by_thread[thread])) drain(thread, false);
    }
}

namespace {

// Builds the copy of `packet` for `receiver` in `out` (kCopyRoom bytes), under
// the receiver's outgoing side: its length, or 0 when there is none to send.
std::size_t make_copy(Peer& receiver, const Outgoing& packet, std::uint8_t* out) {
    if (!receiver.srtp_out || !receiver.selected) return 0;
    out[0] = 0x80;
    out[1] = static_cast<std::uint8_t>(packet.marker | receiver.opus_out[packet.slot]);
    put16(out + 2, packet.sequence);
    put32(out + 4, packet.timestamp);
    put32(out + 8, receiver.ssrcs[packet.slot]);
    // Protecting encrypts in place: the payload is copied for every receiver.
    std::copy(packet.payload.begin(), packet.payload.end(), out + kRtpHeader);
    std::size_t length = kRtpHeader + packet.payload.size();
    return receiver.srtp_out->protect(out, length) ? length : 0;
}

}  // namespace

void Sfu::Impl::hand_over(unsigned thread, Inbox::Job job) {
    Inbox& inbox = *inboxes_[thread];
    std::lock_guard lock(inbox.mutex);
    inbox.jobs.push_back(std::move(job));
}

void Sfu::Impl::drain(unsigned thread, bool owner) {
    Inbox& inbox = *inboxes_[thread];
    {
        std::lock_guard lock(inbox.mutex);
        if (owner) inbox.posted = false;
        if (inbox.draining || inbox.jobs.empty()) return;
        inbox.draining = true;
        inbox.taken.swap(inbox.jobs);
    }
    for (int batch = 1;; ++batch) {
        send_batch(thread, inbox);
        std::lock_guard lock(inbox.mutex);
        if (inbox.jobs.empty()) {
            inbox.draining = false;
            return;
        }
        // What other senders put in while this batch went out: taken here,
        // as they left it to this thread, but not for ever, or this thread's
        // own packets would wait behind a busy room's.
        if (batch == kBatchesInARow) {
            inbox.draining = false;
            if (!inbox.posted) {
                inbox.posted = true;
                asio::post(threads_.io(thread), [this, thread] { drain(thread, true); });
            }
            return;
        }
        inbox.taken.swap(inbox.jobs);
    }
}

void Sfu::Impl::send_batch(unsigned thread, Inbox& inbox) {
    // Each receiver's copies, in the order their packets were put in: a
    // sender's packets come to the inbox in order, and sorting by receiver
    // keeps the order within each receiver.
    auto& copies = inbox.copies;
    for (std::uint32_t j = 0; j < inbox.taken.size(); ++j) {
        const auto& job = inbox.taken[j];
        for (const auto& receiver : job.members->by_thread[thread]) {
            if (receiver.get() != job.sender) copies.emplace_back(receiver.get(), j);
        }
    }
    std::ranges::stable_sort(copies, {}, &std::pair<Peer*, std::uint32_t>::first);

    auto& buffers = *inbox.buffers;
    std::array<mmsghdr, kSendBatch> messages{};
    std::array<iovec, kSendBatch> vectors{};
    for (std::size_t at = 0; at < copies.size();) {
        Peer& receiver = *copies[at].first;
        std::lock_guard lock(receiver.out);
        std::size_t count = 0;
        const auto flush = [&] {
            if (count > 0 && receiver.socket.is_open()) {
                for (std::size_t i = 0; i < count; ++i) {
                    messages[i].msg_hdr.msg_name = receiver.selected->data();
                    messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(receiver.selected->size());
                    messages[i].msg_hdr.msg_iov = &vectors[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                send_datagrams(receiver.socket.native_handle(), messages.data(), count);
            }
            count = 0;
        };
        for (; at < copies.size() && copies[at].first == &receiver; ++at) {
            const auto length = make_copy(receiver, inbox.taken[copies[at].second].packet->packet, buffers[count].data());
            if (length == 0) continue;
            vectors[count] = {buffers[count].data(), length};
            if (++count == kSendBatch) flush();
        }
        flush();
    }
    copies.clear();
    inbox.taken.clear();
}

Result<std::unique_ptr<Sfu>> Sfu::start(const SfuSettings& settings, Allocator& allocator, TokenBucket& total) {
    auto identity = DtlsIdentity::create();
    if (!identity) return std::unexpected(identity.error());
    auto impl = std::make_unique<Impl>(settings, allocator, total, std::move(*identity));
    if (auto running = impl->run(); !running) return std::unexpected(running.error());
    return std::unique_ptr<Sfu>(new Sfu(std::move(impl)));
}

Sfu::Sfu(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sfu::~Sfu() { impl_->shutdown(); }

Result<std::string> Sfu::join(const JoinRequest& request) { return impl_->join(request); }

Result<void> Sfu::candidate(const CandidateRequest& request) { return impl_->candidate(request); }

void Sfu::leave(const std::string& peer, const std::string& session) { impl_->leave(peer, session); }

}  // namespace tw::relay
