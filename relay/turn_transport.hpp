#pragma once
// How the TURN service's bytes meet its clients: the way back to a client
// (a Link), and the UDP listeners' reads and writes, many datagrams per
// system call. The TCP and TLS connections are turn_streams.cpp's.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "base/crypto.hpp"
#include "relay/network.hpp"
#include "relay/stun.hpp"

namespace tw::relay {

namespace asio = boost::asio;
using asio::ip::udp;

// Datagrams one system call reads at most, and how many such reads one
// socket gets before its thread turns to its other sockets.
inline constexpr std::size_t kBatch = 32;
inline constexpr int kReadsPerTurn = 8;
// Room for the largest UDP datagram.
inline constexpr std::size_t kMaxDatagram = 65536;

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

}  // namespace tw::relay
