/*
 * Signs tickets with a P-256 key generated for the run and compares the verifier's answer with the
 * exact refusal text. The configuration publishes the public half of that key; a test starts from
 * claims that pass, changes the claims, header, raw text or configuration, and lets the fixture
 * turn the result into "ok" or the message. As different faults give different messages, the
 * expected text also pins the order of the checks. The clock is fixed, so limits are tested to the
 * second. Two smaller groups cover reading the bearer header and deciding whether a member may
 * enter.
 */
#include "edge/access.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev_issuer/tickets.hpp"
#include "base/encoding.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"

namespace {

namespace dev = tw::dev_issuer;

constexpr std::int64_t kNow = 1765000000;
constexpr const char* kIssuer = "https://issuer.test";
constexpr const char* kCommunity = "3d2b7a4e-1c55-4f0a-8e1b-6a9f0d2c4b71";

using twtest::FixedWallClock;

// Generated on the first call and then shared by all tests of the run, so that minting and the
// published key always belong together. The returned reference stays valid until the program ends.
const std::string& signing_key() {
    static const std::string pem = *dev::generate_ticket_key_pem();
    return pem;
}

tw::Json test_config() {
    return tw::Json{{"id", kCommunity}, {"issuer", kIssuer}, {"publicJwk", *dev::public_jwk_from_pem(signing_key())}};
}

// A ticket that passes at kNow: issued five seconds earlier with a lifetime of 300 seconds. Tests
// alter a copy, so a refusal can be traced to their own change.
tw::Json base_claims() {
    return dev::ticket_claims(tw::TicketKind::member, kIssuer, kCommunity, "tw_account", kNow - 5, 300);
}

std::string mint(const tw::Json& claims) { return *dev::mint_ticket(signing_key(), claims); }

// Signs header and payload exactly as given, without checking that they make sense. Broken JSON or
// a wrong algorithm name can so carry a genuine signature, and the refusal must come from the
// content.
std::string sign_raw(std::string_view header, std::string_view payload) {
    return *dev::sign_compact(signing_key(), header, payload);
}

class AccessTicketTest : public ::testing::Test {
protected:
    // A copy for each test, which is free to edit it.
    tw::Json config = test_config();
    FixedWallClock clock{kNow, 999};

