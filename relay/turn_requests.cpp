// What clients ask of the TURN service: Binding, and Allocate, Refresh,
// CreatePermission and ChannelBind under the long-term credentials, with
// what they send through their allocations (Send indications and
// ChannelData).

#include <algorithm>
#include <chrono>
#include <optional>

#include "relay/turn_shard.hpp"

namespace tw::relay {
namespace {

// Handles one client datagram or stream frame at a time, on the shard that owns the client.
// ChannelData and Send indications look up the allocation by the client's origin and hand their
// payload to it, and bad ones are dropped without an answer. Requests are answered: Binding at
// once, the others only after the nonce, the credential and the integrity have been checked in
// that order. Allocate creates the entry in `allocations_` that every later request and packet
// from the same origin depends on.
constexpr auto kDefaultLifetime = std::chrono::seconds(600);
// A longer LIFETIME is cut to this, so a client that vanishes holds its port for an hour at most
// after its last refresh.
constexpr auto kMaxLifetime = std::chrono::seconds(3600);
// Half a channel's lifetime, so a client that binds a channel and then stays quiet loses the
// permission first.
constexpr auto kPermissionLifetime = std::chrono::seconds(300);
constexpr auto kChannelLifetime = std::chrono::seconds(600);
// Random ports tried before an Allocate gives up with 508, which bounds the work of one request
// when the range is nearly full.
constexpr int kPortAttempts = 32;
// Peers one allocation may hold permissions for. Every permission is an
// entry the client alone decides to add, so without a ceiling one
// credential could grow the relay's memory for as long as it keeps asking.
constexpr std::size_t kMaxPermissions = 1024;
// IP protocol numbers, which REQUESTED-TRANSPORT carries in its top byte: 0x11000000 >> 24 is 17.
constexpr std::uint32_t kUdp = 17;
constexpr std::uint32_t kTcp = 6;
// Every allocation but a UDP one over IPv4 gets this reason (a TCP one its own).
constexpr std::string_view kUnsupportedAllocation = "Unsupported relay allocation";

// Known means only that the attribute does not draw a 420, not that it is honoured. CONNECTION-ID
// is listed so that a ConnectionBind gets as far as its 442. SOFTWARE and FINGERPRINT are absent
// because types from 0x8000 up are never reported as unknown.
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
    // `peers` is the function's own copy, so sorting it leaves the caller's list alone. Duplicates
    // must go before counting, or one new address sent twice would cost two places: with 1023
    // held, a request for A, A and a held B counts one fresh peer and just fits.
    std::ranges::sort(peers);
    const auto repeated = std::ranges::unique(peers);
    peers.erase(repeated.begin(), repeated.end());
    const auto fresh = std::ranges::count_if(peers, [&](std::uint32_t ip) { return !held.contains(ip); });
    return held.size() + static_cast<std::size_t>(fresh) <= kMaxPermissions;
}

// Wall clock seconds, for nonces and credentials. The expiry of allocations, permissions and
// channels is kept on `Clock` instead, and the two must not be mixed.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A null `link` means the client came over UDP, so the reply goes through the shard's outbox to
// the address it came from; a stream client is answered on its own connection.
void TurnServer::Impl::Shard::answer(const Origin& origin, const std::shared_ptr<Link>& link, const Bytes& reply) {
    if (link) {
        link->send(reply);
        return;
    }
    outbox.send(origin.remote, reply, keep());
}

void TurnServer::Impl::Shard::on_client_message(const Origin& origin, const std::shared_ptr<Link>& link,
                                                stun::ByteView bytes) {
    // The first two bits tell the formats apart, so this comes before the STUN parser, which would
    // refuse a ChannelData frame for its missing cookie.
    if (stun::looks_like_channel_data(bytes)) return on_channel_data(origin, bytes);
    const auto message = stun::Message::parse(bytes);
    if (!message) return;
    // Responses and indications other than Send fall through unanswered. `message` borrows
    // `bytes`, so handlers must copy whatever they keep beyond this call.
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
    // An entry past its expiry counts as unbound even while it is still in the map.
    if (channel == a.channels.end() || channel->second.expires <= Clock::now()) return;
    a.send_to_peer(channel->second.peer, frame->payload);
}

void TurnServer::Impl::Shard::on_send(const Origin& origin, const stun::Message& indication) {
    const auto it = allocations_.find(origin);
    if (it == allocations_.end()) return;
    const auto peer = indication.xor_address(stun::attr::xor_peer_address);
    const stun::Attribute* data = indication.find(stun::attr::data);
    // Both attributes must be present, but DATA may be empty, which forwards an empty datagram. An
    // indication has no error response, so a faulty one just disappears.
    if (!peer || peer->ipv6 || !data) return;
    it->second->send_to_peer(to_endpoint(*peer), data->value);
}

namespace {

// Builds the answers to one request, signed with the credential's key once
// the request has been authenticated.
class Reply {
public:
    // Keeps a reference, so the request must outlive the reply.
    explicit Reply(const stun::Message& request) : request_(request) {}

