#include "base/crypto.hpp"
#include "base/openssl_ptr.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace tw {

namespace {

// Hashing and MAC computations fail only when OpenSSL cannot allocate or its
// providers are broken; no caller could recover from either.
[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}

// Algorithms are fetched once: an implicit fetch on every call costs a
// provider lookup under a lock.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) crypto_failure("SHA-256 fetch");
    return md;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) crypto_failure("HMAC fetch");
    return mac;
}

const EVP_CIPHER* aes256gcm_cipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

using CipherCtx = CipherCtxPtr;

const auto* as_bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The EVP update functions take int lengths.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const char* digest, std::string_view key, std::string_view data) {
    MacCtxPtr ctx(EVP_MAC_CTX_new(hmac_mac()));
    if (!ctx) crypto_failure("HMAC context");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    // OpenSSL reads a null key as "keep the previous key", so an empty key
    // still needs a valid pointer.
    static const std::uint8_t empty_key = 0;
    const std::uint8_t* key_ptr = key.empty() ? &empty_key : as_bytes(key);
    std::array<std::uint8_t, N> out{};
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), as_bytes(data), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != N)
        crypto_failure("HMAC");
    return out;
}

// Runs `update` over [data, data + len) in int-sized pieces, appending to `out`.
template <class Update>
bool cipher_update(EVP_CIPHER_CTX* ctx, Update update, const std::uint8_t* data, std::size_t len,
                   std::uint8_t* out) {
    std::size_t done = 0;
    while (done < len) {
        const std::size_t piece = std::min(len - done, kMaxChunk);
        int written = 0;
        if (update(ctx, out + done, &written, data + done, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(written) != piece)
            return false;
        done += piece;
    }
    return true;
}

}  // namespace

void random_fill(std::uint8_t* out, std::size_t len) {
    while (len > 0) {
        const std::size_t piece = std::min(len, kMaxChunk);
        if (RAND_bytes(out, static_cast<int>(piece)) != 1) crypto_failure("random source");
        out += piece;
        len -= piece;
    }
}

Bytes random_bytes(std::size_t len) {
    Bytes out(len);
    random_fill(out.data(), out.size());
    return out;
}

Sha256Digest sha256(const std::uint8_t* data, std::size_t len) {
    Sha256Digest out{};
    unsigned int out_len = 0;
    if (EVP_Digest(data, len, out.data(), &out_len, sha256_md(), nullptr) != 1 || out_len != out.size())
        crypto_failure("SHA-256");
    return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data), data.size()); }

std::string sha256_hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto digest = sha256(data);
    std::string out;
    out.reserve(digest.size() * 2);
    for (auto b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

void Sha256::FreeContext::operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) crypto_failure("SHA-256 init");
}

void Sha256::update(const std::uint8_t* data, std::size_t len) {
    if (len > 0 && EVP_DigestUpdate(ctx_.get(), data, len) != 1) crypto_failure("SHA-256 update");
}

void Sha256::update(std::string_view data) { update(as_bytes(data), data.size()); }

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) crypto_failure("SHA-256 final");
    // Ready for a new message, so a finished hasher is never in an unusable state.
    if (EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) crypto_failure("SHA-256 init");
    return out;
}

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::string_view data) {
    return hmac<20>("SHA1", key, data);
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) { return hmac<32>("SHA256", key, data); }

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<void> aes256gcm_seal_to(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* plaintext,
                               std::size_t len, std::string_view aad, std::uint8_t* ciphertext,
                               std::span<std::uint8_t, kAesGcmTagLen> tag) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes256gcm_cipher();
    if (!ctx || cipher == nullptr) return fail("Encryption failed");
    int aad_len = 0;
    int final_len = 0;
    // GCM is a stream mode: the final call writes nothing, but a one-byte
    // buffer keeps the pointer valid for an empty message.
    std::uint8_t final_buf[1];
    if (EVP_EncryptInit_ex2(ctx.get(), cipher, key, nonce, nullptr) != 1 ||
        (!aad.empty() && (aad.size() > kMaxChunk ||
                          EVP_EncryptUpdate(ctx.get(), nullptr, &aad_len, as_bytes(aad),
                                            static_cast<int>(aad.size())) != 1)) ||
        !cipher_update(ctx.get(), EVP_EncryptUpdate, plaintext, len, ciphertext) ||
        EVP_EncryptFinal_ex(ctx.get(), final_buf, &final_len) != 1 || final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAesGcmTagLen), tag.data()) != 1)
        return fail("Encryption failed");
    return {};
}

Result<AesGcmSealed> aes256gcm_seal(const std::uint8_t* key, const std::uint8_t* nonce,
                                    const std::uint8_t* plaintext, std::size_t len, std::string_view aad) {
    AesGcmSealed sealed;
    sealed.ciphertext.resize(len);
    if (auto done = aes256gcm_seal_to(key, nonce, plaintext, len, aad, sealed.ciphertext.data(), sealed.tag); !done)
        return fail(std::move(done.error()));
    return sealed;
}

Result<Bytes> aes256gcm_open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ciphertext,
                             std::size_t len, const std::uint8_t* tag, std::string_view aad) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes256gcm_cipher();
    if (!ctx || cipher == nullptr) return fail("Decryption failed");
    Bytes plain(len);
    std::array<std::uint8_t, kAesGcmTagLen> expected_tag{};
    std::copy_n(tag, kAesGcmTagLen, expected_tag.begin());
    int aad_len = 0;
    int final_len = 0;
    std::uint8_t final_buf[1];
    if (EVP_DecryptInit_ex2(ctx.get(), cipher, key, nonce, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAesGcmTagLen),
                            expected_tag.data()) != 1 ||
        (!aad.empty() && (aad.size() > kMaxChunk ||
                          EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len, as_bytes(aad),
                                            static_cast<int>(aad.size())) != 1)) ||
        !cipher_update(ctx.get(), EVP_DecryptUpdate, ciphertext, len, plain.data()) ||
        // The final call compares the tags in constant time.
        EVP_DecryptFinal_ex(ctx.get(), final_buf, &final_len) != 1 || final_len != 0) {
        // Never hand back plaintext that did not authenticate.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("Authentication failed");
    }
    return plain;
}

}  // namespace tw