    // The refusal text, or "ok".
    std::string verdict(std::string_view ticket, std::optional<std::string_view> audience = std::nullopt) {
        // The issuer is built from the configuration on each call, so a change to it takes effect
        // at the next verdict. Without an audience the verifier does not look at "aud" at all.
        auto result = tw::verify_access_ticket(tw::TicketIssuer(config), ticket, audience, clock);
        return result ? "ok" : result.error().message;
    }
    std::string verdict_of(const tw::Json& claims, std::optional<std::string_view> audience = std::nullopt) {
        return verdict(mint(claims), audience);
    }
};

TEST_F(AccessTicketTest, AMintedTicketVerifiesAndReturnsItsClaimsWhole) {
    tw::Json claims = base_claims();
    claims["extra"] = {{"nested", true}};
    auto verified = tw::verify_access_ticket(tw::TicketIssuer(config), mint(claims),
                                             tw::ticket_audience(tw::TicketKind::member, config), clock);
    ASSERT_TRUE(verified) << verified.error().message;
    // Compares the whole document, so claims the verifier does not know, like the nested one added
    // above, must come back unchanged.
    EXPECT_EQ(*verified, claims);
}

// The issuer is read from the configuration once: its key, issuer and
// audiences stay what they were, and copies share them.
TEST_F(AccessTicketTest, TheIssuerIsReadOnceFromTheConfiguration) {
    // Built before the configuration is changed, and copied only afterwards, so neither object can
    // have read the new values.
    const tw::TicketIssuer issuer(config);
    const std::string ticket = mint(base_claims());
    config["publicJwk"] = "replaced";
    config["issuer"] = "https://elsewhere.test";
    config["id"] = "another";
    const tw::TicketIssuer copy = issuer;
    for (const tw::TicketIssuer* i : {&issuer, &copy}) {
        EXPECT_EQ(i->issuer(), kIssuer);
        EXPECT_EQ(i->audience(tw::TicketKind::member), std::string("tessellwind-server:") + kCommunity);
        auto verified = tw::verify_access_ticket(*i, ticket, i->audience(tw::TicketKind::member), clock);
        EXPECT_TRUE(verified) << verified.error().message;
    }
    // The contrast: this call builds a new issuer from the changed configuration and meets the
    // replaced key.
    EXPECT_EQ(verdict(ticket), "Access ticket key malformed");
}

// A ticket of exactly `size` bytes, padded through a claim and the header's
// "kid" (base64url cannot reach every length through one segment alone).
std::string ticket_of_size(std::size_t size) {
    // Unpadded base64url turns three bytes into four characters and never yields a length of 4n +
    // 1, so some totals cannot be hit by the payload alone. A "kid" of different length shifts the
    // header's size, and with it the totals that can be reached.
    for (std::string kid : {"", "k", "kk"}) {
        tw::Json header = {{"alg", "ES256"}, {"typ", "JWT"}};
        if (!kid.empty()) header["kid"] = kid;
        tw::Json claims = base_claims();
        std::size_t pad = 0;
        // Approaches the size from below. Each round signs a real ticket and measures it; passing
        // the target ends the attempt with this "kid".
        for (int round = 0; round < 64; ++round) {
            claims["pad"] = std::string(pad, 'x');
            std::string ticket = sign_raw(tw::json_compact(header), tw::json_compact(claims));
            if (ticket.size() == size) return ticket;
            if (ticket.size() > size) break;
            // Four characters hold three bytes, so a gap of 100 characters asks for 75 more bytes
            // of padding. For a gap of one the division gives 0, and the minimum of one keeps the
            // loop moving.
            pad += std::max<std::size_t>(1, (size - ticket.size()) * 3 / 4);
        }
    }
    // Does not stop the caller by itself; the empty string returned then fails the caller's check
    // on the length.
    ADD_FAILURE() << "no ticket of " << size << " bytes";
    return {};
}

TEST_F(AccessTicketTest, TwelveThousandBytesAreVerifiedAndOneMoreIsTooLarge) {
    const std::string largest = ticket_of_size(tw::kMaxTicketBytes);
    // States the limit as a number, so a change to the constant is noticed here.
    ASSERT_EQ(largest.size(), 12000u);
    EXPECT_EQ(verdict(largest), "ok");

    const std::string too_large = ticket_of_size(tw::kMaxTicketBytes + 1);
    ASSERT_EQ(too_large.size(), 12001u);
    EXPECT_EQ(verdict(too_large), "Access ticket too large");
    // The size is checked before anything else, the key included.
    config.erase("publicJwk");
    EXPECT_EQ(verdict(too_large), "Access ticket too large");
    // The ticket within the limit gets past the size check and fails on the missing key, which
    // shows the order of the two.
    EXPECT_EQ(verdict(largest), "Access ticket key missing");
}

TEST_F(AccessTicketTest, TimesAreWholeSecondsWithoutLeeway) {
    struct Case {
        const char* name;
        tw::Json changes;
        const char* expected;
    };
    // The bounds are inclusive: "exp" and "nbf" equal to the current second both pass.
    // 18446744073709551615 does not fit a signed 64-bit number and must count as far in the
    // future, not wrap to -1. An "exp" stored as a floating-point number is refused even if its
    // value is whole, and a bad "nbf" is treated as not yet valid instead of being ignored.
    const std::vector<Case> cases = {
        {"exp now", {{"exp", kNow}}, "ok"},
        {"exp a second ago", {{"exp", kNow - 1}}, "Access ticket expired"},
        {"exp past the signed range", {{"exp", 18446744073709551615ull}}, "ok"},
        {"nbf now", {{"nbf", kNow}}, "ok"},
        {"nbf a second ahead", {{"nbf", kNow + 1}}, "Access ticket not yet valid"},
        {"nbf fractional", {{"nbf", 1.5}}, "Access ticket not yet valid"},
        {"nbf negative", {{"nbf", -1}}, "Access ticket not yet valid"},
        {"nbf text", {{"nbf", "0"}}, "Access ticket not yet valid"},
        {"nbf null", {{"nbf", nullptr}}, "Access ticket not yet valid"},
        {"exp fractional", {{"exp", static_cast<double>(kNow + 100)}}, "Access ticket lacks required claims"},
        {"exp negative", {{"exp", -1}}, "Access ticket lacks required claims"},
        {"exp text", {{"exp", std::to_string(kNow + 100)}}, "Access ticket lacks required claims"},
        {"iat of any type", {{"iat", "yesterday"}}, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::Json claims = base_claims();
        // Overwrites just the named claims; the others keep values that pass.
        claims.update(c.changes);
        EXPECT_EQ(verdict_of(claims), c.expected);
    }
}

TEST_F(AccessTicketTest, SubExpAndIatAreRequired) {
    for (const char* missing : {"sub", "exp", "iat"}) {
        SCOPED_TRACE(missing);
        tw::Json claims = base_claims();
        claims.erase(missing);
        EXPECT_EQ(verdict_of(claims), "Access ticket lacks required claims");
    }
    // The claim is present but is a number, which counts the same as absent.
    tw::Json numeric_sub = base_claims();
    numeric_sub["sub"] = 42;
    EXPECT_EQ(verdict_of(numeric_sub), "Access ticket lacks required claims");
    // Valid JSON that is not an object counts as lacking its claims. Only text that does not
    // parse, tested last, is called unreadable.
    for (const char* payload : {"[1,2,3]", "\"text\"", "17", "null"}) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(verdict(sign_raw(R"({"alg":"ES256"})", payload)), "Access ticket lacks required claims");
    }
    EXPECT_EQ(verdict(sign_raw(R"({"alg":"ES256"})", "{not json")), "Access ticket payload unreadable");
}

TEST_F(AccessTicketTest, AudienceIsCheckedOnlyWhenExpected) {
    const std::string invite = tw::ticket_audience(tw::TicketKind::invite, config);
    const std::string member = tw::ticket_audience(tw::TicketKind::member, config);
    EXPECT_EQ(invite, std::string("tessellwind-invite:") + kCommunity);
    EXPECT_EQ(member, std::string("tessellwind-server:") + kCommunity);

    tw::Json listed = base_claims();
    // "aud" may be a list, and one matching entry is enough.
    listed["aud"] = {"something-else", invite};
    tw::Json other_kind = base_claims();
    other_kind["aud"] = member;
    tw::Json without = base_claims();
    without.erase("aud");

    EXPECT_EQ(verdict_of(listed, invite), "ok");
    EXPECT_EQ(verdict_of(other_kind, invite), "Access ticket audience mismatch");
    EXPECT_EQ(verdict_of(without, invite), "Access ticket audience mismatch");
    // With no audience expected, all three pass, even the ticket without "aud". A caller that
    // needs a certain kind of ticket therefore has to name the audience.
    for (const tw::Json& claims : {listed, other_kind, without}) EXPECT_EQ(verdict_of(claims), "ok");
}

TEST_F(AccessTicketTest, EachKindHasItsOwnAudience) {
    const std::vector<tw::TicketKind> kinds = {tw::TicketKind::member, tw::TicketKind::management,
                                               tw::TicketKind::presence, tw::TicketKind::invite,
                                               tw::TicketKind::webhook};
    // Tries all 25 pairs of five kinds; only the five where minted and expected kind agree may
    // pass, so a ticket for one purpose cannot be used for another.
    for (auto minted : kinds) {
        const std::string ticket = mint(dev::ticket_claims(minted, kIssuer, kCommunity, "tw_a", kNow, 60));
        for (auto expected : kinds) {
            EXPECT_EQ(verdict(ticket, tw::ticket_audience(expected, config)),
                      minted == expected ? "ok" : "Access ticket audience mismatch");
        }
    }
    // Another community's ticket of the right kind is refused too.
    tw::Json elsewhere = config;
    // The ticket is left as it is and the expected audience is built for another community id,
    // which amounts to showing this ticket there.
    elsewhere["id"] = "another-community";
    EXPECT_EQ(verdict(mint(base_claims()), tw::ticket_audience(tw::TicketKind::member, elsewhere)),
              "Access ticket audience mismatch");
    // A community id that is not text fills in as the empty text.
    EXPECT_EQ(tw::ticket_audience(tw::TicketKind::webhook, tw::Json{{"id", 5}}), "tessellwind-webhook:");
}

TEST_F(AccessTicketTest, IssuerMustMatchWhenTheTicketNamesOne) {
    tw::Json wrong = base_claims();
    wrong["iss"] = "https://elsewhere.test";
    tw::Json listed = base_claims();
    // Like the audience, "iss" may be a list in which one entry has to match.
    listed["iss"] = {"https://elsewhere.test", kIssuer};
    tw::Json without = base_claims();
    without.erase("iss");
    EXPECT_EQ(verdict_of(wrong), "Access ticket issuer mismatch");
    EXPECT_EQ(verdict_of(listed), "ok");
    EXPECT_EQ(verdict_of(without), "ok");

    // The null value stands for removing the configured issuer, the 7 for one that is not text. In
    // both cases a ticket that names an issuer has nothing to match and is refused, while one
    // without "iss" still passes.
    for (const tw::Json& issuer : {tw::Json(), tw::Json(7)}) {
        if (issuer.is_null()) config.erase("issuer"); else config["issuer"] = issuer;
        EXPECT_EQ(verdict_of(base_claims()), "Access ticket issuer mismatch");
        EXPECT_EQ(verdict_of(without), "ok");
    }
}

TEST_F(AccessTicketTest, TheAlgorithmIsNeverTakenFromTheTicket) {
    const std::string payload = tw::json_compact(base_claims());
    // Each of these carries a valid ES256 signature over exactly this header, so the declared name
    // alone causes the refusal. The comparison is exact: lower case, a missing member and a list
    // containing the right name all fail.
    for (const char* header : {R"({"alg":"HS256","typ":"JWT"})", R"({"alg":"none"})", R"({"alg":"ES384"})",
                               R"({"alg":"es256"})", R"({"typ":"JWT"})", R"({"alg":["ES256"]})"}) {
        SCOPED_TRACE(header);
        EXPECT_EQ(verdict(sign_raw(header, payload)), "Access ticket algorithm not allowed");
    }
    // An unsigned ticket in the "none" form.
    const std::string unsigned_ticket =
        tw::base64url_encode(std::string_view(R"({"alg":"none"})")) + "." + tw::base64url_encode(payload) + ".";
    // The trailing dot gives it an empty third segment, so it has the right shape and gets as far
    // as the algorithm check.
    EXPECT_EQ(verdict(unsigned_ticket), "Access ticket algorithm not allowed");
    // Other header members play no part.
    EXPECT_EQ(verdict(sign_raw(R"({"alg":"ES256","kid":"whatever","crit":["x"]})", payload)), "ok");
    // A header that parses but is not an object gets the same message as one that does not parse.
    for (const char* header : {"[]", "\"ES256\"", "{bad"}) {
        EXPECT_EQ(verdict(sign_raw(header, payload)), "Malformed access ticket header");
    }
}

TEST_F(AccessTicketTest, MalformedShapesAreRefused) {
    // Cut at its two dots, so the cases can damage one segment and leave the others as they were
    // signed.
    const std::string good = mint(base_claims());
    const auto dot1 = good.find('.');
    const auto dot2 = good.rfind('.');
    const std::string header = good.substr(0, dot1);
    const std::string payload = good.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string signature = good.substr(dot2 + 1);
    struct Case {
        std::string ticket;
        const char* expected;
    };
    // A ticket needs exactly two dots. The header is decoded before the signature is checked, so a
    // stray "=" there is a header fault, while a "+" in the payload shows up as a bad signature. A
    // 64-byte signature takes 86 characters: 84 decode to 63 bytes and 88 to 66, and 86 times 'A'
    // has the right length but is all zeros.
    const std::vector<Case> cases = {
        {"", "Malformed access ticket"},
        {"abc", "Malformed access ticket"},
        {header + "." + payload, "Malformed access ticket"},
        {good + ".", "Malformed access ticket"},
        {good + "." + signature, "Malformed access ticket"},
        {header + "=." + payload + "." + signature, "Malformed access ticket header"},
        {header + "." + payload + "." + signature + "=", "Access ticket signature invalid"},
        {header + "." + payload + "." + signature.substr(0, 84), "Access ticket signature invalid"},
        {header + "." + payload + "." + signature + "AA", "Access ticket signature invalid"},
        {header + "." + payload + "+." + signature, "Access ticket signature invalid"},
        {header + "." + payload + "." + std::string(86, 'A'), "Access ticket signature invalid"},
        {header + ".." + signature, "Access ticket signature invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticket);
        EXPECT_EQ(verdict(c.ticket), c.expected);
    }
    // A second signature segment from another valid ticket does not carry over.
    const std::string other = mint(dev::ticket_claims(tw::TicketKind::member, kIssuer, kCommunity, "tw_b", kNow, 60));
    // The borrowed signature is genuine and from the same key, but it was made over other claims.
    EXPECT_EQ(verdict(header + "." + payload + "." + other.substr(other.rfind('.') + 1)),
              "Access ticket signature invalid");
}

TEST_F(AccessTicketTest, HugeAndFractionalNumbersNeverCrash) {
    // These lie beyond the range of a double or of 64-bit integers, or are not integers at all:
    // 18446744073709551616 is one more than the largest unsigned value.
    for (const char* payload :
         {R"({"sub":"a","iat":1,"exp":1e400})", R"({"sub":"a","iat":1,"exp":18446744073709551616})",
          R"({"sub":"a","iat":1,"exp":-9223372036854775809})", R"({"sub":"a","iat":1e999,"exp":1765000100.0})",
          R"({"sub":"a","iat":1,"exp":99999999999999999999999999999999999999999})"}) {
        SCOPED_TRACE(payload);
        auto result = tw::verify_access_ticket(tw::TicketIssuer(config), sign_raw(R"({"alg":"ES256"})", payload), std::nullopt, clock);
        // Asks only for a refusal, not for a certain message, because the number may be rejected
        // while reading the JSON or later when the claims are checked.
        ASSERT_FALSE(result);
    }
    // Deep nesting is refused by the reader, not by the stack.
    std::string deep = R"({"sub":"a","iat":1,"exp":1765000100,"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
    // The claims "sub", "iat" and "exp" in this payload are acceptable, so the 2000 nested arrays
    // are the only reason for the refusal.
    EXPECT_EQ(verdict(sign_raw(R"({"alg":"ES256"})", deep)), "Access ticket payload unreadable");
}

TEST_F(AccessTicketTest, TheKeyComesFromThePublicJwkAlone) {
    // Signed once with the test key; from here on only the published key changes.
    const std::string ticket = mint(base_claims());
    tw::Json jwk = config["publicJwk"];
    struct Case {
        const char* name;
        tw::Json key;
        const char* expected;
    };
    tw::Json off_curve = jwk;
    {
        // Flipping the lowest bit of the last byte moves y by one. The coordinate keeps its 32
        // bytes, but the point no longer satisfies the curve equation for this x.
        auto y = *tw::base64url_decode(jwk["y"].get<std::string>());
        y[31] ^= 1;
        off_curve["y"] = tw::base64url_encode(y.data(), y.size());
    }
    tw::Json short_x = jwk;
    short_x["x"] = tw::base64url_encode(std::string_view("short"));
    tw::Json padded_x = jwk;
    // The padding sign is outside the accepted alphabet, so this fails at decoding and has a
    // message other than a coordinate of the wrong length.
    padded_x["x"] = jwk["x"].get<std::string>() + "=";
    // These members contradict the key's real use, yet the ticket must still verify: they are not
    // consulted.
    tw::Json extras = jwk;
    extras["kid"] = "k1";
    extras["alg"] = "HS256";
    extras["use"] = "enc";
    tw::Json other_curve = jwk;
    other_curve["crv"] = "P-384";
    const std::vector<Case> cases = {
        {"extra members", extras, "ok"},
        {"not an object", "key", "Access ticket key malformed"},
        {"no kty", tw::Json{{"crv", "P-256"}}, "Access ticket key malformed"},
        {"no y", tw::Json{{"kty", "EC"}, {"crv", "P-256"}, {"x", jwk["x"]}}, "Access ticket key malformed"},
        {"short coordinate", short_x, "Access ticket key malformed"},
        {"padded coordinate", padded_x, "Access ticket key coordinates are not valid base64url"},
        {"off the curve", off_curve, "Access ticket key is not a point on P-256"},
        {"other curve", other_curve, "Access ticket key is not an ES256 key"},
        {"other key type", tw::Json{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", jwk["x"]}},
         "Access ticket key is not an ES256 key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config["publicJwk"] = c.key;
        EXPECT_EQ(verdict(ticket), c.expected);
    }
    // A key of another type refuses at the signature, after the ticket's shape.
    config["publicJwk"] = tw::Json{{"kty", "RSA"}};
    // The shape of the ticket is checked before the type of the key, so with the same unusable key
    // the two tickets give different messages.
    EXPECT_EQ(verdict("no-dots"), "Malformed access ticket");
    EXPECT_EQ(verdict(ticket), "Access ticket key is not an ES256 key");

    // Another issuer key: the signature does not verify.
    config["publicJwk"] = *dev::public_jwk_from_pem(*dev::generate_ticket_key_pem());
    EXPECT_EQ(verdict(ticket), "Access ticket signature invalid");
    // A configuration that is not an object at all behaves like one without a key.
    for (const tw::Json& not_object : {tw::Json::array(), tw::Json("config")}) {
        EXPECT_EQ(tw::verify_access_ticket(tw::TicketIssuer(not_object), ticket, std::nullopt, clock).error().message,
                  "Access ticket key missing");
    }
}

TEST_F(AccessTicketTest, MutatedTicketsAreRefusedWithoutCrashing) {
    const std::string good = mint(base_claims());
    ASSERT_EQ(verdict(good), "ok");
    // The fixed seed repeats the same random draws, but the signing key is new in each run, so the
    // ticket's text is not the same. The failure output therefore prints the mutated ticket.
    std::mt19937 rng(20240607);
    // Mixes base64url characters with separators, padding, whitespace and bytes outside ASCII. The
    // zero byte is appended separately, because a string built from a literal ends at the first
    // one.
    const std::string alphabet = std::string("ABCxyz019-_.=+/ \t\xff\xc3") + '\0';
    // Returns an index from 0 to n - 1. For n = 0 the bound would wrap to a huge number, which is
    // why the edit loop stops once the text is empty.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 3000; ++round) {
        std::string t = good;
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits && !t.empty(); ++e) {
            // Replaces a character, deletes up to eight, inserts one (the end included, hence size
            // + 1), cuts the text short, or repeats its tail. Cutting can leave nothing at all.
            switch (pick(5)) {
                case 0: t[pick(t.size())] = alphabet[pick(alphabet.size())]; break;
                case 1: t.erase(pick(t.size()), 1 + pick(8)); break;
                case 2: t.insert(pick(t.size() + 1), 1, alphabet[pick(alphabet.size())]); break;
                case 3: t.resize(pick(t.size())); break;
                case 4: t += t.substr(pick(t.size())); break;
            }
        }
        // Edits can cancel out or replace a character with itself; the unchanged ticket is valid
        // and would fail the check below.
        if (t == good) continue;
        auto result = tw::verify_access_ticket(tw::TicketIssuer(config), t,
                                               tw::ticket_audience(tw::TicketKind::member, config), clock);
        EXPECT_FALSE(result) << t;
    }
}

TEST_F(AccessTicketTest, ATicketSignedByAnIndependentImplementationVerifies) {
    auto fixture = tw::parse_json(twtest::read_text(std::string(TW_SOURCE_DIR) +
                                                    "/tests/edge/fixtures/independent_tickets.json"));
    ASSERT_TRUE(fixture);
    const tw::Json& independent = (*fixture)["config"];
    // Set to the time stored with the fixture, since its tickets would be outside their lifetime
    // at kNow or at the real time.
    FixedWallClock then((*fixture)["now"].get<std::int64_t>(), 0);
    for (const char* name : {"accountTicket", "deviceTicket"}) {
        SCOPED_TRACE(name);
        auto verified = tw::verify_access_ticket(tw::TicketIssuer(independent), (*fixture)[name].get<std::string>(),
                                                 tw::ticket_audience(tw::TicketKind::member, independent), then);
        ASSERT_TRUE(verified) << verified.error().message;
        EXPECT_EQ((*verified)["sub"], (*fixture)["memberId"]);
    }
    // And not against our own key.
    EXPECT_EQ(verdict((*fixture)["accountTicket"].get<std::string>()), "Access ticket signature invalid");
}

TEST(BearerToken, ReadsTheTicketAfterTheExactPrefix) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::string_view> ticket;  // nullopt: refused
    };
    // The prefix must match exactly, with its case and one space. What follows is returned
    // untrimmed, so a second space stays part of the ticket and an empty ticket is accepted at
    // this stage. A tab is let through, while DEL, a zero byte and bytes above ASCII are refused.
    // The case with the zero byte gives its length of 10, as it would otherwise end at that byte.
    const std::vector<Case> cases = {
        {"Bearer abc.def.ghi", "abc.def.ghi"},
        {"Bearer ", ""},
        {"Bearer  abc", " abc"},
        {"Bearer a\tb", "a\tb"},
        {std::nullopt, std::nullopt},
        {"bearer abc", std::nullopt},
        {"Bearer", std::nullopt},
        {"Basic abc", std::nullopt},
        {"Bearer abc\x7f", std::nullopt},
        {"Bearer abc\xc3\xa9", std::nullopt},
        {std::string_view("Bearer a\0b", 10), std::nullopt},
    };
    for (const Case& c : cases) {
        auto token = tw::bearer_token(c.header);
        if (c.ticket) {
            ASSERT_TRUE(token) << *c.header;
            EXPECT_EQ(*token, *c.ticket);
        } else {
            ASSERT_FALSE(token);
            EXPECT_EQ(token.error().message, "Community access required");
        }
    }
}

