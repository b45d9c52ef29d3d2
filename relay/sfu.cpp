/*
 * Admits peers to rooms and takes them out again, turning each accepted offer into an SDP answer.
 * A join checks the offer, finds or creates the room, binds a UDP port, publishes the peer in the
 * room's member list and starts receiving before it answers. The peer and room tables change under
 * tables_, while member lists are immutable snapshots replaced whole. Locks are taken in the order
 * tables_, peer state, peer out. Removal undoes the steps of a join, whether a leave, a timeout or
 * a failed answer caused it.
 */
#include "relay/sfu.hpp"

#include <boost/asio/post.hpp>

#include "relay/config.hpp"
#include "relay/sfu_impl.hpp"

namespace tw::relay {
namespace {

constexpr std::size_t kIdLength = 36;
// Ports are drawn at random and may repeat, so running out of attempts does not prove that the
// range is full.
constexpr int kPortAttempts = 32;

// Builds a new snapshot instead of editing the published one, which other threads may still be
// reading. Each peer's thread index must be below `threads`.
std::shared_ptr<const Members> make_members(PeerList all, unsigned threads) {
    auto members = std::make_shared<Members>();
    members->by_thread.resize(threads);
    for (const auto& peer : all) members->by_thread[peer->thread].push_back(peer);
    members->all = std::move(all);
    return members;
}

}  // namespace

// Gives two digits per byte, high half first: the byte 0xA7 becomes "a7", and 8 bytes make 16
// characters.
std::string random_hex(std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : random_bytes(bytes)) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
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
            // Closing lets the next attempt open the socket afresh; it also overwrites ec, which
            // is no longer needed.
            peer.socket.close(ec);
            continue;
        }
        peer.port = port;
        return {};
    }
    return fail("The SFU found no free media port");
}

Result<std::string> Sfu::Impl::join(const JoinRequest& request) {
    // The slot's range is checked here, before it is narrowed to int below.
    if (request.peer.size() != kIdLength || request.room.size() != kIdLength ||
        request.session.size() != kIdLength || request.slot < 0 || request.slot >= sdp::kSlots) {
        return fail("Invalid SFU session");
    }
    auto offer = sdp::check_offer(request.sdp, settings_.development);
    if (!offer) return std::unexpected(offer.error());
    const int slot = static_cast<int>(request.slot);

    std::lock_guard tables(tables_);
    // A repeated join with the same session, room and slot is a renegotiation: it keeps the socket
    // and port, and a refused offer leaves the peer in place.
    if (const auto existing = peers_.find(request.peer); existing != peers_.end()) {
        const auto& peer = existing->second;
        if (peer->session != request.session || peer->room_id != request.room || peer->slot != slot) {
            return fail("SFU session changed");
        }
        std::lock_guard state(peer->state);
        return answer(*peer, *offer, request);
    }
    // Tested after the lookup above, so existing peers can still renegotiate when the SFU is full.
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
        // The lookup above may have just created this room; without the erase, a failed join would
        // leave an empty one behind. The occupied-seat return needs no such step, as it implies a
        // member.
        if (members->all.empty()) rooms_.erase(request.room);
        return std::unexpected(opened.error());
    }
    for (auto& ssrc : peer->ssrcs) ssrc = random_number<std::uint32_t>();
    peers_[peer->id] = peer;
    // Holding tables_ across this load, copy and store keeps two joins from losing each other's
    // member.
    PeerList grown = members->all;
    grown.push_back(peer);
    room->members.store(make_members(std::move(grown), threads_.size()));
    {
        std::lock_guard holder(room->slots[static_cast<std::size_t>(slot)].mutex);
        room->slots[static_cast<std::size_t>(slot)].holder = peer->session;
    }

    // Held from before the first receive, so a datagram arriving early waits in its handler until
    // the answer has set up DTLS and the remote credentials.
    std::unique_lock state(peer->state);
    arm_check_timer(peer, settings_.setup_timeout);
    receive(peer);
    auto answered = answer(*peer, *offer, request);
    // remove_locked takes the state lock itself, so it must be free by then.
    state.unlock();
    if (!answered) {
        remove_locked(peer);
        return answered;
    }
    if (peer->closed) return fail("SFU session ended");
    allocator_.add_media_port(peer->port);
    // Tells remove_locked that there is a registration to release; a peer whose first answer
    // failed has none.
    peer->port_registered = true;
    return answered;
}

