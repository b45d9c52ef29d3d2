#include "relay/dtls_srtp.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace tw::relay {
namespace {

// Record sizes stay well under the usual path MTU.
constexpr long kMtu = 1200;
constexpr const char* kSrtpProfiles = "SRTP_AES128_CM_SHA1_80";
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kSaltLength = 14;

// A write-only BIO that hands every datagram the association writes to its
// outbox, one vector entry per datagram.
int outbox_write(BIO* bio, const char* data, int length) {
    auto* outbox = static_cast<std::vector<Bytes>*>(BIO_get_data(bio));
    if (length <= 0) return 0;
    outbox->emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                         reinterpret_cast<const std::uint8_t*>(data) + length);
    return length;
}

long outbox_ctrl(BIO*, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
        return 0;
    default:
        return 0;
    }
}

int outbox_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* outbox_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sfu datagrams");
        BIO_meth_set_write(m, outbox_write);
        BIO_meth_set_ctrl(m, outbox_ctrl);
        BIO_meth_set_create(m, outbox_create);
        return m;
    }();
    return method;
}

// The peer's certificate is checked against the fingerprint of its session
// description once the handshake is over, not against a CA.
int accept_any(int, X509_STORE_CTX*) { return 1; }

std::string colon_hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        if (i > 0) out.push_back(':');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

// "sha-256" as session descriptions write it, in OpenSSL's spelling.
const EVP_MD* digest_named(std::string hash) {
    std::erase(hash, '-');
    return EVP_get_digestbyname(hash.c_str());
}

bool srtp_ready() {
    static const bool ready = srtp_init() == srtp_err_status_ok;
    return ready;
}

}  // namespace

Result<std::shared_ptr<DtlsIdentity>> DtlsIdentity::create() {
    std::shared_ptr<DtlsIdentity> identity(new DtlsIdentity());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    const auto cleanup = [&] {
        EVP_PKEY_free(key);
        X509_free(cert);
    };
    bool ok = key && cert;
    if (ok) {
        Bytes serial = random_bytes(8);
        serial[0] &= 0x7f;
        BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
        ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
        BN_free(number);
    }
    if (ok) {
        X509_NAME* name = X509_get_subject_name(cert);
        ok = X509_set_version(cert, 2) == 1 &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("tessellwind-sfu"), -1, -1, 0) == 1 &&
             X509_set_issuer_name(cert, name) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), -86400) &&
             X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400) && X509_set_pubkey(cert, key) == 1 &&
             X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        ok = X509_digest(cert, EVP_sha256(), digest, &length) == 1;
        identity->fingerprint_ = colon_hex(digest, length);
    }
    if (ok) {
        identity->context_ = SSL_CTX_new(DTLS_method());
        SSL_CTX* ctx = identity->context_;
        ok = ctx && SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
             SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
             SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) == 0;
        if (ok) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
            SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
        }
    }
    cleanup();
    if (!ok || !srtp_ready()) return fail("The SFU could not create its DTLS certificate");
    return identity;
}

DtlsIdentity::~DtlsIdentity() { SSL_CTX_free(context_); }

DtlsAssociation::DtlsAssociation(const DtlsIdentity& identity, bool server, std::string hash, Bytes fingerprint)
    : server_(server), hash_(std::move(hash)), fingerprint_(std::move(fingerprint)) {
    ssl_ = SSL_new(identity.context());
    BIO* in = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    BIO* out = BIO_new(outbox_method());
    BIO_set_data(out, &outbox);
    SSL_set_bio(ssl_, in, out);
    SSL_set_mtu(ssl_, kMtu);
    if (server_) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
    }
}

DtlsAssociation::~DtlsAssociation() { SSL_free(ssl_); }

void DtlsAssociation::start() {
    if (!server_) state_ = step();
}

void DtlsAssociation::expect(std::string hash, Bytes fingerprint) {
    hash_ = std::move(hash);
    fingerprint_ = std::move(fingerprint);
}

DtlsAssociation::State DtlsAssociation::receive(stun::ByteView datagram) {
    if (state_ == State::failed || datagram.size() > INT_MAX) return state_;
    BIO_write(SSL_get_rbio(ssl_), datagram.data(), static_cast<int>(datagram.size()));
    state_ = step();
    return state_;
}

