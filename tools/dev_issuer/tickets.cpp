/*
 * Builds ticket claims as JSON and signs them into compact JWS strings with a P-256 key that is
 * parsed from PEM on every call, so no key is kept between calls. The claims builders start from
 * ticket_claims and add what their kind needs; mint_ticket then serializes the result and passes
 * it to sign_compact. Ed25519 key pairs play a separate part: they sign the device certificate
 * placed inside a member's claims, not the ticket. P-256 failures come back through Result, while
 * the claims builders return plain Json.
 */
#include "tickets.hpp"
#include "base/openssl_ptr.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "messaging/devices.hpp"

namespace tw::dev_issuer {

namespace {

// Both lifetimes are in seconds. Member tickets use neither, since their caller passes a lifetime.
constexpr std::int64_t kShortProofLifetime = 30;
constexpr std::int64_t kInviteAndWebhookLifetime = 60;

using Pkey = PkeyPtr;

Result<Pkey> load_p256_key(std::string_view pem) {
    // The memory BIO reads `pem` in place, so the text has to stay alive until parsing is done.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("Failed to read the signing key");
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return fail("The signing key is not a PEM private key");
    char group[64] = {};
    std::size_t group_len = 0;
    // "EC" alone would admit other curves, whose numbers may not fit the 32 bytes that coordinate
    // and raw_signature rely on; a P-384 coordinate takes 48. OpenSSL reports this curve as
    // "prime256v1" even when the key was generated as "P-256".
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        !EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) ||
        std::string_view(group, group_len) != "prime256v1")
        return fail("The signing key is not a P-256 key");
    return key;
}

Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which this function then owns and
    // frees before checking the conversion, so both outcomes release it.
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) return fail("Failed to read the public key");
    std::array<unsigned char, 32> buf{};
    // Pads with zeros on the left, since a JWK coordinate has a fixed width: a value that needs
    // only 31 bytes still yields 32, the first being 0.
    const int written = BN_bn2binpad(bn, buf.data(), static_cast<int>(buf.size()));
    BN_free(bn);
    if (written != static_cast<int>(buf.size())) return fail("Failed to read the public key");
    return base64url_encode(buf.data(), buf.size());
}

// ES256 carries r || s, 32 bytes each; OpenSSL signs DER.
Result<std::string> raw_signature(const Bytes& der) {
    // d2i_ECDSA_SIG advances the pointer it is given, hence the separate `p`.
    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) return fail("Failed to sign the ticket");
    std::array<unsigned char, 64> raw{};
    // r and s still belong to `sig` and must not be freed here. DER integers vary in length, with
    // 33 bytes when the top bit is set and fewer for small values, so each is padded to exactly 32
    // and s always starts at offset 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
        return fail("Failed to sign the ticket");
    return base64url_encode(raw.data(), raw.size());
}

std::string base64_of(const std::array<std::uint8_t, 32>& key) { return base64_encode(key.data(), key.size()); }

}  // namespace

Result<std::string> generate_ticket_key_pem() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) return fail("Failed to generate a P-256 key");
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher and passphrase leave the PEM unencrypted.
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return fail("Failed to encode the key");
    char* data = nullptr;
    // `data` points into the BIO's own buffer and has no terminator, so the text is copied by
    // length before `bio` is released on return.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

Result<Json> public_jwk_from_pem(std::string_view private_key_pem) {
    auto key = load_p256_key(private_key_pem);
    if (!key) return fail(std::move(key.error()));
    auto x = coordinate(key->get(), OSSL_PKEY_PARAM_EC_PUB_X);
    auto y = coordinate(key->get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) return fail("Failed to read the public key");
    // Only the public coordinates are read from the key, so the private scalar does not reach the
    // result.
    return Json{{"crv", "P-256"}, {"kty", "EC"}, {"x", *x}, {"y", *y}};
}

Result<std::string> mint_ticket(std::string_view private_key_pem, const Json& claims) {
    return sign_compact(private_key_pem, json_compact(Json{{"alg", "ES256"}, {"typ", "JWT"}}), json_compact(claims));
}

Result<std::string> sign_compact(std::string_view private_key_pem, std::string_view header_text,
                                 std::string_view payload_text) {
    auto key = load_p256_key(private_key_pem);
    if (!key) return fail(std::move(key.error()));
    // The signature covers exactly this text, header and payload joined by one dot; the second dot
    // and the signature are appended only after signing.
    std::string ticket = base64url_encode(header_text) + "." + base64url_encode(payload_text);

    MdCtxPtr md(EVP_MD_CTX_new());
    std::size_t der_len = 0;
    if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key->get(), nullptr) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(ticket.data()),
                       ticket.size()) != 1)
        return fail("Failed to sign the ticket");
    // The first EVP_DigestSign call, with a null buffer, gave only an upper bound: 72 bytes for
    // P-256, from a 2-byte sequence header and two integers of up to 2 + 33. The second call
    // stores the real length in der_len, and the resize drops the unused tail.
    Bytes der(der_len);
    if (EVP_DigestSign(md.get(), der.data(), &der_len, reinterpret_cast<const unsigned char*>(ticket.data()),
                       ticket.size()) != 1)
        return fail("Failed to sign the ticket");
    der.resize(der_len);
    auto signature = raw_signature(der);
    if (!signature) return fail(std::move(signature.error()));
    ticket += ".";
    ticket += *signature;
    return ticket;
}