    // Until this is called, answers go out unsigned, which is what the challenges need: the client
    // has not yet proved that it holds the key.
    void authenticated(const stun::LongTermKey& key) { key_ = key; }

    stun::Builder success() const { return {request_.method(), stun::Class::success, request_.transaction_id()}; }

    Bytes finish(stun::Builder b) const {
        // Integrity goes before the fingerprint, which must be the last attribute. The fingerprint
        // is added only for clients that sent one.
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
    // Requests are raised as well as cut: 60 becomes 600, 7200 becomes 3600. A zero becomes 600
    // too, so Refresh has to catch its zero, which means release, before calling this.
    return std::clamp(std::chrono::seconds(*asked), kDefaultLifetime, kMaxLifetime);
}

}  // namespace

void TurnServer::Impl::Shard::on_request(const Origin& origin, const std::shared_ptr<Link>& link,
                                         const stun::Message& request) {
    Reply reply(request);
    // Binding needs no credentials and no allocation, so it is answered before any of the checks
    // below.
    if (request.method() == stun::method::binding) {
        auto b = reply.success();
        b.add_xor_address(stun::attr::xor_mapped_address, to_address(origin.remote));
        return answer(origin, link, reply.finish(std::move(b)));
    }
    const auto method = request.method();
    // The TCP methods are let through to authentication, so that their refusal is signed and not a
    // plain 400.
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
    // A nonce that is no longer valid gets 438 with a new one, so the client can retry with the
    // same credential instead of taking it for rejected.
    if (!server_.nonces().valid(*nonce, now_unix)) {
        return answer(origin, link, reply.challenge(438, "Stale Nonce", server_.nonces().issue(now_unix)));
    }
    const auto credential = check_credential(*username, *realm, server_.settings().secret, now_unix);
    // The key comes from the credential, so the credential is checked first. Both failures give
    // the same 401, which does not tell the client which one it was.
    if (!credential || !request.check_integrity(credential->key)) {
        return answer(origin, link, reply.challenge(401, "Unauthorized", server_.nonces().issue(now_unix)));
    }
    // Every answer from here on is signed.
    reply.authenticated(credential->key);

    if (tcp_peer) return answer(origin, link, reply.error(442, "TCP peer connections are disabled"));
    if (method == stun::method::allocate) return allocate(origin, link, request, std::string(*username), *credential);

    const auto it = allocations_.find(origin);
    if (it == allocations_.end()) return answer(origin, link, reply.error(437, "Allocation Mismatch"));
    Allocation& a = *it->second;
    // An allocation belongs to the username that created it; another valid credential from the
    // same address and port cannot change it.
    if (a.username != *username) return answer(origin, link, reply.error(441, "Wrong Credentials"));
    const auto now = Clock::now();

    if (method == stun::method::refresh) {
        // The family is the top byte: 0x01000000 >> 24 is 1, IPv4. Without the attribute the check
        // is skipped.
        if (const auto family = request.u32(stun::attr::requested_address_family); family && (*family >> 24) != 0x01) {
            return answer(origin, link, reply.error(443, "Peer Address Family Mismatch"));
        }
        const auto asked = request.u32(stun::attr::lifetime);
        auto b = reply.success();
        if (asked && *asked == 0) {
            // Ends the allocation, so neither `it` nor `a` may be used after this line.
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
        // Every address is checked before any is granted, so a request with one bad peer changes
        // nothing.
        for (const auto& attribute : request.attributes()) {
            if (attribute.type != stun::attr::xor_peer_address) continue;
            const auto peer = request.xor_address(attribute);
            if (!peer) return answer(origin, link, reply.error(400, "Bad Request"));
            if (peer->ipv6) return answer(origin, link, reply.error(443, "Peer Address Family Mismatch"));
            if (!server_.policy().permitted(*peer)) return answer(origin, link, reply.error(403, "Forbidden"));
            // Permissions are held by IP address alone; the peer's port is dropped.
            peers.push_back(peer->v4_bits());
        }
        if (peers.empty()) return answer(origin, link, reply.error(400, "Bad Request"));
        if (!permissions_fit(a.permissions, peers)) return answer(origin, link, reply.error(508, "Insufficient Capacity"));
        // A peer already held gets a new expiry, and a repeated one is simply written twice.
        for (const auto ip : peers) a.permissions[ip] = now + kPermissionLifetime;
        return answer(origin, link, reply.finish(reply.success()));
    }

    // ChannelBind.
    const auto number = request.u32(stun::attr::channel_number);
    const auto peer = request.xor_address(stun::attr::xor_peer_address);
    if (!number || !peer) return answer(origin, link, reply.error(400, "Bad Request"));
    // The number is in the upper half of the attribute: 0x40010000 gives 0x4001.
    const auto channel = static_cast<std::uint16_t>(*number >> 16);
    if (!stun::is_channel_number(channel)) return answer(origin, link, reply.error(400, "Bad Request"));
    if (peer->ipv6) return answer(origin, link, reply.error(443, "Peer Address Family Mismatch"));
    if (!server_.policy().permitted(*peer)) return answer(origin, link, reply.error(403, "Forbidden"));
    const auto endpoint = to_endpoint(*peer);
    for (const auto& [other, bound] : a.channels) {
        // Channel and peer must match together or not at all. With 0x4000 bound to P, asking for
        // 0x4001 to P or 0x4000 to Q is refused, while 0x4000 to P again passes and renews the
        // binding.
        if ((other == channel) != (bound.peer == endpoint)) {
            return answer(origin, link, reply.error(400, "Bad Request"));
        }
    }
    if (!permissions_fit(a.permissions, {peer->v4_bits()})) {
        return answer(origin, link, reply.error(508, "Insufficient Capacity"));
    }
    // The two maps are the same binding seen from either side and must change together. Binding
    // also grants or renews the peer's permission, so the client needs no separate
    // CreatePermission.
    a.channels[channel] = Channel{endpoint, now + kChannelLifetime};
    a.peer_channels[endpoint] = channel;
    a.permissions[peer->v4_bits()] = now + kPermissionLifetime;
    answer(origin, link, reply.finish(reply.success()));
}

void TurnServer::Impl::Shard::allocate(const Origin& origin, const std::shared_ptr<Link>& link,
                                       const stun::Message& request, const std::string& username,
                                       const Credential& credential) {
    // Only called once the request has been authenticated, so this reply signs from the start.
    Reply reply(request);
    reply.authenticated(credential.key);
    if (const auto existing = allocations_.find(origin); existing != allocations_.end()) {
        Allocation& a = *existing->second;
        // The same transaction ID is a retransmission, from a client that may have missed the
        // answer: it gets the saved bytes again and no second port. A new ID is a second Allocate
        // and is refused.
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
    // The top bit of EVEN-PORT asks for the next port to be reserved as well. Without that bit the
    // attribute only asks for an even port, which the loop below provides.
    if (request.find(stun::attr::reservation_token) || (even && !even->value.empty() && (even->value[0] & 0x80))) {
        return answer(origin, link, reply.error(508, "Insufficient Capacity"));
    }
    // Counts the allocation against the credential before any socket is opened; giving up below
    // must undo it with `cancel`.
    if (auto reserved = server_.allocator().reserve(credential.tag); !reserved) {
        return answer(origin, link, reply.error(486, reserved.error().message));
    }

    auto a = std::make_shared<Allocation>(*this);
    const bool even_port = even != nullptr;
    std::uniform_int_distribution<int> pick(server_.settings().min_port, server_.settings().max_port);
    // A port of 0 means none has been bound yet, which ends the loop on success and marks failure
    // after it.
    for (int attempt = 0; attempt < kPortAttempts && a->port == 0; ++attempt) {
        auto port = static_cast<std::uint16_t>(pick(random_));
        if (even_port) {
            // Rounds down to even, then steps back into the range: with a minimum of 49153,
            // picking 49153 gives 49152 and then 49154. If that is above the maximum, the attempt
            // is spent.
            port &= 0xFFFE;
            if (port < server_.settings().min_port) port += 2;
            if (port > server_.settings().max_port) continue;
        }
        error_code ec;
        a->relay.open(udp::v4(), ec);
        if (!ec) a->relay.bind({server_.settings().bind, port}, ec);
        if (ec) {
            // Closed so that the next attempt can open the same socket object again.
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
    // From here other shards can find this allocation by its relay port and pass packets to it
    // directly.
    server_.set_local(a->port, a);
    error_code ignored;
    a->relay.non_blocking(true, ignored);
    if (request.find(stun::attr::dont_fragment)) {
        // Sets the don't-fragment bit on what goes to peers; the kernel then refuses datagrams
        // larger than the path MTU it knows instead of splitting them.
        const int value = IP_PMTUDISC_DO;
        ::setsockopt(a->relay.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
    }
    // Stream clients share their connection's link; a UDP client gets one made for its address.
    a->link = link ? link : std::make_shared<UdpLink>(outbox, origin.remote, keep());
    a->username = username;
    a->credential = credential;
    const auto lifetime = granted_lifetime(request);
    a->expires = Clock::now() + lifetime;
    a->transaction = request.transaction_id();

    auto b = reply.success();
    // The client is told the public address, though the socket was bound to `bind`, which may
    // differ from it.
    b.add_xor_address(stun::attr::xor_relayed_address, stun::Address::v4(server_.settings().public_ip, a->port));
    b.add_u32(stun::attr::lifetime, static_cast<std::uint32_t>(lifetime.count()));
    b.add_xor_address(stun::attr::xor_mapped_address, to_address(origin.remote));
    // Kept whole, so that a retransmitted request gets exactly the same answer, lifetime included.
    a->allocate_reply = reply.finish(std::move(b));
    allocations_.emplace(origin, a);
    a->wait();
    answer(origin, link, a->allocate_reply);
}

}  // namespace tw::relay
