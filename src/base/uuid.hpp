#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// A fresh random version-4 UUID in lowercase hyphenated form.
std::string new_uuid_v4();

// The 36-character lowercase hyphenated text of 16 bytes.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

// Checks the hyphenated form: 8-4-4-4-12 hexadecimal digits of either case,
// any version. The error texts are the ones clients see; characters are
// counted from 1 and groups from 0, as UUID parsers word it:
//   "invalid character: found `g` at 3"
//   "invalid group count: expected 5, found 4"
//   "invalid group length in group 1: expected 4, found 5"
//   "invalid length: expected 36 characters, found N"   (not 32 or 36 long)
Result<void> check_uuid_text(std::string_view text);

// Lowercase hyphenated form of a text that passes check_uuid_text.
std::string normalize_uuid(std::string_view text);

// Lowercase hyphenated form of a text that parse_uuid_text accepts, whichever
// of its forms it has.
std::string canonical_uuid(std::string_view text);

// The hyphenated form, 8-4-4-4-12 hexadecimal digits of either case.
bool is_hyphenated_uuid(std::string_view text);

// How the "urn:uuid:" prefix of the URN form may be written.
enum class UrnPrefix { lower_case, any_case };

// Whether `text` has one of the four standard UUID text forms: 32
// hexadecimal digits, the hyphenated form, the hyphenated form in braces, or
// the hyphenated form behind "urn:uuid:". Digits of either case, any
// version.
bool is_uuid_text(std::string_view text, UrnPrefix urn_prefix);

// Accepts the four usual UUID text forms: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, and that form behind
// "urn:uuid:"; digits of either case. Failures say what is wrong:
//   "invalid character: found `x` at 3"   (characters counted from 1)
//   "invalid group count: expected 5, found 4"
//   "invalid group length in group 1: expected 4, found 5"   (groups from 0)
//   "invalid length: found 3"
Result<void> parse_uuid_text(std::string_view text);

}  // namespace tw
