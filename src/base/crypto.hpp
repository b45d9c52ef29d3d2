#pragma once
// Thin wrappers over OpenSSL's EVP interface, and the start of libsodium,
// which checks Ed25519 keys and signatures. None of them throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"

namespace tw {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Fills `out` from the system's cryptographically secure random source.
// Aborts the process if the source fails: nothing sound can follow.
void random_fill(std::uint8_t* out, std::size_t len);
Bytes random_bytes(std::size_t len);

Sha256Digest sha256(std::string_view data);
Sha256Digest sha256(const std::uint8_t* data, std::size_t len);
// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
public:
    Sha256();
    void update(const std::uint8_t* data, std::size_t len);
    void update(std::string_view data);
    Sha256Digest finish();

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* ctx) const noexcept;
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> ctx_;
};

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Whether libsodium has started, starting it on the first call; its
// functions may be called only when it has.
bool sodium_ready();

// Constant-time comparison of two byte strings of equal length (false when
// the lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b);

inline constexpr std::size_t kAesGcmKeyLen = 32;
inline constexpr std::size_t kAesGcmNonceLen = 12;
inline constexpr std::size_t kAesGcmTagLen = 16;

struct AesGcmSealed {
    Bytes ciphertext;
    std::array<std::uint8_t, kAesGcmTagLen> tag{};
};

// AES-256-GCM. `key` must be 32 bytes, `nonce` 12. `aad` is authenticated
// but not encrypted (empty: no additional data); opening needs the same.
Result<AesGcmSealed> aes256gcm_seal(const std::uint8_t* key, const std::uint8_t* nonce,
                                    const std::uint8_t* plaintext, std::size_t len,
                                    std::string_view aad = {});
// The same, written where the caller says: `len` bytes of ciphertext to
// `ciphertext` and the tag to `tag`, so that a large value is sealed into a
// buffer that is used again rather than one made for it.
Result<void> aes256gcm_seal_to(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* plaintext,
                               std::size_t len, std::string_view aad, std::uint8_t* ciphertext,
                               std::span<std::uint8_t, kAesGcmTagLen> tag);
// Fails when the tag does not authenticate the ciphertext and `aad` under
// the key; no plaintext is returned then.
Result<Bytes> aes256gcm_open(const std::uint8_t* key, const std::uint8_t* nonce,
                             const std::uint8_t* ciphertext, std::size_t len,
                             const std::uint8_t* tag, std::string_view aad = {});

}  // namespace tw
