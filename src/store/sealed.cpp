/*
 * Turns JSON values into authenticated ciphertext and back, and wraps them in small envelope
 * objects whose "row" names the kind of row they belong to. Writing goes from envelope to compact
 * text to sealed bytes; reading opens the bytes, parses the text and then checks the envelope. The
 * envelope lies inside the ciphertext, so the row kind is authenticated along with the value. The
 * functions share constants but no mutable state.
 */
#include "store/sealed.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tw {

namespace {

constexpr std::string_view kMagic = "TW01";
// Authenticated with every payload and never stored: a payload of another
// format or application cannot pass for one of ours.
constexpr std::string_view kStoreLabel = "tessellwind-community-store-v1";
// The label goes into every tag, so changing even one character makes all existing payloads fail
// to open; this check notices only a change of length.
static_assert(kStoreLabel.size() == 30);
// 4 + 12 + 16 = 32. The offsets in open_sealed_payload rest on this sum.
static_assert(kMagic.size() + kAesGcmNonceLen + kAesGcmTagLen == kSealedHeaderLen);

// GCM's limit on one message under one nonce.
constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;

Json take_value(Json& envelope) {
    auto it = envelope.find("value");
    return it == envelope.end() ? Json() : std::move(*it);
}

}  // namespace

Result<Bytes> seal_payload(const Json& value, std::span<const std::uint8_t> key) {
    // Checked here as well as in seal_text, so a bad key fails before the value is serialised.
    if (key.size() != kStorageKeyLen) return fail("Storage key must be 32 bytes");
    return seal_text(json_compact(value), key);
}

Result<Bytes> seal_text(std::string_view plaintext, std::span<const std::uint8_t> key) {
    if (key.size() != kStorageKeyLen) return fail("Storage key must be 32 bytes");
    // Must be fresh for each message: repeating a nonce under one key breaks GCM's secrecy and its
    // authentication.
    std::uint8_t nonce[kAesGcmNonceLen];
    random_fill(nonce, sizeof nonce);
    if (plaintext.size() > kMaxPlaintext) return fail("Store encryption failed");
    auto sealed = aes256gcm_seal(key.data(), nonce, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                 plaintext.size(), kStoreLabel);
    if (!sealed) return fail("Store encryption failed");
    Bytes payload;
    payload.reserve(kSealedHeaderLen + sealed->ciphertext.size());
    // This order is what open_sealed_payload reads back by offset.
    payload.insert(payload.end(), kMagic.begin(), kMagic.end());
    payload.insert(payload.end(), nonce, nonce + sizeof nonce);
    payload.insert(payload.end(), sealed->tag.begin(), sealed->tag.end());
    payload.insert(payload.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    return payload;
}

Result<Json> open_sealed_payload(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> key) {
    // The shape is judged before the key, so a damaged file reads as such
    // whatever key is offered.
    if (payload.size() < kSealedHeaderLen || !std::equal(kMagic.begin(), kMagic.end(), payload.begin()))
        return fail("Invalid encrypted store");
    if (key.size() != kStorageKeyLen) return fail("Storage key must be 32 bytes");
    // The nonce starts at byte 4, the tag at 16 and the ciphertext at 32. The size check above
    // keeps all three inside the payload; one of exactly 32 bytes has an empty ciphertext.
    const std::uint8_t* nonce = payload.data() + kMagic.size();
    const std::uint8_t* tag = nonce + kAesGcmNonceLen;
    const auto ciphertext = payload.subspan(kSealedHeaderLen);
    if (ciphertext.size() > kMaxPlaintext) return fail("Store authentication failed");
    auto plain = aes256gcm_open(key.data(), nonce, ciphertext.data(), ciphertext.size(), tag, kStoreLabel);
    // A wrong key and altered bytes give the same error, as GCM cannot tell them apart.
    if (!plain) return fail("Store authentication failed");
    try {
        return Json::parse(plain->begin(), plain->end());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Json state_envelope(Json state_part) {
    return Json{{"format", 2}, {"row", "state"}, {"value", std::move(state_part)}};
}

std::string state_envelope_text(const Json& state_part, const StateLists& lists, const StateListTexts& texts) {
    // The keys in the order the JSON writer puts them: "format", "row", "value".
    std::string text = R"({"format":2,"row":"state","value":)";
    state_compact_append(state_part, lists, texts, text);
    text.push_back('}');
    return text;
}

Json event_envelope(Json event) { return Json{{"row", "event"}, {"value", std::move(event)}}; }

Json audit_envelope(Json entry) { return Json{{"row", "audit"}, {"value", std::move(entry)}}; }

Result<Json> accept_state_envelope(Json envelope) {
    const Json& format = field(envelope, "format");
    // The type is tested first, so `get` never runs on text or a missing format, and 2.0 is
    // refused.
    const bool format_ok = format.is_number_integer() && format.get<std::int64_t>() == 2;
    if (!format_ok || !is_text(field(envelope, "row"), "state")) return fail("Invalid state row");
    return take_value(envelope);
}

Result<Json> accept_audit_envelope(Json envelope) {
    // Audit envelopes carry no "format", so only the row kind is checked.
    if (!is_text(field(envelope, "row"), "audit")) return fail("Invalid audit row");
    return take_value(envelope);
}

bool is_event_envelope(const Json& envelope) { return is_text(field(envelope, "row"), "event"); }

}  // namespace tw
