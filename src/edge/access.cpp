/*
 * Turns the configuration into a verification key once, then checks each ticket against it.
 * TicketIssuer's constructor stores the key, or the error that kept it from being built, and
 * verify_access_ticket reports that error on every later call. A ticket is split at its dots and
 * its header and signature are checked; only then is the payload parsed and its claims compared
 * with the clock, the issuer and the audience. bearer_token can supply the ticket text from a
 * header value, while require_active_member is a separate gate that looks at a Standing.
 */
#include "edge/access.hpp"
#include "base/openssl_ptr.hpp"

#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/encoding.hpp"
#include "community/domain.hpp"

namespace tw {

namespace {

// Tickets are at most 12,000 bytes, so no decoded part can be larger.
constexpr JsonLimits kTicketJsonLimits{kMaxTicketBytes, 64};
constexpr std::size_t kP256CoordinateBytes = 32;
constexpr std::size_t kEs256SignatureBytes = 64;

using Pkey = PkeyPtr;

// The verification key of a JWK. A well-formed key of another type or
// curve is kept as "unusable": it fails only when a signature is checked.
struct TicketKey {
    // Null marks the unusable key.
    Pkey p256;
};

std::string audience_of(TicketKind kind, std::string_view community_id) {
    std::string_view prefix;
    switch (kind) {
        case TicketKind::member: prefix = "tessellwind-server:"; break;
        case TicketKind::management: prefix = "tessellwind-management:"; break;
        case TicketKind::presence: prefix = "tessellwind-presence:"; break;
        case TicketKind::invite: prefix = "tessellwind-invite:"; break;
        case TicketKind::webhook: prefix = "tessellwind-webhook:"; break;
    }
    return std::string(prefix).append(community_id);
}

// Tells three outcomes apart: an error for a missing or malformed key, a TicketKey with a null
// p256 for another type or curve, and a built key for P-256.
Result<TicketKey> ticket_key_from_config(const Json& config) {
    if (!config.is_object()) return fail("Access ticket key missing");
    auto found = config.find("publicJwk");
    if (found == config.end()) return fail("Access ticket key missing");
    const Json& jwk = *found;
    if (!jwk.is_object() || !jwk.contains("kty") || !jwk["kty"].is_string()) return fail("Access ticket key malformed");
    // Another key type is accepted before its members are looked at, since it need not have "crv",
    // "x" or "y".
    if (jwk["kty"] != "EC") return TicketKey{};
    // Gives a pointer into jwk rather than a copy, and null when the member is missing or not
    // text.
    auto text_member = [&jwk](const char* name) -> const std::string* {
        auto it = jwk.find(name);
        return it != jwk.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* crv = text_member("crv");
    const std::string* x_text = text_member("x");
    const std::string* y_text = text_member("y");
    if (crv == nullptr || x_text == nullptr || y_text == nullptr) return fail("Access ticket key malformed");
    auto x = base64url_decode(*x_text);
    auto y = base64url_decode(*y_text);
    if (!x || !y) return fail("Access ticket key coordinates are not valid base64url");
    // The coordinates are decoded before the curve is compared, so bad base64url is an error on
    // any curve. Their length is checked afterwards, because 32 bytes holds for P-256 alone.
    if (*crv != "P-256") return TicketKey{};
    if (x->size() != kP256CoordinateBytes || y->size() != kP256CoordinateBytes)
        return fail("Access ticket key malformed");

    // Uncompressed point: 0x04 || x || y. Building the key checks that the
    // point lies on the curve.
    Bytes point;
    point.reserve(1 + 2 * kP256CoordinateBytes);
    point.push_back(0x04);
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());

    // The builder refers to the octet string without copying it until OSSL_PARAM_BLD_to_param
    // runs, so point must stay alive and unchanged until then.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return fail("Access ticket key unusable");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || raw == nullptr)
        return fail("Access ticket key is not a point on P-256");
    // Takes ownership of raw at once, so the key is freed if the check below fails.
    Pkey key(raw);
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The call can also return a negative value on error, so the test is for exactly 1.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail("Access ticket key is not a point on P-256");
    return TicketKey{std::move(key)};
}

// ES256 signs r || s, each 32 bytes big-endian; OpenSSL verifies DER.
std::optional<Bytes> der_signature(const Bytes& raw) {
    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!sig) return std::nullopt;
    // Reads 32 bytes at offsets 0 and 32, so raw must hold 64 bytes; verify_access_ticket checks
    // that before it gets here.
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure both still belong to
    // this function; BN_free accepts null, so one failed conversion needs no case of its own.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // The first call only measures. DER integers vary in length, as leading zeros are dropped and
    // a zero byte is added when the top bit is set, so the size cannot be a constant.
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(len));
    // i2d_ECDSA_SIG moves the pointer it is given past the written bytes, hence a separate
    // variable.
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != len) return std::nullopt;
    return der;
}

