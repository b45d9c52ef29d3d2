#pragma once
// TURN's time-limited long-term credentials: the user name is "expiry:tag",
// the password is derived from the shared secret, so the relay needs no user
// table, only the secret the server handed it at start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/stun.hpp"

namespace tw::relay {

inline constexpr std::string_view kRealm = "tessellwind";
// The latest expiry a credential may carry, counted from now.
inline constexpr std::int64_t kMaxCredentialLifetime = 86400;

// Standard Base64 of HMAC-SHA1 keyed with the secret's bytes over the user name.
std::string turn_password(std::string_view secret, std::string_view username);

struct Credential {
    // The 32 hexadecimal characters after the colon; the per-user allocation
    // limit counts by it.
    std::string tag;
    stun::LongTermKey key{};
};

// The credential a request's user name and realm stand for at `now_unix`;
// nothing when the name is malformed, the realm is not ours or the expiry is
// past or too far ahead.
std::optional<Credential> check_credential(std::string_view username, std::string_view realm,
                                           std::string_view secret, std::int64_t now_unix);

// Nonces carry their own issue time and a keyed check, so the relay keeps
// no nonce table and a restart invalidates every one.
class NonceIssuer {
public:
    NonceIssuer();
    std::string issue(std::int64_t now_unix) const;
    bool valid(std::string_view nonce, std::int64_t now_unix) const;

private:
    std::string key_;
};

}  // namespace tw::relay
