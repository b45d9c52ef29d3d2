#include "relay/credentials.hpp"

#include <charconv>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace tw::relay {
namespace {

// A nonce is accepted this long after it was issued; older ones get a
// "stale nonce" answer and the client retries with a fresh one.
constexpr std::int64_t kNonceLifetime = 3600;
constexpr std::size_t kNonceMacChars = 24;

bool is_hex(std::string_view text) {
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!digit && !lower && !upper) return false;
    }
    return true;
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string turn_password(std::string_view secret, std::string_view username) {
    const auto mac = hmac_sha1(secret, username);
    return base64_encode(mac.data(), mac.size());
}

std::optional<Credential> check_credential(std::string_view username, std::string_view realm,
                                           std::string_view secret, std::int64_t now_unix) {
    const auto colon = username.find(':');
    if (colon == std::string_view::npos || username.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    if (realm != kRealm) return std::nullopt;
    const std::string_view tag = username.substr(colon + 1);
    if (tag.size() != 32 || !is_hex(tag)) return std::nullopt;
    const auto expiry = parse_decimal(username.substr(0, colon));
    if (!expiry || *expiry <= now_unix || *expiry - now_unix > kMaxCredentialLifetime) return std::nullopt;
    return Credential{std::string(tag), stun::long_term_key(username, realm, turn_password(secret, username))};
}

NonceIssuer::NonceIssuer() {
    const Bytes key = random_bytes(32);
    key_.assign(key.begin(), key.end());
}

std::string NonceIssuer::issue(std::int64_t now_unix) const {
    const std::string time = std::to_string(now_unix);
    const auto mac = hmac_sha256(key_, time);
    return time + "-" + hex_encode(mac.data(), mac.size()).substr(0, kNonceMacChars);
}

bool NonceIssuer::valid(std::string_view nonce, std::int64_t now_unix) const {
    const auto dash = nonce.find('-');
    if (dash == std::string_view::npos) return false;
    const auto issued = parse_decimal(nonce.substr(0, dash));
    if (!issued || *issued > now_unix || now_unix - *issued >= kNonceLifetime) return false;
    const auto mac = hmac_sha256(key_, nonce.substr(0, dash));
    return constant_time_equal(nonce.substr(dash + 1), hex_encode(mac.data(), mac.size()).substr(0, kNonceMacChars));
}

}  // namespace tw::relay
