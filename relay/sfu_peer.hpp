#pragma once
// An SFU peer and its room: the peer's WebRTC connection (its socket, ICE
// credentials and paths, DTLS and SRTP), its outgoing side that every other
// member's packets are copied under, and the room's slots, whose outgoing
// streams members take turns sending into.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/crypto.hpp"
#include "relay/dtls_srtp.hpp"
#include "relay/limits.hpp"
#include "relay/sdp.hpp"

namespace tw::relay {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

inline constexpr std::uint64_t kPeerRate = 250'000;
inline constexpr std::uint64_t kPeerBurst = 32'768;
inline constexpr std::size_t kRtpHeader = 12;

// Random bytes as lower-case hex digits, twice as many.
std::string random_hex(std::size_t bytes);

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

}  // namespace tw::relay
