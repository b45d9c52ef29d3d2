/*
 * Checks which texts is_valid_reaction accepts: one emoji, or a custom emoji reference made of a
 * name and a UUID. A table covers the accepted forms with near misses beside them, and a second
 * test pins the length limit and shows that it counts characters, not bytes.
 */
#include "community/reactions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

struct ReactionCase {
    // Printed when the case fails, since the emoji texts are hard to tell apart in test output.
    const char* name;
    std::string text;
    bool valid;
};

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The ids written out in the table differ from this one in a single respect each: the version
// digit, the letter case or the missing hyphens.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(Reactions, EmojiGraphemesAndCustomReferences) {
    // Two regional indicators make one flag, four make two flags and are refused, yet a single one
    // passes. Digits and the number sign need the keycap mark U+20E3, and a variation selector
    // alone doesn't turn them into emoji. Names of custom emoji pass at 2 and 32 letters and fail
    // at 1 and 33.
    const std::vector<ReactionCase> cases = {
        {"empty", "", false},
        {"thumbs up", "\U0001F44D", true},
        {"thumbs up with skin tone", "\U0001F44D\U0001F3FD", true},
        {"two thumbs up", "\U0001F44D\U0001F44D", false},
        {"skin tone alone", "\U0001F3FD", false},
        {"flag", "\U0001F1E9\U0001F1EA", true},
        {"one regional indicator", "\U0001F1E9", true},
        {"two flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", false},
        {"keycap one with VS16", "1\uFE0F\u20E3", true},
        {"keycap number sign", "#\u20E3", true},
        {"keycap asterisk", "*\uFE0F\u20E3", true},
        {"lone digit", "1", false},
        {"lone number sign", "#", false},
        {"digit with VS16 only", "1\uFE0F", false},
        {"copyright sign", "\u00A9", true},
        {"heart with VS16", "\u2764\uFE0F", true},
        {"family by joiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", true},
        {"rainbow flag", "\U0001F3F3\uFE0F\u200D\U0001F308", true},
        {"tag sequence flag", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", true},
        {"emoji then text", "\U0001F44Da", false},
        {"letter", "a", false},
        {"two letters", "ab", false},
        {"accented letter", "e\u0301", false},
        // Indic conjunct: one cluster under the newest rules, never an emoji.
        {"Devanagari conjunct", "\u0915\u094D\u0937", false},
        {"custom emoji", "<:party_cat:" + kUuid + ">", true},
        {"custom emoji, any version digit", "<:ab:0f8fad5b-d9cb-169f-a165-70867728950e>", true},
        {"custom emoji, upper-case hex", "<:party_cat:0F8FAD5B-D9CB-469F-A165-70867728950E>", false},
        {"custom emoji, one-letter name", "<:a:" + kUuid + ">", false},
        {"custom emoji, 32-letter name", "<:" + std::string(32, 'a') + ":" + kUuid + ">", true},
        {"custom emoji, 33-letter name", "<:" + std::string(33, 'a') + ":" + kUuid + ">", false},
        {"custom emoji, hyphen in name", "<:party-cat:" + kUuid + ">", false},
        {"custom emoji, upper-case name", "<:Party:" + kUuid + ">", false},
        {"custom emoji, text before", " <:party_cat:" + kUuid + ">", false},
        {"custom emoji, text after", "<:party_cat:" + kUuid + ">\n", false},
        {"custom emoji, no hyphens", "<:party_cat:0f8fad5bd9cb469fa16570867728950e>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_reaction(c.text), c.valid) << c.name;
}

TEST(Reactions, EightyCharacterBound) {
    // One cluster of 80 characters (a pictograph and 79 variation selectors)
    // passes the bound; 81 do not, whatever else holds.
    const std::string eighty = "\U0001F44D" + repeat("\uFE0F", 79);
    // The text has 1 + 79 = 80 characters but 4 + 79 * 3 = 241 bytes in UTF-8, so a limit on bytes
    // would refuse it.
    EXPECT_TRUE(is_valid_reaction(eighty));
    // One more selector still joins the same cluster, so only the length can cause this refusal.
    EXPECT_FALSE(is_valid_reaction(eighty + "\uFE0F"));
    // Long in bytes is not long in characters.
    EXPECT_GT(eighty.size(), 80u);
}

}  // namespace
}  // namespace tw
