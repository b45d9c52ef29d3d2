// Time-limited TURN credentials and nonces: which user names pass, and that
// the key a client derives from the issued password is the one accepted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/credentials.hpp"

namespace {

using tw::relay::check_credential;

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSecret(64, 'f');
const std::string kTag = "0123456789abcdef0123456789ABCDEF";

std::string name(std::int64_t expiry, const std::string& tag = kTag) { return std::to_string(expiry) + ":" + tag; }

TEST(Credentials, AcceptsOnlyWellFormedNamesInsideTheLifetime) {
    struct Case {
        std::string username;
        std::string realm;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {name(kNow + 86400), "tessellwind", true},
        {name(kNow + 1), "tessellwind", true},
        {name(kNow + 86401), "tessellwind", false},
        {name(kNow), "tessellwind", false},
        {name(kNow - 10), "tessellwind", false},
        {name(kNow + 60), "other", false},
        {name(kNow + 60, kTag.substr(1)), "tessellwind", false},
        {name(kNow + 60, kTag + "0"), "tessellwind", false},
        {name(kNow + 60, kTag.substr(1) + "g"), "tessellwind", false},
        {name(kNow + 60) + ":x", "tessellwind", false},
        {kTag, "tessellwind", false},
        {"+1800000060:" + kTag, "tessellwind", false},
        {"99999999999999999999:" + kTag, "tessellwind", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_credential(c.username, c.realm, kSecret, kNow).has_value(), c.accepted) << c.username;
    }
}

TEST(Credentials, KeyComesFromThePasswordTheServerIssues) {
    // The password is Base64 of HMAC-SHA1(secret, username): RFC 2202's
    // second HMAC-SHA1 case, effcdf6ae5eb2fa2d27416d5f184df9c259a7c79.
    EXPECT_EQ(tw::relay::turn_password("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");

    // The values below were worked out apart from this code base (Python's
    // hmac and hashlib): the password of this name under kSecret, and the
    // key MD5("name:tessellwind:password") of RFC 5389's long-term
    // credentials.
    const std::string username = name(kNow + 600);
    EXPECT_EQ(tw::relay::turn_password(kSecret, username), "Ucb4asZtgZf421DUrUXQ+A/TahQ=");
    const auto credential = check_credential(username, "tessellwind", kSecret, kNow);
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->tag, kTag);
    const tw::stun::LongTermKey expected = {0xf1, 0x3f, 0x6b, 0x4c, 0x3a, 0xc4, 0x45, 0x7a,
                                            0x09, 0xee, 0x4e, 0xbd, 0xc8, 0x45, 0xcf, 0x90};
    EXPECT_EQ(credential->key, expected);
    EXPECT_EQ(tw::stun::long_term_key(username, "tessellwind", "Ucb4asZtgZf421DUrUXQ+A/TahQ="), expected);
    // Another secret gives another key.
    EXPECT_NE(check_credential(username, "tessellwind", kSecret + "x", kNow)->key, expected);
}

TEST(Credentials, NoncesAreCheckedAndGrowStale) {
    const tw::relay::NonceIssuer issuer;
    const std::string nonce = issuer.issue(kNow);
    EXPECT_TRUE(issuer.valid(nonce, kNow));
    EXPECT_TRUE(issuer.valid(nonce, kNow + 3599));
    EXPECT_FALSE(issuer.valid(nonce, kNow + 3600));
    EXPECT_FALSE(issuer.valid(nonce, kNow - 1));
    std::string forged = nonce;
    forged[0] = forged[0] == '1' ? '2' : '1';
    EXPECT_FALSE(issuer.valid(forged, kNow + 10));
    EXPECT_FALSE(tw::relay::NonceIssuer().valid(nonce, kNow));
    EXPECT_FALSE(issuer.valid("", kNow));
}

}  // namespace
