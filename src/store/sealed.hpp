#pragma once
// Sealed payloads: the compact JSON text of one value, encrypted and
// authenticated with AES-256-GCM under the community's 32-byte storage key.
// Layout: "TW01", a 12-byte nonce, the 16-byte tag, then the ciphertext.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/state_texts.hpp"

namespace tw {

inline constexpr std::size_t kStorageKeyLen = 32;
inline constexpr std::size_t kSealedHeaderLen = 32;

// Seals `value` under `key` with a fresh random nonce.
Result<Bytes> seal_payload(const Json& value, std::span<const std::uint8_t> key);
// The same for a value already in its compact text.
Result<Bytes> seal_text(std::string_view plaintext, std::span<const std::uint8_t> key);

// Opens a payload made by seal_payload and parses its JSON text.
Result<Json> open_sealed_payload(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> key);

// The three forms of the value sealed into a row of the SQLite store.
Json state_envelope(Json state_part);
Json event_envelope(Json event);
Json audit_envelope(Json entry);
// The compact text of state_envelope(state_part), written around the state
// in place: the state is the community's largest value, and a copy of it
// per write would cost as much as the write. The long lists held beside the
// state are written among its keys, their texts taken from `texts` where it
// has them.
std::string state_envelope_text(const Json& state_part, const StateLists& lists = {},
                                const StateListTexts& texts = {});

// The accepted envelope's "value" (null when absent), or "Invalid state
// row" / "Invalid audit row". Event rows are checked against their columns
// by the loader.
Result<Json> accept_state_envelope(Json envelope);
Result<Json> accept_audit_envelope(Json envelope);
// Only "row" is checked; the value still has to agree with the row's columns.
bool is_event_envelope(const Json& envelope);

}  // namespace tw