Result<std::string> Sfu::Impl::answer(Peer& peer, const sdp::Offer& offer, const JoinRequest& request) {
    // Comes before any change to the peer, so a refused renegotiation leaves its state as it was.
    // It also establishes the Opus values dereferenced below.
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
        // The first answer skips this, since remote_ufrag is still empty, and uses the credentials
        // the peer already has.
        peer.ice_ufrag = random_hex(8);
        peer.ice_pwd = random_hex(16);
    }
    peer.remote_ufrag = offer.ice_ufrag;
    peer.remote_pwd = offer.ice_pwd;
    admit_sources(peer, offer.sections[0].ssrcs);
    {
        std::lock_guard out(peer.out);
        for (int s = 0; s < sdp::kSlots; ++s) {
            // Section 0 is the microphone, so slot s reads section s + 1: slot 63 takes section
            // 64, the last of 65.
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
    // A bind address of 0 means every interface and cannot be advertised, so even development then
    // falls back to public_ip.
    parameters.candidate_address = format_ipv4(own_address ? settings_.bind : settings_.public_ip);
    parameters.candidate_port = peer.port;
    return sdp::build_answer(offer, parameters);
}

Result<void> Sfu::Impl::candidate(const CandidateRequest& request) {
    auto usable = sdp::check_candidate(request.candidate, settings_.development);
    if (!usable) return std::unexpected(usable.error());
    // A well-formed candidate the SFU never uses counts as success, without looking at the
    // session.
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
    // The session must match, so a late leave from an earlier session cannot remove the peer's
    // current one.
    if (it != peers_.end() && it->second->session == session) remove_locked(it->second);
}

void Sfu::Impl::remove(const std::shared_ptr<Peer>& peer) {
    std::lock_guard tables(tables_);
    remove_locked(peer);
}

void Sfu::Impl::remove_later(Peer& peer) {
    // For callers holding the peer's state lock: removing at once would take tables_ after it,
    // against the lock order, and lock the state twice. The captured pointer keeps the peer alive
    // until then.
    asio::post(peer.socket.get_executor(), [this, peer = peer.shared_from_this()] { remove(peer); });
}

// By value: the caller's pointer may be the table entry this erases.
void Sfu::Impl::remove_locked(std::shared_ptr<Peer> peer) {
    // Several paths may remove the same peer, such as a timer and a leave; only the first to set
    // the flag goes on.
    if (peer->closed.exchange(true)) return;
    if (const auto it = peers_.find(peer->id); it != peers_.end() && it->second == peer) peers_.erase(it);
    PeerList members = peer->room->members.load()->all;
    std::erase(members, peer);
    if (members.empty()) {
        const auto it = rooms_.find(peer->room_id);
        if (it != rooms_.end() && it->second == peer->room) rooms_.erase(it);
    }
    // Published before the socket closes, so new readers no longer find the peer; holders of an
    // older snapshot may still reach it, hence the locks below.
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

Result<std::unique_ptr<Sfu>> Sfu::start(const SfuSettings& settings, Allocator& allocator, TokenBucket& total) {
    auto identity = DtlsIdentity::create();
    if (!identity) return std::unexpected(identity.error());
    auto impl = std::make_unique<Impl>(settings, allocator, total, std::move(*identity));
    if (auto running = impl->run(); !running) return std::unexpected(running.error());
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<Sfu>(new Sfu(std::move(impl)));
}

Sfu::Sfu(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sfu::~Sfu() { impl_->shutdown(); }

Result<std::string> Sfu::join(const JoinRequest& request) { return impl_->join(request); }

Result<void> Sfu::candidate(const CandidateRequest& request) { return impl_->candidate(request); }

void Sfu::leave(const std::string& peer, const std::string& session) { impl_->leave(peer, session); }

}  // namespace tw::relay