TEST_F(AccessTicketTest, AnEmptyBearerTicketIsMalformed) {
    auto token = tw::bearer_token("Bearer ");
    ASSERT_TRUE(token);
    // Reading the header does not judge the ticket; the empty one is caught by the verifier's
    // check of the shape.
    EXPECT_EQ(verdict(*token), "Malformed access ticket");
}

}  // namespace

namespace {

TEST(RequireActiveMember, ListsBeforeAccess) {
    const tw::Json member = {{"id", "tw_member"}};
    // The owner is named in "ownerId" only and not in the member list, which the case "owner not
    // listed" relies on.
    const tw::Json open_community = {{"members", tw::Json::array({member})}, {"ownerId", "tw_owner"}};
    tw::Json banned = open_community;
    banned["bans"] = tw::Json::array({tw::Json{{"userId", "tw_member"}}});
    tw::Json with_password = open_community;
    with_password["access"] = {{"passwordHash", "$argon2id$..."}, {"approved", tw::Json::object()}};
    tw::Json approved = with_password;
    // Approval is recorded under the user's id, next to the password hash that makes it necessary.
    approved["access"]["approved"]["tw_member"] = true;

    struct Case {
        const char* name;
        // Refers to the documents declared in this test without copying them, so they have to
        // outlive the loop.
        const tw::Json& document;
        const char* user;
        const char* expected;
    };
    const tw::Json not_object = "members";
    // A listed but banned member gets "Password required" even though that community has no
    // password. Being the owner does not replace an entry in the list, and a document that is not
    // an object counts as having no members.
    for (const Case& c : {Case{"listed", open_community, "tw_member", "ok"},
                          Case{"not listed, no password", open_community, "tw_other", "Membership required"},
                          Case{"listed but banned", banned, "tw_member", "Password required"},
                          Case{"not approved", with_password, "tw_member", "Password required"},
                          Case{"approved", approved, "tw_member", "ok"},
                          Case{"owner not listed", open_community, "tw_owner", "Membership required"},
                          Case{"no members list", not_object, "tw_member", "Membership required"}}) {
        SCOPED_TRACE(c.name);
        // The index is built from the same document as the state it is used with, so the two
        // cannot disagree about who is listed or banned.
        auto result = tw::require_active_member(
            tw::standing(tw::StateRef(c.document), tw::MembershipIndex(tw::StateRef(c.document)), c.user));
        EXPECT_EQ(result ? "ok" : result.error().message, c.expected);
    }
}

}  // namespace
