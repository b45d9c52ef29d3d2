#pragma once
// ASCII case for protocol text (header names and values, tokens, UUID
// digits): only A-Z and a-z fold, whatever the locale; every other byte,
// UTF-8 included, compares as it is.

#include <string>
#include <string_view>

namespace tw {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text);

// Equal when ASCII letters are folded.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether `text` holds `needle` with ASCII letters folded.
bool ascii_icontains(std::string_view text, std::string_view needle);

}  // namespace tw