DtlsAssociation::State DtlsAssociation::step() {
    if (state_ == State::handshaking) {
        const int done = SSL_do_handshake(ssl_);
        if (done == 1) return finish();
        const int error = SSL_get_error(ssl_, done);
        ERR_clear_error();
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? State::handshaking : State::failed;
    }
    // After the handshake only alerts matter: no application data is
    // negotiated. A close or a fatal alert ends the association.
    for (;;) {
        std::uint8_t sink[2048];
        const int n = SSL_read(ssl_, sink, sizeof sink);
        if (n > 0) continue;
        const int error = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return state_;
        return State::failed;
    }
}

DtlsAssociation::State DtlsAssociation::finish() {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    const EVP_MD* md = digest_named(hash_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool matches = peer && md && X509_digest(peer, md, digest, &length) == 1 &&
                         Bytes(digest, digest + length) == fingerprint_;
    X509_free(peer);
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
    if (!matches || !profile || profile->id != SRTP_AES128_CM_SHA1_80) return State::failed;
    std::uint8_t material[2 * (kKeyLength + kSaltLength)];
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl_, material, sizeof material, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
        return State::failed;
    }
    // client key, server key, client salt, server salt.
    const auto key_salt = [&](bool client) {
        Bytes k(material + (client ? 0 : kKeyLength), material + (client ? 0 : kKeyLength) + kKeyLength);
        const std::uint8_t* salt = material + 2 * kKeyLength + (client ? 0 : kSaltLength);
        k.insert(k.end(), salt, salt + kSaltLength);
        return k;
    };
    keys_.inbound = key_salt(server_);
    keys_.outbound = key_salt(!server_);
    OPENSSL_cleanse(material, sizeof material);
    return State::connected;
}

std::optional<std::chrono::microseconds> DtlsAssociation::timeout() const {
    if (state_ != State::handshaking) return std::nullopt;
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

DtlsAssociation::State DtlsAssociation::on_timeout() {
    if (state_ != State::handshaking) return state_;
    if (DTLSv1_handle_timeout(ssl_) < 0) state_ = State::failed;
    ERR_clear_error();
    return state_;
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const Bytes& key, bool inbound) {
    if (!srtp_ready() || key.size() != kKeyLength + kSaltLength) return fail("SRTP keys are missing");
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    Bytes copy = key;
    policy.key = copy.data();
    policy.window_size = 1024;
    policy.allow_repeat_tx = 0;
    std::unique_ptr<SrtpSession> session(new SrtpSession());
    const auto status = srtp_create(&session->session_, &policy);
    OPENSSL_cleanse(copy.data(), copy.size());
    if (status != srtp_err_status_ok) return fail("SRTP could not start");
    return session;
}

SrtpSession::~SrtpSession() {
    if (session_) srtp_dealloc(session_);
}

namespace {

template <class Call>
bool in_place(Call call, srtp_t session, std::uint8_t* buffer, std::size_t& length) {
    if (length > 65535) return false;
    int n = static_cast<int>(length);
    if (call(session, buffer, &n) != srtp_err_status_ok || n < 0) return false;
    length = static_cast<std::size_t>(n);
    return true;
}

}  // namespace

bool SrtpSession::protect(std::uint8_t* buffer, std::size_t& length) {
    return in_place(srtp_protect, session_, buffer, length);
}
bool SrtpSession::unprotect(std::uint8_t* buffer, std::size_t& length) {
    return in_place(srtp_unprotect, session_, buffer, length);
}
void SrtpSession::forget(std::uint32_t ssrc) { srtp_remove_stream(session_, htonl(ssrc)); }

}  // namespace tw::relay

namespace tw::relay {
namespace {

constexpr std::size_t kAuthKeyLength = 20;
constexpr std::size_t kTagLength = 10;

// AES-128 in counter mode from `iv`, `length` bytes of key stream XORed into
// `data` (zeros give the key stream itself).
bool counter_mode(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::uint8_t iv[16], std::uint8_t* data,
                  std::size_t length) {
    int out = 0;
    return EVP_EncryptInit_ex(ctx, key ? EVP_aes_128_ctr() : nullptr, nullptr, key, iv) == 1 &&
           EVP_EncryptUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1;
}

}  // namespace

Result<std::unique_ptr<SrtpSender>> SrtpSender::create(const Bytes& key) {
    if (key.size() != kKeyLength + kSaltLength) return fail("SRTP keys are missing");
    std::unique_ptr<SrtpSender> sender(new SrtpSender());
    sender->cipher_ = EVP_CIPHER_CTX_new();
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    sender->mac_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);
    if (!sender->cipher_ || !sender->mac_) return fail("SRTP could not start");

