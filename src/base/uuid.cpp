/*
 * Makes random UUIDs and checks, recognises and rewrites their text forms. Two checkers return
 * worded errors: check_uuid_text takes the hyphenated form alone, while parse_uuid_text also takes
 * plain digits, braces and the URN prefix and hands the hyphenated core to parse_hyphenated.
 * is_uuid_text answers yes or no for the same four forms. normalize_uuid and canonical_uuid check
 * nothing themselves, so a text has to pass the matching checker before it reaches them.
 */
#include "base/uuid.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/crypto.hpp"

namespace tw {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The character at byte `pos` as UTF-8 text, so the message shows what the
// client sent even when it is not ASCII.
std::string char_at(std::string_view text, std::size_t pos) {
    // The lead byte gives the length: 0xC3 is at least 0xC0 but below 0xE0, so two bytes are
    // taken. A stray continuation byte such as 0x80 counts as one, and substr stops at the end of
    // the text when a sequence is cut short.
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return std::string(text.substr(pos, len));
}

// Position of a byte counted in characters, from 1.
std::size_t char_position(std::string_view text, std::size_t pos) {
    std::size_t chars = 0;
    // Continuation bytes (10xxxxxx) are not counted: with a two-byte character at bytes 1 and 2,
    // the byte at 3 is character 3.
    for (std::size_t i = 0; i <= pos && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
    return chars;
}

Error invalid_character(char c, std::size_t index) {
    std::string message = "invalid character: found `";
    message += c;
    message += "` at ";
    message += std::to_string(index + 1);
    return Error(std::move(message));
}

// The hyphenated form, `offset` being where it starts in the whole text.
Result<void> parse_hyphenated(std::string_view text, std::size_t offset) {
    static constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};
    // Adding `offset` turns a place in the cut-out part into one in the whole text: a bad first
    // digit behind the nine-byte URN prefix is index 9 and is reported at 10.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '-' && !is_hex(text[i])) return fail(invalid_character(text[i], offset + i));
    const auto groups = static_cast<std::size_t>(std::count(text.begin(), text.end(), '-')) + 1;
    if (groups != kGroupLengths.size())
        return fail("invalid group count: expected 5, found " + std::to_string(groups));
    std::size_t group = 0;
    std::size_t start = 0;
    // Running one step past the last byte closes the final group, which has no hyphen behind it.
    // The count check above keeps `group` within the five lengths.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '-') continue;
        if (i - start != kGroupLengths[group])
            return fail("invalid group length in group " + std::to_string(group) + ": expected " +
                        std::to_string(kGroupLengths[group]) + ", found " + std::to_string(i - start));
        ++group;
        start = i + 1;
    }
    return {};
}

}  // namespace

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    random_fill(b.data(), b.size());
    // Version and variant overwrite six of the random bits: the high half of byte 6 becomes 4 and
    // the top two bits of byte 8 become 10, so 0xFF would turn into 0x4F and 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuid_text(b);
}

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Groups of 4, 2, 2, 2 and 6 bytes make 8, 4, 4, 4 and 12 digits, so a new group opens at
        // these bytes.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
}

Result<void> check_uuid_text(std::string_view text) {
    static constexpr std::array<std::size_t, 5> expected_lengths{8, 4, 4, 4, 12};
    // Any character that is neither a hex digit nor a hyphen is reported first.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_hex(text[i]) && text[i] != '-')
            return fail("invalid character: found `" + char_at(text, i) + "` at " +
                        std::to_string(char_position(text, i)));
    }
    std::size_t groups = 1;
    for (char c : text)
        if (c == '-') ++groups;
    if (groups != 5) {
        // 32 digits without hyphens is a valid UUID form of its own, but not
        // the hyphenated one we store; 36 digits is the hyphenated length with
        // the hyphens missing. Both are told as a wrong group count.
        if (groups == 1 && text.size() != 32 && text.size() != 36)
            return fail("invalid length: expected 36 characters, found " + std::to_string(text.size()));
        return fail("invalid group count: expected 5, found " + std::to_string(groups));
    }
    // Five groups are certain here, but not their lengths: `1-2-3-4-5` gets this far and fails in
    // group 0, with 8 expected and 1 found.
    std::size_t group = 0, len = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '-') {
            if (len != expected_lengths[group])
                return fail("invalid group length in group " + std::to_string(group) + ": expected " +
                            std::to_string(expected_lengths[group]) + ", found " + std::to_string(len));
            ++group;
            len = 0;
        } else {
            ++len;
        }
    }
    return {};
}

std::string normalize_uuid(std::string_view text) { return ascii_lowercase(text); }

std::string canonical_uuid(std::string_view text) {
    std::string digits;
    digits.reserve(36);
    // Prefix, braces and hyphens go first, so the four accepted forms come down to the same 32
    // digits.
    for (const char c : text.starts_with("urn:uuid:") ? text.substr(9) : text)
        if (c != '-' && c != '{' && c != '}') digits += c;
    std::string canonical = ascii_lowercase(digits);
    // The places count the hyphens already put in: the second goes to 13, which is 8 + 1 + 4.
    // `insert` throws std::out_of_range for a place past the end, so the digits must be complete.
    for (const std::size_t at : {8, 13, 18, 23}) canonical.insert(at, 1, '-');
    return canonical;
}

bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

bool is_uuid_text(std::string_view text, UrnPrefix urn_prefix) {
    constexpr std::string_view urn = "urn:uuid:";
    // The length alone picks the form: 36 hyphenated, 38 with two braces, 45 with the nine-byte
    // prefix. The cases can then cut at fixed places.
    switch (text.size()) {
        case 32: return std::all_of(text.begin(), text.end(), is_hex);
        case 36: return is_hyphenated_uuid(text);
        case 38: return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
        case 45: {
            const std::string_view prefix = text.substr(0, urn.size());
            const bool prefixed = urn_prefix == UrnPrefix::any_case ? ascii_iequals(prefix, urn) : prefix == urn;
            return prefixed && is_hyphenated_uuid(text.substr(urn.size()));
        }
        default: return false;
    }
}

Result<void> parse_uuid_text(std::string_view text) {
    static constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == 45 && text.starts_with(kUrn)) return parse_hyphenated(text.substr(kUrn.size()), kUrn.size());
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36), 1);
    // One hyphen is enough to have the text judged as hyphenated. Braces around a text of another
    // length are not taken off, so the `{` is reported as an invalid character at 1.
    if (text.find('-') != std::string_view::npos) return parse_hyphenated(text, 0);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!is_hex(text[i])) return fail(invalid_character(text[i], i));
    // Checked after the characters, so `xyz` is told about its `x` and `abc` about its length, 3.
    if (text.size() != 32) return fail("invalid length: found " + std::to_string(text.size()));
    return {};
}

}  // namespace tw
