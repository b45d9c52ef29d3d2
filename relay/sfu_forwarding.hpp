#pragma once
// What the SFU's forwarding threads share: a packet as it goes out into its
// slot, and each thread's inbox of the copies owed to its peers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "relay/dtls_srtp.hpp"
#include "relay/sfu_peer.hpp"
#include "relay/stun.hpp"

namespace tw::relay {

inline constexpr std::size_t kMaxPayload = 1400;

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

// Up to this many copies for one receiver go out in one system call.
inline constexpr std::size_t kSendBatch = 32;
inline constexpr std::size_t kCopyRoom = kRtpHeader + kMaxPayload + SrtpSession::kTrailer;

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

}  // namespace tw::relay
