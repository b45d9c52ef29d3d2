// A peer's WebRTC connection on its media port: ICE-lite connectivity and
// consent checks, the DTLS handshake and its timers, and SRTP packets
// unprotected and read down to their Opus payload for forwarding.

#include <algorithm>

#include "relay/big_endian.hpp"
#include "relay/endpoint.hpp"
#include "relay/sfu_impl.hpp"

namespace tw::relay {
namespace {

// Addresses a peer's checks may come from (host, reflexive and relayed
// paths); older ones make room for newer.
constexpr std::size_t kMaxPaths = 8;
constexpr std::uint16_t kUseCandidate = 0x0025;

}  // namespace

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

}  // namespace tw::relay
