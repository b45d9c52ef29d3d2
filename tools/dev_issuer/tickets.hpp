#pragma once
// Minting for the development issuer: access tickets of every kind signed
// with its P-256 key (ES256), and the Ed25519 account and device keys and
// device certificates that member tickets carry, so tests and local clients
// connect exactly as clients of the real account platform do.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "edge/access.hpp"

namespace tw::dev_issuer {

// A fresh P-256 private key as PKCS#8 PEM.
Result<std::string> generate_ticket_key_pem();

// The public half of a P-256 private key as a JSON Web Key {"crv", "kty",
// "x", "y"}: what a community keeps under "publicJwk".
Result<Json> public_jwk_from_pem(std::string_view private_key_pem);

// Signs `claims` as a compact JWS with header {"alg":"ES256","typ":"JWT"}.
Result<std::string> mint_ticket(std::string_view private_key_pem, const Json& claims);
// The signing step itself, over any header and payload text: ES256 over the
// base64url of both, whatever the header says.
Result<std::string> sign_compact(std::string_view private_key_pem, std::string_view header_text,
                                 std::string_view payload_text);

// An Ed25519 key pair standing for an account key or a device key.
struct SigningKeyPair {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
};
SigningKeyPair new_signing_key_pair();
// Deterministic keys for fixtures and repeatable local identities.
SigningKeyPair signing_key_pair_from_seed(const std::array<std::uint8_t, 32>& seed);

// "tw_" and the hex SHA-256 of the public key: the member id of an account
// key, the device id of a device key.
std::string key_id(const SigningKeyPair& keys);
// The public key in standard Base64, as tickets carry it.
std::string public_key_text(const SigningKeyPair& keys);

// The account key's authorization of a device: {"accountId", "deviceId",
// "publicKey", "signature"}.
Json device_certificate(std::string_view issuer, const SigningKeyPair& account, const SigningKeyPair& device);
// The device record a secondary device's ticket carries: {"id",
// "accountId", "publicKey", "certificate"}.
Json device_record(std::string_view issuer, const SigningKeyPair& account, const SigningKeyPair& device);

// The claims every kind carries: "iss", "aud" (the kind's audience for the
// community), "sub", "iat" and "exp" = iat + lifetime.
Json ticket_claims(TicketKind kind, std::string_view issuer, std::string_view community_id, std::string_view subject,
                   std::int64_t issued_at, std::int64_t lifetime_seconds);

// A member ticket's claims for the account key itself (device null) or a
// secondary device. `profile` adds or overrides claims ("name", "username",
// "image", "statusText", "availability", "statusExpiresAt", …); "name"
// defaults to "Member", and "sid" to a fresh session id.
Json member_ticket_claims(std::string_view issuer, std::string_view community_id, const SigningKeyPair& account,
                          const SigningKeyPair* device, const Json& profile, std::int64_t issued_at,
                          std::int64_t lifetime_seconds);

// Management tickets live for 30 seconds; `scope` is "owner:verify" (GET) or
// "owner:configure" (POST).
Json management_ticket_claims(std::string_view issuer, std::string_view community_id, std::string_view owner_id,
                              std::string_view scope, std::int64_t issued_at);
// Presence proofs live for 30 seconds.
Json presence_proof_claims(std::string_view issuer, std::string_view community_id, std::string_view subject,
                           std::int64_t issued_at);
// Invite proofs: "scope" "invite:join", the inviting member in "creatorId",
// a lifetime of 60 seconds.
Json invite_proof_claims(std::string_view issuer, std::string_view community_id, std::string_view invitee_id,
                         std::string_view creator_id, std::int64_t issued_at);
// Webhook tickets carry the SHA-256 of the body they sign for in "digest";
// they live for 60 seconds.
Json webhook_ticket_claims(std::string_view issuer, std::string_view community_id, std::string_view subject,
                           std::string_view body, std::int64_t issued_at);

}  // namespace tw::dev_issuer