    // The session keys of the key derivation with a rate of zero: the key
    // stream of the master key from the master salt XOR the label.
    const auto derive = [&](std::uint8_t label, std::uint8_t* out, std::size_t length) {
        std::uint8_t iv[16] = {};
        std::copy(key.begin() + kKeyLength, key.end(), iv);
        iv[7] ^= label;
        std::fill(out, out + length, 0);
        return counter_mode(sender->cipher_, key.data(), iv, out, length);
    };
    std::uint8_t session_key[kKeyLength];
    std::uint8_t auth_key[kAuthKeyLength];
    bool ok = derive(0, session_key, sizeof session_key) && derive(1, auth_key, sizeof auth_key) &&
              derive(2, sender->salt_, sizeof sender->salt_);
    std::uint8_t zero_iv[16] = {};
    ok = ok && EVP_EncryptInit_ex(sender->cipher_, EVP_aes_128_ctr(), nullptr, session_key, zero_iv) == 1;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA1"), 0),
                           OSSL_PARAM_construct_end()};
    ok = ok && EVP_MAC_init(sender->mac_, auth_key, sizeof auth_key, params) == 1;
    OPENSSL_cleanse(session_key, sizeof session_key);
    OPENSSL_cleanse(auth_key, sizeof auth_key);
    if (!ok) return fail("SRTP could not start");
    return sender;
}

SrtpSender::~SrtpSender() {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MAC_CTX_free(mac_);
    OPENSSL_cleanse(salt_, sizeof salt_);
}

// The rollover counter of a packet, estimated from the highest index sent
// on its source as a receiver estimates it; the highest index moves on.
std::uint32_t SrtpSender::rollover(std::uint32_t ssrc, std::uint16_t sequence) {
    const auto it = std::ranges::find(sources_, ssrc, &Source::ssrc);
    if (it == sources_.end()) {
        sources_.push_back({ssrc, 0, sequence});
        return 0;
    }
    std::uint32_t roc = it->rollover;
    if (it->sequence < 0x8000) {
        if (sequence > it->sequence && sequence - it->sequence > 0x8000 && roc > 0) --roc;
    } else if (it->sequence - 0x8000 > sequence) {
        ++roc;
    }
    const auto index = (std::uint64_t{roc} << 16) | sequence;
    if (index > ((std::uint64_t{it->rollover} << 16) | it->sequence)) {
        it->rollover = roc;
        it->sequence = sequence;
    }
    return roc;
}

bool SrtpSender::protect(std::uint8_t* p, std::size_t& length) {
    if (length < 12 || length > 65535 - SrtpSession::kTrailer) return false;
    std::size_t header = 12 + 4 * std::size_t(p[0] & 0x0f);
    if ((p[0] & 0x10) && header + 4 <= length) header += 4 + 4 * ((std::size_t(p[header + 2]) << 8) | p[header + 3]);
    if (header > length) return false;
    const std::uint32_t rollover = this->rollover(
        (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) | p[11],
        static_cast<std::uint16_t>((p[2] << 8) | p[3]));

    // IV: salt, XOR the source at bytes 4..7, XOR the 48-bit index at 8..13.
    std::uint8_t iv[16] = {};
    std::copy(salt_, salt_ + sizeof salt_, iv);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= p[8 + i];
    const std::uint8_t index[6] = {static_cast<std::uint8_t>(rollover >> 24), static_cast<std::uint8_t>(rollover >> 16),
                                   static_cast<std::uint8_t>(rollover >> 8), static_cast<std::uint8_t>(rollover), p[2],
                                   p[3]};
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= index[i];
    if (!counter_mode(cipher_, nullptr, iv, p + header, length - header)) return false;

    const std::uint8_t roc[4] = {index[0], index[1], index[2], index[3]};
    std::uint8_t tag[EVP_MAX_MD_SIZE];
    std::size_t tag_length = 0;
    if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, p, length) != 1 ||
        EVP_MAC_update(mac_, roc, sizeof roc) != 1 || EVP_MAC_final(mac_, tag, &tag_length, sizeof tag) != 1 ||
        tag_length < kTagLength) {
        return false;
    }
    std::copy(tag, tag + kTagLength, p + length);
    length += kTagLength;
    return true;
}

}  // namespace tw::relay
