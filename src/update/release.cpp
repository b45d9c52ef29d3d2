#include "update/release.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <array>
#include <memory>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/fs.hpp"
#include "update/strict_record.hpp"

namespace tw {

namespace {

// A key is 64 hex digits with some whitespace around them; reading no more
// than this keeps a mistaken path such as a device from filling memory.
constexpr std::uint64_t kReleaseKeyByteLimit = 4096;

constexpr std::array<RecordField, 2> kSignedFields{{
    {"payload", FieldType::text},
    {"signature", FieldType::text},
}};

constexpr std::array<RecordField, 9> kManifestFields{{
    {"schema", FieldType::u32},
    {"version", FieldType::text},
    {"target", FieldType::text},
    {"store_format", FieldType::u32},
    {"sequence", FieldType::u64},
    {"expires_at", FieldType::i64},
    {"url", FieldType::text},
    {"sha256", FieldType::text},
    {"size", FieldType::u64},
}};

struct FreeBn {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct FreeBnCtx {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, FreeBn>;

// Whether the 32 bytes decompress to a point of the curve: y is the low 255
// bits (little-endian) and x^2 = (y^2 - 1) / (d*y^2 + 1) must have a root
// modulo p = 2^255 - 19. The verifier refuses small-order and non-canonical
// keys later; this only tells "not a point at all" apart.
bool decompresses(const Bytes& key) {
    std::array<std::uint8_t, 32> y_bytes{};
    std::copy(key.begin(), key.end(), y_bytes.begin());
    y_bytes[31] &= 0x7F;
    std::unique_ptr<BN_CTX, FreeBnCtx> ctx(BN_CTX_new());
    Bn p(BN_new()), d(BN_new()), y(BN_lebin2bn(y_bytes.data(), 32, nullptr)), y2(BN_new()), u(BN_new()), v(BN_new()),
        t(BN_new()), e(BN_new()), one(BN_new());
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !t || !e || !one) return false;
    BN_set_word(one.get(), 1);
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_set_word(t.get(), 121666);
    BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
    BN_set_word(d.get(), 121665);
    BN_sub(d.get(), p.get(), d.get());
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (BN_is_zero(u.get())) return true;
    // u/v is a square iff (u * v^-1)^((p-1)/2) == 1 (Euler's criterion).
    BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
    BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
    BN_sub(e.get(), p.get(), one.get());
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(t.get());
}

std::string& text_at(std::vector<FieldValue>& v, std::size_t i) { return std::get<std::string>(v[i]); }
std::uint64_t unsigned_at(const std::vector<FieldValue>& v, std::size_t i) { return std::get<std::uint64_t>(v[i]); }

bool version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<Bytes> read_release_key(const std::filesystem::path& path) {
    auto text = read_file_limited(path, kReleaseKeyByteLimit);
    if (!text) return std::unexpected(text.error());
    if (!is_valid_utf8(*text)) return fail("Release key file is not valid UTF-8");
    return hex_decode_checked(trim_unicode(*text));
}

Result<Manifest> parse_manifest(std::string_view json) {
    auto v = read_strict_record(json, "Manifest", kManifestFields);
    if (!v) return std::unexpected(v.error());
    Manifest m;
    m.schema = static_cast<std::uint32_t>(unsigned_at(*v, 0));
    m.version = std::move(text_at(*v, 1));
    m.target = std::move(text_at(*v, 2));
    m.store_format = static_cast<std::uint32_t>(unsigned_at(*v, 3));
    m.sequence = unsigned_at(*v, 4);
    m.expires_at = std::get<std::int64_t>((*v)[5]);
    m.url = std::move(text_at(*v, 6));
    m.sha256 = std::move(text_at(*v, 7));
    m.size = unsigned_at(*v, 8);
    return m;
}

Result<Manifest> open_signed_manifest(std::string_view envelope, const Bytes& key) {
    if (envelope.size() > kManifestByteLimit) return fail("Manifest too large");
    auto fields = read_strict_record(envelope, "Signed", kSignedFields);
    if (!fields) return std::unexpected(fields.error());
    auto payload = base64_decode_checked(text_at(*fields, 0));
    if (!payload) return std::unexpected(payload.error());
    auto signature = base64_decode_checked(text_at(*fields, 1));
    if (!signature) return std::unexpected(signature.error());
    if (signature->size() != crypto_sign_BYTES)
        return fail("Ed25519 signature must be 64 bytes, not " + std::to_string(signature->size()));
    if (key.size() != crypto_sign_PUBLICKEYBYTES) return fail("Release key must be 32 bytes");
    if (!decompresses(key)) return fail("Release key is not an Ed25519 public key: point decompression failed");
    // libsodium verifies in the strict form: S below the group order, R and
    // the key not of small order, the key canonical, and the recomputed R
    // compared byte for byte.
    if (!sodium_ready() ||
        crypto_sign_ed25519_verify_detached(signature->data(), payload->data(), payload->size(), key.data()) != 0) {
        Error e("Release signature invalid");
        e.caused_by("Ed25519 signature verification failed");
        return fail(std::move(e));
    }
    const std::string_view signed_bytes(reinterpret_cast<const char*>(payload->data()), payload->size());
    return parse_manifest(signed_bytes);
}

Result<std::string> release_binary_name(std::string_view target) {
    if (target == "x86_64-pc-windows-msvc") return std::string("tessellwind-server.exe");
    if (target == "x86_64-unknown-linux-gnu" || target == "aarch64-unknown-linux-gnu")
        return std::string("tessellwind-server");
    return fail("Unsupported release target");
}

Result<std::string> check_manifest(const Manifest& m, std::string_view target, std::uint64_t minimum_sequence,
                                   std::int64_t now_unix) {
    if (m.schema != 1 || m.store_format != 2) return fail("Unsupported release/store format");
    if (m.target != target) return fail("Release architecture mismatch");
    auto name = release_binary_name(target);
    if (!name) return name;
    if (m.sequence <= minimum_sequence) return fail("Release is not newer than the installed release");
    if (m.expires_at <= now_unix) return fail("Release manifest expired");
    if (m.version.empty() || m.version.size() > 64 || !std::ranges::all_of(m.version, version_char))
        return fail("Invalid release version");
    if (m.size < 1 || m.size > kMaxReleaseBinarySize) return fail("Invalid binary size");
    if (m.sha256.size() != 64 || !std::ranges::all_of(m.sha256, hex_char)) return fail("Invalid binary digest");
    auto url = parse_url(m.url);
    if (!url) return std::unexpected(url.error());
    if (url->scheme != "https" || !url->username.empty() || !url->password.empty())
        return fail("Release URL must use HTTPS without credentials");
    return name;
}

std::string manifest_to_json(const Manifest& m) {
    // nlohmann's objects sort their keys, so the record's order is written by
    // hand, each value through the JSON writer for its escapes.
    const auto line = [](std::string_view key, const Json& value, bool last) {
        return "  \"" + std::string(key) + "\": " + json_compact(value) + (last ? "\n" : ",\n");
    };
    return "{\n" + line("schema", m.schema, false) + line("version", m.version, false) +
           line("target", m.target, false) + line("store_format", m.store_format, false) +
           line("sequence", m.sequence, false) + line("expires_at", m.expires_at, false) + line("url", m.url, false) +
           line("sha256", m.sha256, false) + line("size", m.size, true) + "}";
}

}  // namespace tw
