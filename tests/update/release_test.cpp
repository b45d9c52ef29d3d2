/*
 * Takes a release manifest through its whole path: opened from a signed envelope, parsed, held
 * against an installation and written back; the reading of the release key file is tested beside
 * it. Signer signs the raw manifest bytes and envelope wraps payload and signature as Base64 for
 * open_signed_manifest, while check_manifest gets manifests that parse_manifest has read. Several
 * tests are tables in which a refusal is matched by the start of its message; in the manifest and
 * key tables an empty message means the input must be accepted. The signature tests also build
 * forgeries that satisfy the Ed25519 equation and must still be refused. The tests share nothing
 * but the constant kGoodManifest.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "base/encoding.hpp"
#include "support/process.hpp"

namespace {

using tw::Bytes;

// A fixed signer, so failures reproduce.
struct Signer {
    // In libsodium's layout sk is the 32-byte seed followed by the public key; the small-order
    // forgery below relies on this when it hashes the first 32 bytes of sk.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    explicit Signer(unsigned char seed_byte = 7) {
        // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on
        // failure, so a second Signer in the same process passes too.
        EXPECT_GE(sodium_init(), 0);
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), seed_byte);
        // The key pair follows from the seed alone, and Ed25519 signing uses no randomness: the
        // same seed byte and message give the same signature in each run.
        crypto_sign_seed_keypair(pk, sk, seed);
    }
    Bytes key() const { return Bytes(std::begin(pk), std::end(pk)); }
    // The raw 64 signature bytes, not yet Base64. They may contain zero bytes, which is why the
    // string is built with an explicit length.
    std::string signature(const std::string& message) const {
        unsigned char sig[crypto_sign_BYTES];
        // The length output may be null because an Ed25519 signature has a fixed size.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        return std::string(reinterpret_cast<char*>(sig), sizeof sig);
    }
};

// Nothing is escaped here: the arguments must be free of quotes and backslashes, as Base64 text
// is.
std::string envelope(const std::string& payload_b64, const std::string& signature_b64) {
    return R"({"payload": ")" + payload_b64 + R"(", "signature": ")" + signature_b64 + "\"}";
}

// Signs the manifest's own bytes, not their Base64 form; signing the encoded text is one of the
// refused cases below.
std::string sign(const Signer& s, const std::string& manifest) {
    return envelope(tw::base64_encode(manifest), tw::base64_encode(s.signature(manifest)));
}

// Passes each check as it stands: its sequence 42 is above the installed 10 used below, and its
// expiry, the start of the year 2100 in UTC, lies far after the `now` used there.
const std::string kGoodManifest =
    R"({"schema":1,"version":"1.4.0-rc.1","target":"x86_64-unknown-linux-gnu","store_format":2,"sequence":42,)"
    R"("expires_at":4102444800,"url":"https://releases.example/tw-1.4.0","sha256":")" +
    std::string(64, 'a') + R"(","size":1000})";

// Gives success a text of its own, so that comparing it with an expected message fails readably
// instead of reading an error that is not there.
std::string error_of(const tw::Result<tw::Manifest>& r) { return r ? std::string("(accepted)") : r.error().message; }

TEST(ReleaseEnvelope, AGoodEnvelopeInObjectOrArrayFormYieldsItsManifest) {
    Signer s;
    auto m = tw::open_signed_manifest(sign(s, kGoodManifest), s.key());
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a good result.
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->version, "1.4.0-rc.1");
    EXPECT_EQ(m->sequence, 42u);
    EXPECT_EQ(m->expires_at, 4102444800);

    // The same values without names, so their order carries the meaning: schema, version, target,
    // store_format, sequence, expires_at, url, sha256, size. The line break inside the literal
    // belongs to the signed bytes.
    const std::string as_array = R"([1, "1.4.0-rc.1", "x86_64-unknown-linux-gnu", 2, 42, 4102444800,
        "https://releases.example/tw-1.4.0", ")" + std::string(64, 'a') + R"(", 1000])";
    // The blanks before the array and the newline after it must be tolerated, unlike the " x"
    // after an envelope in the next test.
    const std::string array_envelope = "  [\"" + tw::base64_encode(as_array) + "\",\"" +
                                       tw::base64_encode(s.signature(as_array)) + "\"]\n";
    auto from_array = tw::open_signed_manifest(array_envelope, s.key());
    ASSERT_TRUE(from_array) << from_array.error().message;
    // Compares the manifests as a whole, so a value put into the wrong field by the array form
    // would show up here.
    EXPECT_EQ(*from_array, *m);
}

TEST(ReleaseEnvelope, DamagedEnvelopesAreRefusedWithTheFaultAndItsPosition) {
    Signer s;
    const std::string p = tw::base64_encode(kGoodManifest);
    const std::string sig = tw::base64_encode(s.signature(kGoodManifest));
    struct Case {
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {envelope(p, sig) + " x", "trailing characters at line 1 column "},
        {R"({"payload": ")" + p + R"(", "comment": "hi", "signature": ")" + sig + "\"}",
         "unknown field `comment`, expected `payload` or `signature` at line 1 column "},
        {R"({"payload": ")" + p + "\",\n\"payload\": \"" + p + "\"}", "duplicate field `payload` at line 2 column 9"},
        {R"({"payload": ")" + p + "\"}", "missing field `signature` at line 1 column "},
        {R"({"payload": 5, "signature": ")" + sig + "\"}", "invalid type: integer `5`, expected a string at line 1"},
        {R"(["abc"])", "invalid length 1, expected struct Signed with 2 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct Signed"},
        {envelope(p.substr(0, p.size() - 1), sig), "Invalid Base64"},
        {envelope(p, sig.substr(0, sig.size() - 4)), "Ed25519 signature must be 64 bytes, not 63"},
        {std::string(32769, ' '), "Manifest too large"},
    };
    for (const auto& c : cases) {
        // rfind with start 0 can match at the front only, which makes it a prefix test.
        const std::string got = error_of(tw::open_signed_manifest(c.input, s.key()));
        EXPECT_EQ(got.rfind(c.message, 0), 0u) << "input: " << c.input.substr(0, 80) << "\ngot: " << got;
    }
}

TEST(ReleaseEnvelope, SignaturesAreCheckedStrictlyOverTheDecodedPayload) {
    Signer s;
    Signer other(9);
    const std::string p = tw::base64_encode(kGoodManifest);
    // Demands the exact message and at least one recorded cause, so an envelope turned down for
    // another reason, such as bad Base64, does not count as a signature refusal.
    auto refused = [&](const std::string& env, const Bytes& key) {
        auto r = tw::open_signed_manifest(env, key);
        return !r && r.error().message == "Release signature invalid" && !r.error().causes.empty();
    };
    // Over the Base64 text instead of the bytes; by another key; one bit off.
    EXPECT_TRUE(refused(envelope(p, tw::base64_encode(s.signature(p))), s.key()));
    EXPECT_TRUE(refused(sign(other, kGoodManifest), s.key()));
    std::string flipped = s.signature(kGoodManifest);
    // Byte 10 lies in R, the first half of the signature; S stays as it was.
    flipped[10] ^= 1;
    EXPECT_TRUE(refused(envelope(p, tw::base64_encode(flipped)), s.key()));

    // S + L satisfies the verification equation too, but is not canonical.
    static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // S is the second half, bytes 32 to 63, stored lowest byte first like `order`, so the sum runs
    // upwards with a carry. For example 0xff + 0xed = 0x1ec leaves 0xec and carries 1. S is below
    // L and L is below 2^253, so the sum fits in the 32 bytes and no carry is lost at the end.
    std::string malleable = s.signature(kGoodManifest);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(malleable[32 + i]) + order[i] + carry;
        malleable[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    EXPECT_TRUE(refused(envelope(p, tw::base64_encode(malleable)), s.key()));

    // The identity as key with R = identity and S = 0 satisfies the equation
    // for every message: only the small-order check refuses it.
    Bytes identity(32, 0);
    // A point is encoded as its y coordinate, lowest byte first; the identity has y = 1, hence a
    // leading 1 and zeros.
    identity[0] = 1;
    std::string forged(64, '\0');
    // The first 32 bytes become R, the identity again, and the zeros after them are S. The
    // equation S*B = R + k*A then has the identity on both sides whatever k is, so the message
    // plays no part.
    forged[0] = 1;
    EXPECT_TRUE(refused(envelope(p, tw::base64_encode(forged)), identity));

    // R of small order with S = k*a also satisfies it for the real key.
    unsigned char r_identity[32] = {1};
    // Computes k as a verifier does: SHA-512 over R, the public key and the message, in that
    // order, reduced modulo L further down.
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r_identity, 32);
    crypto_hash_sha512_update(&st, s.pk, 32);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(kGoodManifest.data()), kGoodManifest.size());
    crypto_hash_sha512_final(&st, hash);
    // `a` has 64 bytes because the hash written into it is that long; the scalar is its lower
    // half.
    unsigned char k[32], a[64], ka[32];
    crypto_core_ed25519_scalar_reduce(k, hash);
    // Derives the secret scalar from the seed as Ed25519 key generation does. The three masks
    // after it clear the low three bits and the top bit and set bit 254; without them `a` would
    // not belong to s.pk and the equation would not hold.
    crypto_hash_sha512(a, s.sk, 32);
    a[0] &= 248;
    a[31] &= 127;
    a[31] |= 64;
    // The reduction reads 64 bytes. The upper half has to be zero here, or the other half of the
    // hash would enter the scalar.
    unsigned char wide[64] = {};
    std::copy(a, a + 32, wide);
    crypto_core_ed25519_scalar_reduce(a, wide);
    // With S = k*a and R the identity, S*B equals k*A, so the equation holds. S comes out reduced
    // below L, which leaves the small order of R as the ground for refusal, not the range of S.
    crypto_core_ed25519_scalar_mul(ka, k, a);
    std::string small_r(reinterpret_cast<char*>(r_identity), 32);
    small_r.append(reinterpret_cast<char*>(ka), 32);
    EXPECT_TRUE(refused(envelope(p, tw::base64_encode(small_r)), s.key()));

    // Keys of the wrong length or off the curve never reach the verifier.
    EXPECT_EQ(error_of(tw::open_signed_manifest(sign(s, kGoodManifest), Bytes(31, 1))), "Release key must be 32 bytes");
    Bytes off_curve(32, 0);
    // Encodes y = 2, for which the curve has no matching x.
    off_curve[0] = 2;
    EXPECT_NE(error_of(tw::open_signed_manifest(sign(s, kGoodManifest), off_curve)).find("not an Ed25519 public key"),
              std::string::npos);
}

// Published signatures check the verifier against values that were not made by this test's own
// signing code.
TEST(ReleaseEnvelope, Rfc8032VectorsVerify) {
    struct Vector {
        std::string key, message, signature;
    };
    // The messages are 0, 1 and 2 bytes long. The empty one makes an empty payload, whose
    // signature must still be checked.
    const std::vector<Vector> vectors = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
         "24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
         "eeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
         "8dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const auto message = *tw::hex_decode(v.message);
        const std::string text(message.begin(), message.end());
        const auto sig = *tw::hex_decode(v.signature);
        const auto key = *tw::hex_decode(v.key);
        // The signature passes; the message is then no manifest.
        EXPECT_NE(error_of(tw::open_signed_manifest(envelope(tw::base64_encode(text), tw::base64_encode(sig.data(), 64)), key)),
                  "Release signature invalid")
            << v.key;
        // Changes the highest byte of S. In these vectors it stays below 0x10, for example 0x0b
        // becomes 0x0a, so S remains in range and the refusal has to come from the equation
        // itself.
        auto bad = sig;
        bad[63] ^= 0x01;
        EXPECT_EQ(error_of(tw::open_signed_manifest(envelope(tw::base64_encode(text), tw::base64_encode(bad.data(), 64)), key)),
                  "Release signature invalid");
    }
}

// Uses a second implementation to make the key and the signature. The key is new in each run,
// unlike that of Signer.
TEST(ReleaseEnvelope, ASignatureByOpensslVerifies) {
    twtest::TempDir dir;
    const auto key_pem = dir.path() / "key.pem";
    const auto msg = dir.path() / "manifest.json";
    const auto sig = dir.path() / "sig";
    const auto pub = dir.path() / "pub.der";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before openssl reads it.
    std::ofstream(msg, std::ios::binary) << kGoodManifest;
    ASSERT_EQ(twtest::run_process({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key_pem}).status, 0);
    // Ed25519 does its own hashing, so -rawin hands over the message itself and not a digest.
    ASSERT_EQ(twtest::run_process({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_pem, "-in", msg,
                                   "-out", sig})
                  .status,
              0);
    ASSERT_EQ(twtest::run_process({"/usr/bin/openssl", "pkey", "-in", key_pem, "-pubout", "-outform", "DER", "-out", pub})
                  .status,
              0);
    const std::string der = twtest::read_text(pub);
    // The DER form of an Ed25519 public key is a short header followed by the 32 key bytes, so the
    // tail of the file is the raw key.
    const std::string raw_key = der.substr(der.size() - 32);
    auto m = tw::open_signed_manifest(envelope(tw::base64_encode(kGoodManifest), tw::base64_encode(twtest::read_text(sig))),
                                      Bytes(raw_key.begin(), raw_key.end()));
    EXPECT_TRUE(m) << m.error().message;
}

// Covers what parsing alone refuses. Whether the values make sense is left to check_manifest, so
// the url "u" and the negative expiry pass here.
TEST(ReleaseManifest, StrictFieldsAreRefusedByTheReader) {
    struct Case {
        std::string json;
        std::string message;
    };
    // The valid remainder shared by the cases, so the fault sits in the text put around it.
    const std::string rest = R"("target":"t","store_format":2,"sequence":1,"expires_at":-5,"url":"u","sha256":"s","size":1)";
    const std::vector<Case> cases = {
        {R"({"schema":1,"version":"v",)" + rest + "}", ""},
        {R"({"schema":1.0,"version":"v",)" + rest + "}", "invalid type: floating point `1.0`, expected u32"},
        {R"({"schema":1e0,"version":"v",)" + rest + "}", "invalid type: floating point `1e0`, expected u32"},
        {R"({"schema":4294967296,"version":"v",)" + rest + "}", "invalid value: integer `4294967296`, expected u32"},
        {R"({"schema":-1,"version":"v",)" + rest + "}", "invalid value: integer `-1`, expected u32"},
        {R"({"schema":"1","version":"v",)" + rest + "}", "invalid type: string \"1\", expected u32"},
        {R"({"schema":1,"version":"v","extra":0,)" + rest + "}", "unknown field `extra`, expected one of `schema`, "},
        {R"({"schema":1,"version":"v\ud800",)" + rest + "}", "lone leading surrogate"},
        {R"({"schema":1,"version":"v",)" + rest + ",}", "trailing comma"},
        {R"({"schema":01,"version":"v",)" + rest + "}", "invalid number"},
    };
    for (const auto& c : cases) {
        auto m = tw::parse_manifest(c.json);
        if (c.message.empty()) {
            EXPECT_TRUE(m) << m.error().message;
            continue;
        }
        EXPECT_EQ(error_of(m).rfind(c.message, 0), 0u) << c.json << "\ngot: " << error_of(m);
    }
}

// Changes one property of a good manifest per case, apart from "double", and tries limits from
// both sides.
TEST(ReleaseManifest, ChecksRunInOrderAgainstThisInstallation) {
    const tw::Manifest good = *tw::parse_manifest(kGoodManifest);
    const std::int64_t now = 1'700'000'000;
    struct Case {
        std::string what;
        std::function<void(tw::Manifest&)> change;
        std::string target = "x86_64-unknown-linux-gnu";
        std::string message;
    };
    // Limits in numbers: sequence 10 equals the installed one and is refused; an expiry equal to
    // `now` is already expired; a version may have 64 characters but not 65; 209715200 bytes, 200
    // MiB, is the largest size. "unknown" sets riscv on both sides, so the architecture comparison
    // passes and the list of supported targets decides. In "double" both sequence and size are
    // wrong, and the sequence message shows which check comes first.
    const std::vector<Case> cases = {
        {"good", [](auto&) {}, "x86_64-unknown-linux-gnu", ""},
        {"schema 2", [](auto& m) { m.schema = 2; }, "x86_64-unknown-linux-gnu", "Unsupported release/store format"},
        {"store 1", [](auto& m) { m.store_format = 1; }, "x86_64-unknown-linux-gnu", "Unsupported release/store format"},
        {"case", [](auto&) {}, "X86_64-unknown-linux-gnu", "Release architecture mismatch"},
        {"unknown", [](auto& m) { m.target = "riscv"; }, "riscv", "Unsupported release target"},
        {"equal sequence", [](auto& m) { m.sequence = 10; }, "x86_64-unknown-linux-gnu",
         "Release is not newer than the installed release"},
        {"expires now", [&](auto& m) { m.expires_at = now; }, "x86_64-unknown-linux-gnu", "Release manifest expired"},
        {"version +", [](auto& m) { m.version = "1.0+b"; }, "x86_64-unknown-linux-gnu", "Invalid release version"},
        {"version empty", [](auto& m) { m.version = ""; }, "x86_64-unknown-linux-gnu", "Invalid release version"},
        {"version 65", [](auto& m) { m.version = std::string(65, '1'); }, "x86_64-unknown-linux-gnu",
         "Invalid release version"},
        {"version 64", [](auto& m) { m.version = std::string(64, '1'); }, "x86_64-unknown-linux-gnu", ""},
        {"version non-ascii", [](auto& m) { m.version = "1.\xc3\xa9"; }, "x86_64-unknown-linux-gnu",
         "Invalid release version"},
        {"size 0", [](auto& m) { m.size = 0; }, "x86_64-unknown-linux-gnu", "Invalid binary size"},
        {"size max", [](auto& m) { m.size = 209715200; }, "x86_64-unknown-linux-gnu", ""},
        {"size max+1", [](auto& m) { m.size = 209715201; }, "x86_64-unknown-linux-gnu", "Invalid binary size"},
        {"digest upper", [](auto& m) { m.sha256 = std::string(64, 'F'); }, "x86_64-unknown-linux-gnu", ""},
        {"digest 63", [](auto& m) { m.sha256 = std::string(63, 'a'); }, "x86_64-unknown-linux-gnu",
         "Invalid binary digest"},
        {"digest g", [](auto& m) { m.sha256 = std::string(63, 'a') + "g"; }, "x86_64-unknown-linux-gnu",
         "Invalid binary digest"},
        {"http", [](auto& m) { m.url = "http://r/x"; }, "x86_64-unknown-linux-gnu",
         "Release URL must use HTTPS without credentials"},
        {"user", [](auto& m) { m.url = "https://u@r/x"; }, "x86_64-unknown-linux-gnu",
         "Release URL must use HTTPS without credentials"},
        {"password", [](auto& m) { m.url = "https://:p@r/x"; }, "x86_64-unknown-linux-gnu",
         "Release URL must use HTTPS without credentials"},
        {"both", [](auto& m) { m.url = "https://u:p@r/x"; }, "x86_64-unknown-linux-gnu",
         "Release URL must use HTTPS without credentials"},
        {"upper scheme", [](auto& m) { m.url = "HTTPS://r/x"; }, "x86_64-unknown-linux-gnu", ""},
        {"relative", [](auto& m) { m.url = "/x"; }, "x86_64-unknown-linux-gnu", "relative URL without a base"},
        // Read by the URL rules: slashes forgiven, an empty "@" is no user.
        {"backslashes", [](auto& m) { m.url = " https:\\\\r\\x "; }, "x86_64-unknown-linux-gnu", ""},
        {"empty at", [](auto& m) { m.url = "https://@r/x"; }, "x86_64-unknown-linux-gnu", ""},
        {"bad port", [](auto& m) { m.url = "https://r:99999/x"; }, "x86_64-unknown-linux-gnu", "invalid port number"},
        // Two faults: the earlier check decides.
        {"double", [](auto& m) { m.size = 0; m.sequence = 1; }, "x86_64-unknown-linux-gnu",
         "Release is not newer than the installed release"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        tw::Manifest m = good;
        c.change(m);
        // 10 stands for the sequence of the installed release, which the manifest has to exceed.
        auto r = tw::check_manifest(m, c.target, 10, now);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().message;
            continue;
        }
        // Has to end the test on an unexpected success, since the next line reads the error.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << c.what << ": " << r.error().message;
    }
    tw::Manifest arm = good;
    arm.target = "aarch64-unknown-linux-gnu";
    // On success the check yields the name of the binary for the target; the Windows target, asked
    // for directly below, adds ".exe".
    EXPECT_EQ(tw::check_manifest(arm, arm.target, 10, now).value(), "tessellwind-server");
    EXPECT_EQ(tw::release_binary_name("x86_64-pc-windows-msvc").value(), "tessellwind-server.exe");
}

TEST(ReleaseManifest, IsWrittenBackInFieldOrder) {
    // The fields arrive in reverse, so the expected order cannot come from the input. The sequence
    // is 2^64 - 1, which a detour through a double would round, and the quote in the url has to be
    // escaped again on output.
    const std::string compact =
        R"({"size":5,"sha256":"AB","url":"https://r/\"x","expires_at":-3,"sequence":18446744073709551615,)"
        R"("store_format":2,"target":"t","version":"v","schema":1})";
    // The digest keeps its upper case, and the text ends at the closing brace without a newline.
    EXPECT_EQ(tw::manifest_to_json(*tw::parse_manifest(compact)),
              "{\n  \"schema\": 1,\n  \"version\": \"v\",\n  \"target\": \"t\",\n  \"store_format\": 2,\n"
              "  \"sequence\": 18446744073709551615,\n  \"expires_at\": -3,\n  \"url\": \"https://r/\\\"x\",\n"
              "  \"sha256\": \"AB\",\n  \"size\": 5\n}");
}

TEST(ReleaseKey, KeyFilesAreTrimmedAndDecoded) {
    twtest::TempDir dir;
    struct Case {
        std::string content;
        std::string message;  // empty: accepted
        std::size_t bytes = 32;
    };
    // 64 digits in mixed case, which decode to 32 bytes.
    const std::string hex64 = std::string(62, 'A') + "0f";
    // Keys of 31 and 33 bytes are accepted here; open_signed_manifest is what insists on 32.
    // Trimming covers Unicode spaces but not a byte order mark: its 3 bytes and 63 digits make an
    // even 66, so the character is reported and not an odd count. Positions count from 0 in the
    // trimmed text, which puts the first z of "abzz" at 2.
    const std::vector<Case> cases = {
        {hex64 + "\n", ""},
        {"\t \xe2\x80\x83" + hex64 + "\r\n\xc2\xa0", ""},
        {std::string(62, 'a'), "", 31},
        {std::string(66, 'a'), "", 33},
        {std::string(63, 'a'), "Odd number of digits"},
        {"\xef\xbb\xbf" + std::string(63, 'a'), "Invalid character"},
        {" abzz\n", "Invalid character 'z' at position 2"},
        {"\xff" + hex64, "Release key file is not valid UTF-8"},
        // Whitespace pads a key up to the 4,096 bytes read, not past them.
        {hex64 + std::string(4096 - 64, '\n'), ""},
        {hex64 + std::string(4097 - 64, '\n'), "File too large"},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / "key";
        // One path serves all cases, so the old content is cut off first, and the stream is closed
        // before the key is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        auto r = tw::read_release_key(path);
        if (c.message.empty()) {
            // Stops the test on a refusal, because the size is read through the result right
            // after.
            ASSERT_TRUE(r) << c.content << ": " << r.error().message;
            EXPECT_EQ(r->size(), c.bytes);
            continue;
        }
        ASSERT_FALSE(r) << c.content;
        EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    }
    EXPECT_FALSE(tw::read_release_key(dir.path() / "missing"));
    // A device that never ends is refused once the limit is passed.
    const auto endless = tw::read_release_key("/dev/zero");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, "File too large");
}

}  // namespace
