#pragma once
// Strict encoders and decoders. OpenSSL's Base64 decoder accepts white space
// and stray padding, so these are our own.

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"

namespace tw {

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(const std::uint8_t* data, std::size_t len);
std::string base64_encode(std::string_view data);
// Refuses white space, a wrong length, misplaced or missing padding and
// non-zero unused bits.
std::optional<Bytes> base64_decode(std::string_view text);
// The same decoder, failing with a description of the fault for callers that
// pass it on to a client or a command's report.
Result<Bytes> base64_decode_checked(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(const std::uint8_t* data, std::size_t len);
std::string base64url_encode(std::string_view data);
// Refuses padding, white space, a length of 1 mod 4 and non-zero unused bits.
std::optional<Bytes> base64url_decode(std::string_view text);

// Lowercase hexadecimal.
std::string hex_encode(const std::uint8_t* data, std::size_t len);
template <class Container>
std::string hex_encode(const Container& c) {
    return hex_encode(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}
// Accepts either case; refuses odd lengths and non-hex characters.
std::optional<Bytes> hex_decode(std::string_view text);
// The same decoder with its fault described: "Odd number of digits", or
// "Invalid character 'g' at position 3" (positions in bytes from 0).
Result<Bytes> hex_decode_checked(std::string_view text);

}  // namespace tw
