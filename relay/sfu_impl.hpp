#pragma once
// The SFU's state and its three parts: signalling (joining, answering,
// leaving: sfu.cpp), each peer's connection (ICE-lite checks, DTLS, SRTP:
// sfu_connection.cpp) and the forwarding of packets into the other members'
// slots (sfu_forwarding.cpp).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "relay/control.hpp"
#include "relay/dtls_srtp.hpp"
#include "relay/limits.hpp"
#include "relay/network.hpp"
#include "relay/sdp.hpp"
#include "relay/sfu.hpp"
#include "relay/sfu_forwarding.hpp"
#include "relay/sfu_peer.hpp"
#include "relay/stun.hpp"

namespace tw::relay {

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

}  // namespace tw::relay
