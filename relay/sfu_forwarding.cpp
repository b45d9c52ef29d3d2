// Forwarding: each Opus packet a peer sends goes into its slot's stream,
// and its copies for the other members are handed to the threads their
// peers live on and sent from the inboxes, many per system call.

#include <algorithm>

#include <boost/asio/post.hpp>

#include "relay/big_endian.hpp"
#include "relay/sfu_impl.hpp"

namespace tw::relay {
namespace {

// What a packet costs a bucket besides its payload: headers of RTP, SRTP, UDP and IP.
constexpr std::size_t kPacketOverhead = 80;
// 20 ms at 48 kHz: the gap a slot's timestamps show when its sender changes.
constexpr std::uint32_t kSenderGap = 960;
// Batches of one inbox that a thread sends in a row before it leaves the
// rest to the inbox's own thread.
constexpr int kBatchesInARow = 4;

}  // namespace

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

}  // namespace tw::relay
