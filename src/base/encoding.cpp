/*
 * Converts bytes to Base64, URL-safe Base64 or hexadecimal text and back, keeping no state between
 * calls. One encoder and one decoder serve both Base64 alphabets; the public functions choose the
 * alphabet or table and whether padding is used. The decoders report a described fault in a
 * Result, and the variants returning an optional run the same code and drop the description. The
 * decoding tables are computed at compile time from the encoding alphabets, so both directions
 * agree.
 */
#include "base/encoding.hpp"

#include <array>
#include <cstdint>

namespace tw {

namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet of at least 64 characters: the entry for a character is its 6-bit value, and
// -1 marks characters outside the alphabet. 'B' (byte 66) maps to 1.
constexpr DecodeTable make_table(const char* alphabet) {
    DecodeTable t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

// The character starting at byte `pos`, whole when it is a multi-byte UTF-8
// sequence, so a message shows what was sent.
std::string char_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte alone decides the length: 0xC3 gives 2, 0xE2 gives 3, and a stray continuation
    // byte such as 0x80 counts as 1. A sequence cut off by the end of the text is returned short,
    // because substr clips.
    const std::size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::string(text.substr(pos, len));
}

// Reads three bytes as one 24-bit number and writes its four 6-bit groups, highest first: "Man" is
// 4D 61 6E, which splits into 19, 22, 5, 46 and gives "TWFu".
std::string base64_encode_with(const std::uint8_t* data, std::size_t len, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded output may need fewer.
    out.reserve((len + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 0x3F]);
        out.push_back(alphabet[(v >> 6) & 0x3F]);
        out.push_back(alphabet[v & 0x3F]);
    }
    const std::size_t rest = len - i;
    if (rest == 1) {
        // One leftover byte fills two characters, the second ending in four zero bits: "M" gives
        // 19 and 16, so "TQ==".
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 0x3F]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        // Two leftover bytes fill three characters, the last ending in two zero bits: "Ma" gives
        // "TWE=".
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 0x3F]);
        out.push_back(alphabet[(v >> 6) & 0x3F]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Only the canonical encoding of some byte string is accepted, so that one
// byte string has exactly one text form.
Result<Bytes> base64_decode_with(std::string_view text, const DecodeTable& table, bool padded) {
    const std::size_t n = text.size();
    // Padded text comes in whole groups of four. Unpadded text may end in a group of two or three,
    // but one leftover character holds 6 bits, too few for a byte. Empty text passes and decodes
    // to no bytes.
    if (padded ? n % 4 != 0 : n % 4 == 1)
        return fail("Invalid Base64 length: " + std::to_string(n) + " characters");
    std::size_t data_len = n;
    // Strips at most two padding characters. The length check guarantees four or more characters
    // here, so n - 2 stays in range. A third "=" is left among the data and refused in the loop.
    if (padded && n > 0 && text[n - 1] == '=') {
        --data_len;
        if (text[n - 2] == '=') --data_len;
    }
    Bytes out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    // Counts the bits in `acc` not yet written out. The length rules leave 0, 2 or 4 of them after
    // the loop, and these must be zero: "TQ==" decodes to "M", while "TR==" leaves 0001 and is
    // refused.
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int v = table[c];
        if (v < 0) {
            // Neither table contains "=", so a misplaced one ends up here: "TQ=a" is a padding
            // fault in padded text, whereas unpadded text reports "=" as an ordinary invalid
            // character.
            if (padded && c == '=') return fail("Invalid Base64 padding");
            return fail("Invalid Base64 character '" + char_at(text, i) + "' at position " + std::to_string(i));
        }
        // At most 6 bits are pending before a character and 12 after it, so 16 bits are enough;
        // the mask discards bits that were already written.
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // The last character may carry bits beyond the final byte; a canonical
    // encoder leaves them zero.
    if ((acc & ((1u << bits) - 1)) != 0)
        return fail("Invalid last Base64 character '" + char_at(text, data_len - 1) + "' at position " +
                    std::to_string(data_len - 1));
    return out;
}

// Gives -1 for anything but a hexadecimal digit, which callers must rule out before shifting the
// result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <class T>
std::optional<T> value_or_nullopt(Result<T>&& r) {
    // The error is discarded here; on success the value is moved out, not copied.
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The pointer refers to the view's own memory and is valid only as long as that memory is.
const std::uint8_t* as_bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t len) {
    return base64_encode_with(data, len, kStandardAlphabet, true);
}

std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data), data.size()); }

Result<Bytes> base64_decode_checked(std::string_view text) { return base64_decode_with(text, kStandardTable, true); }

std::optional<Bytes> base64_decode(std::string_view text) { return value_or_nullopt(base64_decode_checked(text)); }

std::string base64url_encode(const std::uint8_t* data, std::size_t len) {
    return base64_encode_with(data, len, kUrlAlphabet, false);
}

std::string base64url_encode(std::string_view data) { return base64url_encode(as_bytes(data), data.size()); }

std::optional<Bytes> base64url_decode(std::string_view text) {
    return value_or_nullopt(base64_decode_with(text, kUrlTable, false));
}

std::string hex_encode(const std::uint8_t* data, std::size_t len) {
    std::string out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 0x0F]);
    }
    return out;
}

Result<Bytes> hex_decode_checked(std::string_view text) {
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    // The whole text is checked before anything is decoded, so the first bad character is the one
    // reported and the loop below can combine digits unchecked.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (hex_value(text[i]) < 0)
            return fail("Invalid character '" + char_at(text, i) + "' at position " + std::to_string(i));
    // Two digits make a byte, the high one first: "1f" becomes 1 * 16 + 15 = 31.
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>((hex_value(text[2 * i]) << 4) | hex_value(text[2 * i + 1]));
    return out;
}

std::optional<Bytes> hex_decode(std::string_view text) { return value_or_nullopt(hex_decode_checked(text)); }

}  // namespace tw
