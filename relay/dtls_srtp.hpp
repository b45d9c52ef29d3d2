#pragma once
// DTLS 1.2 with the SRTP extension (OpenSSL) over datagrams the caller
// carries, the per-run certificate it presents, and the SRTP sessions
// (libsrtp2) keyed from the handshake's exporter.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "relay/stun.hpp"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using BIO = struct bio_st;
using srtp_t = struct srtp_ctx_t_*;

namespace tw::relay {

// An ECDSA P-256 key with a self-signed certificate made for this run, and
// the context every DTLS association of the run shares.
class DtlsIdentity {
public:
    static Result<std::shared_ptr<DtlsIdentity>> create();
    ~DtlsIdentity();
    DtlsIdentity(const DtlsIdentity&) = delete;
    DtlsIdentity& operator=(const DtlsIdentity&) = delete;

    // sha-256 of the certificate: upper-case hexadecimal pairs joined by colons.
    const std::string& fingerprint() const { return fingerprint_; }
    SSL_CTX* context() const { return context_; }

private:
    DtlsIdentity() = default;
    SSL_CTX* context_ = nullptr;
    std::string fingerprint_;
};

// SRTP master keys and salts of both directions (16 + 14 bytes each).
struct SrtpKeys {
    Bytes inbound;
    Bytes outbound;
};

// One DTLS association. Datagrams to send are collected in `outbox`, which
// the owner empties onto its socket after every call.
class DtlsAssociation {
public:
    enum class State { handshaking, connected, failed };

    // The server waits for the client's hello; the client starts at once
    // (its first flight is in `outbox` after `start`). The peer's certificate
    // must match `hash` (an OpenSSL digest name such as "sha-256") and
    // `fingerprint`.
    DtlsAssociation(const DtlsIdentity& identity, bool server, std::string hash, Bytes fingerprint);
    ~DtlsAssociation();
    DtlsAssociation(const DtlsAssociation&) = delete;
    DtlsAssociation& operator=(const DtlsAssociation&) = delete;

    void start();
    State receive(stun::ByteView datagram);
    // When the handshake wants its retransmission timer, how long from now.
    std::optional<std::chrono::microseconds> timeout() const;
    State on_timeout();
    // A new remote description may carry another certificate.
    void expect(std::string hash, Bytes fingerprint);

    State state() const { return state_; }
    // Valid once connected.
    const SrtpKeys& keys() const { return keys_; }

    std::vector<Bytes> outbox;

private:
    State step();
    State finish();

    SSL* ssl_ = nullptr;
    bool server_;
    std::string hash_;
    Bytes fingerprint_;
    State state_ = State::handshaking;
    SrtpKeys keys_;
};

// One direction of SRTP (AES-128 counter mode, HMAC-SHA1 80).
class SrtpSession {
public:
    static constexpr std::size_t kTrailer = 16 + 4;

    static Result<std::unique_ptr<SrtpSession>> create(const Bytes& key, bool inbound);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // In place; `buffer` must have kTrailer bytes of room after `length`.
    bool protect(std::uint8_t* buffer, std::size_t& length);
    bool unprotect(std::uint8_t* buffer, std::size_t& length);
    // Drops the stream a source's packets made, if any.
    void forget(std::uint32_t ssrc);

private:
    SrtpSession() = default;
    srtp_t session_ = nullptr;
};

// The outgoing half of SRTP (AES-128 counter mode, HMAC-SHA1 80) on
// OpenSSL's ciphers, for the forwarding path, which protects every packet
// once per receiver: the platform's libsrtp2 builds its crypto on NSS and
// sets up a cipher and a MAC context for every packet, which costs more than
// the forwarding itself. Sequence numbers are the caller's; the rollover
// counter of each source is kept here as the standard's sender keeps it.
class SrtpSender {
public:
    static Result<std::unique_ptr<SrtpSender>> create(const Bytes& key);
    ~SrtpSender();
    SrtpSender(const SrtpSender&) = delete;
    SrtpSender& operator=(const SrtpSender&) = delete;

    // In place; `buffer` must have SrtpSession::kTrailer bytes of room after
    // `length`.
    bool protect(std::uint8_t* buffer, std::size_t& length);

private:
    struct Source {
        std::uint32_t ssrc = 0;
        std::uint32_t rollover = 0;
        std::uint16_t sequence = 0;
    };

    SrtpSender() = default;
    std::uint32_t rollover(std::uint32_t ssrc, std::uint16_t sequence);

    struct evp_cipher_ctx_st* cipher_ = nullptr;
    struct evp_mac_ctx_st* mac_ = nullptr;
    std::uint8_t salt_[14] = {};
    std::vector<Source> sources_;
};

}  // namespace tw::relay
