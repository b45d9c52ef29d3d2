#pragma once
// Which texts may be used as a reaction to a message.

#include <cstddef>
#include <string_view>

namespace tw {

// The longest reaction, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxReactionChars = 80;

// True for a reference to a custom emoji ("<:name:uuid>", the name 2 to 32
// of a-z, 0-9 and "_", the id a lower-case hyphenated UUID), or for exactly
// one extended grapheme cluster that holds an emoji: a pictographic
// character, a regional indicator (a flag is a pair of them) or a keycap
// sequence. Skin tones, joiners, variation selectors and tags may come with
// it in the same cluster. Whether the community has that custom emoji is
// not looked up.
bool is_valid_reaction(std::string_view text);

}  // namespace tw
