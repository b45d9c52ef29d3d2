#pragma once
// Unicode text helpers. Characters are Unicode scalar values; white space is
// the Unicode White_Space property.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// Number of scalar values in well-formed UTF-8 text.
std::size_t count_scalars(std::string_view text);

bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end. The text must be valid
// UTF-8; the result is a view into it.
std::string_view trim_unicode(std::string_view text);

}  // namespace tw
