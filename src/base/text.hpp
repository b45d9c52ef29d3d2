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

// The scalar values of `bytes` read as UTF-8 the way the Encoding Standard
// reads them: each maximal ill-formed subsequence becomes one U+FFFD, so
// outside bytes read here as a browser reads them.
std::u32string decode_utf8_lossy(std::string_view bytes);

// `bytes` as well-formed UTF-8, ill-formed parts replaced as above.
std::string to_well_formed_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t scalar);

// `text` must be a string of scalar values.
std::string to_utf8(std::u32string_view text);

// Number of scalar values in well-formed UTF-8 text.
std::size_t count_scalars(std::string_view text);

bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end. The text must be valid
// UTF-8; the result is a view into it.
std::string_view trim_unicode(std::string_view text);

// `message` with every occurrence of `secret` replaced, so that error texts
// that echo a URL never carry its credentials or keys.
std::string redact(std::string message, std::string_view secret);

}  // namespace tw