// Hashes signing_input with SHA-256 and checks the signature over it. OpenSSL reports a mismatch
// as 0 and some errors as negative values, so only 1 counts as verified.
bool es256_verify(EVP_PKEY* key, std::string_view signing_input, const Bytes& raw_signature) {
    auto der = der_signature(raw_signature);
    if (!der) return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1) return false;
    return EVP_DigestVerify(md.get(), der->data(), der->size(),
                            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

// Bad base64url and bad JSON both give nullopt; the caller chooses the message and checks that the
// value is an object.
std::optional<Json> decode_json_segment(std::string_view segment) {
    auto bytes = base64url_decode(segment);
    if (!bytes) return std::nullopt;
    auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                             kTicketJsonLimits);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Orders a non-negative integer claim against the current second (-1, 0,
// 1); values past the signed range are later than any second.
int compare_with_now(const Json& value, std::int64_t now) {
    // The two number forms are compared apart, because converting a large unsigned claim to signed
    // could make it negative and so seem long past. The value must be an integer: callers test it
    // with unsigned_integer first.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (now < 0) return 1;
        const auto n = static_cast<std::uint64_t>(now);
        return v < n ? -1 : (v > n ? 1 : 0);
    }
    const auto v = value.get<std::int64_t>();
    return v < now ? -1 : (v > now ? 1 : 0);
}

// Items of a list that are not texts are passed over, and an empty list holds nothing.
bool text_or_list_holds(const Json& value, std::string_view expected) {
    if (value.is_string()) return value.get_ref<const std::string&>() == expected;
    if (!value.is_array()) return false;
    for (const Json& item : value) {
        if (item.is_string() && item.get_ref<const std::string&>() == expected) return true;
    }
    return false;
}

}  // namespace

std::string ticket_audience(TicketKind kind, const Json& config) { return audience_of(kind, str_field(config, "id")); }

TicketIssuer::TicketIssuer(const Json& config)
    : issuer_(str_field(config, "issuer")), community_id_(str_field(config, "id")) {
    auto key = ticket_key_from_config(config);
    if (!key) {
        // A bad key does not stop construction; the error is kept for verify_access_ticket to
        // return.
        key_error_ = std::move(key.error());
        return;
    }
    // For a key of another type or curve this leaves key_ null with key_error_ unset, a pair that
    // verify_access_ticket reports differently from a malformed key.
    key_ = std::shared_ptr<evp_pkey_st>(std::move(key->p256));
}

std::string TicketIssuer::audience(TicketKind kind) const { return audience_of(kind, community_id_); }