SigningKeyPair new_signing_key_pair() {
    std::array<std::uint8_t, 32> seed{};
    random_fill(seed.data(), seed.size());
    return signing_key_pair_from_seed(seed);
}

SigningKeyPair signing_key_pair_from_seed(const std::array<std::uint8_t, 32>& seed) {
    SigningKeyPair keys;
    // libsodium's 64-byte secret key is the seed followed by the public key, so the same seed
    // gives the same pair and the same key_id.
    crypto_sign_seed_keypair(keys.public_key.data(), keys.secret_key.data(), seed.data());
    return keys;
}

std::string key_id(const SigningKeyPair& keys) {
    return member_id_from_key(keys.public_key.data(), keys.public_key.size());
}

std::string public_key_text(const SigningKeyPair& keys) { return base64_of(keys.public_key); }

Json device_certificate(std::string_view issuer, const SigningKeyPair& account, const SigningKeyPair& device) {
    const std::string member_id = key_id(account);
    const std::string device_id = key_id(device);
    const std::string device_key = public_key_text(device);
    const std::string statement = device_authorization_statement(issuer, member_id, device_id, device_key);
    // An Ed25519 signature has a fixed size, so the length output is passed as null. The account's
    // secret key signs; of the device, only the public key is used.
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(statement.data()),
                         statement.size(), account.secret_key.data());
    return Json{{"accountId", member_id},
                {"deviceId", device_id},
                {"publicKey", device_key},
                {"signature", base64_encode(signature.data(), signature.size())}};
}

// The ids here and in the certificate are derived from the same two keys, so they agree.
Json device_record(std::string_view issuer, const SigningKeyPair& account, const SigningKeyPair& device) {
    return Json{{"id", key_id(device)},
                {"accountId", key_id(account)},
                {"publicKey", public_key_text(device)},
                {"certificate", device_certificate(issuer, account, device)}};
}

Json ticket_claims(TicketKind kind, std::string_view issuer, std::string_view community_id, std::string_view subject,
                   std::int64_t issued_at, std::int64_t lifetime_seconds) {
    // ticket_audience takes a community object, so one holding just the id is built for it.
    // Nothing checks the lifetime: issued_at 1000 with 30 gives "exp" 1030, and with -10 gives
    // 990, before "iat".
    return Json{{"iss", issuer},
                {"aud", ticket_audience(kind, Json{{"id", community_id}})},
                {"sub", subject},
                {"iat", issued_at},
                {"exp", issued_at + lifetime_seconds}};
}

Json member_ticket_claims(std::string_view issuer, std::string_view community_id, const SigningKeyPair& account,
                          const SigningKeyPair* device, const Json& profile, std::int64_t issued_at,
                          std::int64_t lifetime_seconds) {
    Json claims = ticket_claims(TicketKind::member, issuer, community_id, key_id(account), issued_at, lifetime_seconds);
    claims["publicKey"] = public_key_text(account);
    claims["name"] = "Member";
    claims["sid"] = new_uuid_v4();
    // "sub" and "publicKey" stay those of the account even when a device is given; the device
    // appears only in these two claims.
    if (device != nullptr) {
        claims["did"] = key_id(*device);
        claims["device"] = device_record(issuer, account, *device);
    }
    // Applied last, so a profile entry replaces any claim set above, including "sub", "exp" or
    // "device". A profile that is not an object, such as null, changes nothing.
    if (profile.is_object()) {
        for (const auto& [key, value] : profile.items()) claims[key] = value;
    }
    return claims;
}

Json management_ticket_claims(std::string_view issuer, std::string_view community_id, std::string_view owner_id,
                              std::string_view scope, std::int64_t issued_at) {
    Json claims = ticket_claims(TicketKind::management, issuer, community_id, owner_id, issued_at, kShortProofLifetime);
    claims["scope"] = scope;
    return claims;
}

Json presence_proof_claims(std::string_view issuer, std::string_view community_id, std::string_view subject,
                           std::int64_t issued_at) {
    return ticket_claims(TicketKind::presence, issuer, community_id, subject, issued_at, kShortProofLifetime);
}

Json invite_proof_claims(std::string_view issuer, std::string_view community_id, std::string_view invitee_id,
                         std::string_view creator_id, std::int64_t issued_at) {
    // The subject is the invitee, not the member who invites.
    Json claims =
        ticket_claims(TicketKind::invite, issuer, community_id, invitee_id, issued_at, kInviteAndWebhookLifetime);
    claims["scope"] = "invite:join";
    claims["creatorId"] = creator_id;
    return claims;
}

Json webhook_ticket_claims(std::string_view issuer, std::string_view community_id, std::string_view subject,
                           std::string_view body, std::int64_t issued_at) {
    Json claims =
        ticket_claims(TicketKind::webhook, issuer, community_id, subject, issued_at, kInviteAndWebhookLifetime);
    // The digest is taken over the exact bytes of `body`, which is not itself in the claims;
    // sending the same JSON with different spacing would no longer match.
    claims["digest"] = sha256_hex(body);
    return claims;
}

}  // namespace tw::dev_issuer
