/*
 * Drives one UDP socket on loopback from offer to media. check_path() takes the credentials, the
 * fingerprint, the remote address and the sources of the tracks from the SFU's answer, then sends
 * ICE checks until one is answered or the time is up. handshake() needs that connected socket and
 * fingerprint, and its keys make the two SRTP sessions behind protect() and open(). The methods
 * that wait all read the same socket and drop what they do not want, so a packet skipped by one is
 * gone for the next.
 */
#pragma once
// A WebRTC client of the SFU made for measuring it: it offers like a
// browser, checks the SFU's candidate (ICE controlling), runs the DTLS
// client handshake, and sends and reads SRTP packets it builds itself, so a
// test controls every sequence number, timestamp and payload.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "relay/dtls_srtp.hpp"
#include "relay/offers.hpp"
#include "relay/stun.hpp"

namespace twtest {

// Header fields are in host byte order. The payload is all that follows the 12 fixed header bytes,
// so CSRCs or an extension would show up at its front.
struct RtpPacket {
    std::uint8_t payload_type = 0;
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint8_t> payload;
};

class SfuClient {
public:
    static constexpr std::uint32_t kSsrc = 0x51f0c0de;

    explicit SfuClient(std::shared_ptr<tw::relay::DtlsIdentity> identity) : identity_(std::move(identity)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The port stays 0, so the system picks a free one and several clients can run side by
        // side.
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // Asks for 1 MiB so that a burst can wait in the kernel while the test is busy elsewhere.
        const int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~SfuClient() { ::close(fd_); }
    SfuClient(const SfuClient&) = delete;
    SfuClient& operator=(const SfuClient&) = delete;

    int fd() const { return fd_; }

    // An offer with this client's certificate, shaped further by `edit`.
    std::string offer(const std::function<void(OfferShape&)>& edit = {}) const {
        return make_offer_with([&](OfferShape& s) {
            s.fingerprint = std::string("sha-256 ").append(identity_->fingerprint());
            // Runs after the fingerprint is set, so a test can replace even that.
            if (edit) edit(s);
        });
    }

    // Reads the answer, checks the SFU's candidate and completes DTLS.
    bool connect(const std::string& answer, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return check_path(answer, timeout) && handshake(timeout);
    }

    // Reads the answer and checks the SFU's candidate until it answers.
    bool check_path(const std::string& answer, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::smatch m;
        if (!std::regex_search(answer, m, std::regex("a=ice-ufrag:(\\S+)\r\na=ice-pwd:(\\S+)\r\n"))) return false;
        ufrag_ = m[1];
        pwd_ = m[2];
        if (!std::regex_search(answer, m, std::regex("a=fingerprint:sha-256 (\\S+)"))) return false;
        tw::Bytes fingerprint;
        const std::string hex = m[1];
        // Steps by three to pass the colon: in 4A:AD the pairs start at 0 and 3.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
            fingerprint.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        if (!std::regex_search(answer, m, std::regex("a=candidate:\\S+ 1 udp \\d+ (\\S+) (\\d+) typ host"))) return false;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        ::inet_pton(AF_INET, m[1].str().c_str(), &remote.sin_addr);
        remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[2])));
        // On a UDP socket this sends nothing. It fixes the peer, so send() needs no address and
        // the kernel drops datagrams from elsewhere.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return false;
        // A line with a=ssrc:1234 msid:tessellwind-sfu slot-7 sets slots_[1234] to 7. Entries of
        // an earlier answer stay.
        const std::regex ssrc_line("a=ssrc:(\\d+) msid:tessellwind-sfu slot-(\\d+)");
        for (auto it = std::sregex_iterator(answer.begin(), answer.end(), ssrc_line); it != std::sregex_iterator(); ++it) {
            slots_[static_cast<std::uint32_t>(std::stoul((*it)[1]))] = std::stoi((*it)[2]);
        }

        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each try sends a fresh check and waits up to 200 ms for it, so a lost datagram costs one
        // try of about 25 in the default 5 seconds.
        bool checked = false;
        while (!checked && std::chrono::steady_clock::now() < deadline) checked = answered_check(std::chrono::milliseconds(200));
        fingerprint_ = fingerprint;
        return checked;
    }

    // One nominating check with the credentials of the last answer read:
    // whether the SFU answered it within the time. Other datagrams that
    // arrive meanwhile are dropped.
    bool answered_check(std::chrono::milliseconds within) {
        const auto tid = check(true);
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            std::uint8_t buffer[2048];
            const auto n = read(buffer, sizeof buffer, left);
            if (n <= 0) continue;
            const auto reply = tw::stun::Message::parse({buffer, static_cast<std::size_t>(n)});
            // Only the id of this check counts, so a late answer to an earlier try is passed over.
            if (reply && reply->cls() == tw::stun::Class::success && reply->transaction_id() == tid) return true;
        }
    }

    bool handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        dtls_ = std::make_unique<tw::relay::DtlsAssociation>(*identity_, false, "sha-256", fingerprint_);
        dtls_->start();
        // The association leaves its datagrams in an outbox and this class owns the socket, so a
        // flush must follow each step or the handshake stalls.
        flush();
        while (dtls_->state() == tw::relay::DtlsAssociation::State::handshaking &&
               std::chrono::steady_clock::now() < deadline) {
            std::uint8_t buffer[2048];
            const auto n = read(buffer, sizeof buffer, std::chrono::milliseconds(50));
            // DTLS records start with a byte from 20 to 63. Late STUN answers start below 4 and
            // are skipped.
            if (n > 0 && buffer[0] >= 20 && buffer[0] <= 63) {
                dtls_->receive({buffer, static_cast<std::size_t>(n)});
            } else if (n <= 0) {
                // After 50 ms of silence the association gets to handle its timeout, which is how
                // DTLS recovers from lost flights.
                dtls_->on_timeout();
            }
            flush();
        }
        if (dtls_->state() != tw::relay::DtlsAssociation::State::connected) return false;
        // The inbound keys open what the SFU sends and the outbound keys protect what this client
        // sends, so the two must not be swapped.
        in_ = std::move(*tw::relay::SrtpSession::create(dtls_->keys().inbound, true));
        out_ = std::move(*tw::relay::SrtpSession::create(dtls_->keys().outbound, false));
        return true;
    }

    // A Binding request as the controlling agent; its transaction id.
    tw::stun::TransactionId check(bool nominate) {
        tw::stun::TransactionId tid;
        tw::random_fill(tid.data(), tid.size());
        tw::stun::Builder b(tw::stun::method::binding, tw::stun::Class::request, tid);
        // The receiver's ufrag comes first, then the sender's own. Qw3r is the default of
        // OfferShape, so an offer edited to another ice_ufrag does not match these checks.
        b.add_text(tw::stun::attr::username, std::string(ufrag_).append(":Qw3r"));
        b.add_u32(0x0024, 0x6e7f00ff);
        // The attribute has no value: its presence alone nominates.
        if (nominate) b.add(0x0025, {});
        const std::uint8_t tie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        b.add(0x802A, {tie, 8});
        // The key is the SFU's password from the answer. The fingerprint must come last because it
        // covers the integrity attribute too.
        b.add_integrity({reinterpret_cast<const std::uint8_t*>(pwd_.data()), pwd_.size()});
        b.add_fingerprint();
        send_raw(b.bytes());
        return tid;
    }

    // The SRTP datagram of one packet, as it goes on the wire.
    std::vector<std::uint8_t> protect(std::uint16_t sequence, std::uint32_t timestamp,
                                      std::span<const std::uint8_t> payload, bool marker = false,
                                      std::uint8_t payload_type = 111, std::uint32_t ssrc = kSsrc) {
        // protect() works in place and lengthens the packet, so the buffer needs room for the
        // trailer. The length goes in without it and comes out as the size to send.
        std::vector<std::uint8_t> p(12 + payload.size() + tw::relay::SrtpSession::kTrailer);
        p[0] = 0x80;
        // Type 111 with the marker gives 0x80 | 0x6f = 0xef. A type must stay below 128, or it
        // would set the marker bit itself.
        p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | payload_type);
        p[2] = static_cast<std::uint8_t>(sequence >> 8);
        p[3] = static_cast<std::uint8_t>(sequence);
        for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
        std::copy(payload.begin(), payload.end(), p.begin() + 12);
        std::size_t length = 12 + payload.size();
        out_->protect(p.data(), length);
        p.resize(length);
        return p;
    }

    void send_rtp(std::uint16_t sequence, std::uint32_t timestamp, std::span<const std::uint8_t> payload,
                  bool marker = false, std::uint8_t payload_type = 111, std::uint32_t ssrc = kSsrc) {
        send_raw(protect(sequence, timestamp, payload, marker, payload_type, ssrc));
    }

    // A packet of a source used once: its sending stream is dropped at
    // once, so a client making up sources without end stays small itself.
    std::vector<std::uint8_t> protect_once(std::uint32_t ssrc, std::span<const std::uint8_t> payload) {
        // Sequence and timestamp are the same on each call, so the caller must pass a new ssrc
        // each time.
        auto datagram = protect(1, 960, payload, false, 111, ssrc);
        out_->forget(ssrc);
        return datagram;
    }

    void send_raw(std::span<const std::uint8_t> bytes) { ::send(fd_, bytes.data(), bytes.size(), 0); }

    // The next RTP packet within the time; STUN and RTCP are skipped.
    std::optional<RtpPacket> receive(std::chrono::milliseconds timeout) {
        // The deadline is set once, so skipped datagrams do not lengthen the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::uint8_t buffer[2048];
            const auto n = read(buffer, sizeof buffer, left);
            if (n <= 0) continue;
            if (auto packet = open(buffer, static_cast<std::size_t>(n))) return packet;
        }
    }

    // One received datagram: the RTP packet it carries, if any.
    std::optional<RtpPacket> open(std::uint8_t* data, std::size_t length) {
        // RTP and RTCP both start with 128 to 191, and RTCP has 192 to 223 in the second byte.
        // Type 111 gives 111 or, with the marker, 239, so it is not taken for RTCP.
        if (!in_ || length < 12 || data[0] < 128 || data[0] > 191 || (data[1] >= 192 && data[1] <= 223)) {
            return std::nullopt;
        }
        // Decrypts in place and takes the trailer off the length, so the payload must be copied
        // after this, and the same buffer can be opened only once.
        if (!in_->unprotect(data, length)) return std::nullopt;
        RtpPacket p;
        p.marker = data[1] & 0x80;
        p.payload_type = data[1] & 0x7f;
        p.sequence = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
        p.timestamp = (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) | (std::uint32_t{data[6]} << 8) | data[7];
        p.ssrc = (std::uint32_t{data[8]} << 24) | (std::uint32_t{data[9]} << 16) | (std::uint32_t{data[10]} << 8) | data[11];
        p.payload.assign(data + 12, data + length);
        return p;
    }

    // The slot whose track an incoming source is; -1 for none.
    int slot_of(std::uint32_t ssrc) const {
        const auto it = slots_.find(ssrc);
        return it == slots_.end() ? -1 : it->second;
    }

private:
    // Gives -1 on a timeout or a poll error, else what recv returns; callers treat 0 and below as
    // nothing read. A datagram longer than the buffer is cut.
    long read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
        return ::recv(fd_, buffer, size, 0);
    }

    void flush() {
        for (const auto& datagram : dtls_->outbox) send_raw(datagram);
        // Without this the next flush would send the same datagrams again.
        dtls_->outbox.clear();
    }

    std::shared_ptr<tw::relay::DtlsIdentity> identity_;
    int fd_ = -1;
    std::string ufrag_;
    std::string pwd_;
    std::map<std::uint32_t, int> slots_;
    tw::Bytes fingerprint_;
    std::unique_ptr<tw::relay::DtlsAssociation> dtls_;
    // Both sessions are null until a handshake() has succeeded. Before that open() returns
    // nothing, and protect() must not be called.
    std::unique_ptr<tw::relay::SrtpSession> in_;
    std::unique_ptr<tw::relay::SrtpSession> out_;
};

}  // namespace twtest