Result<TicketClaims> verify_access_ticket(const TicketIssuer& issuer, std::string_view ticket,
                                          std::optional<std::string_view> audience, const WallClock& clock) {
    // Comes before any decoding, so the size of the ticket bounds the work done on it.
    if (ticket.size() > kMaxTicketBytes) return fail("Access ticket too large");
    if (issuer.key_error_) return fail(*issuer.key_error_);
    // The algorithm is fixed here; a ticket's header can only agree with it.
    const std::string& expected_issuer = issuer.issuer();

    // Exactly two dots are required: "a.b.c" passes, while "a.b" and "a.b.c.d" are malformed.
    // Empty segments get through here and are left to the decoding steps.
    const auto first_dot = ticket.find('.');
    const auto second_dot = first_dot == std::string_view::npos ? first_dot : ticket.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || ticket.find('.', second_dot + 1) != std::string_view::npos)
        return fail("Malformed access ticket");
    const std::string_view header_segment = ticket.substr(0, first_dot);
    const std::string_view payload_segment = ticket.substr(first_dot + 1, second_dot - first_dot - 1);
    const std::string_view signature_segment = ticket.substr(second_dot + 1);

    auto header = decode_json_segment(header_segment);
    if (!header || !header->is_object()) return fail("Malformed access ticket header");
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() || *alg != "ES256") return fail("Access ticket algorithm not allowed");

    if (!issuer.key_) return fail("Access ticket key is not an ES256 key");
    auto signature = base64url_decode(signature_segment);
    // The signature covers the first two segments and the dot between them as received, still
    // encoded. Decoding and encoding them again could change the bytes and break a good signature.
    // The size test must stand before es256_verify, which relies on it.
    if (!signature || signature->size() != kEs256SignatureBytes ||
        !es256_verify(issuer.key_.get(), ticket.substr(0, second_dot), *signature))
        return fail("Access ticket signature invalid");

    auto claims = decode_json_segment(payload_segment);
    if (!claims) return fail("Access ticket payload unreadable");

    if (!claims->is_object()) return fail("Access ticket lacks required claims");
    auto sub = claims->find("sub");
    auto exp = claims->find("exp");
    // An "exp" that is not a non-negative integer is refused here, which compare_with_now needs.
    if (sub == claims->end() || !sub->is_string() || exp == claims->end() || !unsigned_integer(*exp) ||
        !claims->contains("iat"))
        return fail("Access ticket lacks required claims");

    const std::int64_t now = unix_seconds(clock.now());
    if (compare_with_now(*exp, now) < 0) return fail("Access ticket expired");
    if (auto nbf = claims->find("nbf"); nbf != claims->end()) {
        // A ticket is valid from the second its "nbf" names: at 1000 an "nbf" of 1000 passes and
        // 1001 does not.
        if (!unsigned_integer(*nbf) || compare_with_now(*nbf, now) > 0) return fail("Access ticket not yet valid");
    }

    if (auto iss = claims->find("iss"); iss != claims->end() && !text_or_list_holds(*iss, expected_issuer))
        return fail("Access ticket issuer mismatch");

    // When no audience is given, the caller can test the returned claims with ticket_has_audience,
    // for instance to accept more than one kind.
    if (audience && !ticket_has_audience(*claims, *audience)) return fail("Access ticket audience mismatch");
    return std::move(*claims);
}

bool ticket_has_audience(const TicketClaims& claims, std::string_view audience) {
    if (!claims.is_object()) return false;
    auto aud = claims.find("aud");
    return aud != claims.end() && text_or_list_holds(*aud, audience);
}

// The result is a view into the caller's header value and must not outlive it.
Result<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization) return fail("Community access required");
    for (char c : *authorization) {
        auto byte = static_cast<unsigned char>(c);
        // Tests the whole value, not just the token. Space to tilde and tab pass; other control
        // bytes and all bytes from 0x7F up are refused.
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return fail("Community access required");
    }
    if (!authorization->starts_with(prefix)) return fail("Community access required");
    // Nothing is trimmed, so a second space after "Bearer" becomes part of the token, and "Bearer
    // " alone gives an empty one.
    return authorization->substr(prefix.size());
}

Result<void> require_active_member(const Standing& standing) {
    // Membership is tested first, so a non-member is not asked for a password.
    if (!standing.member()) return fail("Membership required");
    if (!standing.access) return fail("Password required");
    return {};
}

}  // namespace tw
