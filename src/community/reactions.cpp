#include "community/reactions.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/text.hpp"

namespace tw {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_emoji_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// "<:" name ":" uuid ">", filling the whole text.
bool is_custom_emoji_reference(std::string_view text) {
    if (!text.starts_with("<:") || !text.ends_with('>')) return false;
    text = text.substr(2, text.size() - 3);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2 || colon > 32) return false;
    if (!std::all_of(text.begin(), text.begin() + colon, is_emoji_name_char)) return false;
    const std::string_view id = text.substr(colon + 1);
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? id[i] != '-' : !is_lower_hex(id[i])) return false;
    }
    return true;
}

// One character-break iterator per thread: building one loads the rules.
icu::BreakIterator* grapheme_breaks() {
    thread_local const std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    return breaks.get();
}

// Whether the non-empty text is one extended grapheme cluster. ICU 72 does
// not know the Indic conjunct rule; that rule only joins Indic consonants,
// which never share a cluster with an emoji, so no answer here changes.
bool is_one_grapheme(std::string_view text) {
    icu::BreakIterator* breaks = grapheme_breaks();
    if (breaks == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    breaks->setText(utext, status);
    bool one = false;
    if (U_SUCCESS(status)) {
        breaks->first();
        one = breaks->next() == static_cast<int32_t>(text.size()) && breaks->next() == icu::BreakIterator::DONE;
    }
    utext_close(utext);
    return one;
}

bool is_keycap_base(UChar32 c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

// A pictographic character, a regional indicator, or a keycap sequence (a
// digit, "#" or "*", an optional VS16, then the enclosing keycap) anywhere
// in the text.
bool holds_emoji(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t at = 0;
    while (at < length) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) continue;
        if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR))
            return true;
        if (!is_keycap_base(c)) continue;
        int32_t next = at;
        UChar32 following = U_SENTINEL;
        if (next < length) U8_NEXT(bytes, next, length, following);
        if (following == 0xFE0F && next < length) U8_NEXT(bytes, next, length, following);
        if (following == 0x20E3) return true;
    }
    return false;
}

}  // namespace

bool is_valid_reaction(std::string_view text) {
    // The cheap bound first: a long text costs one counting pass, no more.
    if (text.size() > kMaxReactionChars && count_scalars(text) > kMaxReactionChars) return false;
    if (is_custom_emoji_reference(text)) return true;
    if (text.empty() || !is_one_grapheme(text)) return false;
    return holds_emoji(text);
}

}  // namespace tw
