/*
 * Pins the accepted spellings and the exact error texts of the UUID functions. check_uuid_text
 * takes the 36-character hyphenated form, while parse_uuid_text also takes bare hex, braces and a
 * urn:uuid: prefix. Generated ids are fed back through the checker and the normalizer.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace {

// The third group opens with 4, 1 or f in these rows: the version digit is not restricted.
TEST(CheckUuidText, AcceptsHyphenatedFormOfAnyCaseAndVersion) {
    const char* good[] = {
        "00000000-0000-4000-8000-000000000000",
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8FAD5b-d9cb-169f-a165-70867728950e",
        "ffffffff-ffff-ffff-ffff-ffffffffffff",
    };
    for (const char* text : good) EXPECT_TRUE(check_uuid_text(text).has_value()) << text;
}

TEST(CheckUuidText, Messages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Rows with two faults fix the order of checks: characters, then group count, then group
    // lengths. The row with the accented letter also has a last group of 10, yet the character is
    // reported. Characters count from 1, groups from 0.
    const Case cases[] = {
        {"01g3fad5-d9cb-469f-a165-70867728950e", "invalid character: found `g` at 3"},
        {"0f8fad5b-d9cb-469f-a165-70867728950 ", "invalid character: found ` ` at 36"},
        {"{f8fad5b-d9cb-469f-a165-70867728950e", "invalid character: found `{` at 1"},
        // Positions count characters, not bytes.
        {"0\xc3\xa9" "8fad5b-d9cb-469f-a165-7086772895", "invalid character: found `\xc3\xa9` at 2"},
        {"0f8fad5b-d9cb-469f-a16570867728950e", "invalid group count: expected 5, found 4"},
        {"0f8fad5b-d9cb-469f-a165-7086-7728950e", "invalid group count: expected 5, found 6"},
        {"0f8fad5bd9cb469fa16570867728950e", "invalid group count: expected 5, found 1"},
        {"0f8fad5bd9cb469fa16570867728950e0000", "invalid group count: expected 5, found 1"},
        {"0f8fad5b-d9cb4-69f-a165-70867728950e", "invalid group length in group 1: expected 4, found 5"},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", "invalid group length in group 0: expected 8, found 9"},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", "invalid group length in group 4: expected 12, found 13"},
        {"0f8fad5b-d9cb-469f-a165-", "invalid group length in group 4: expected 12, found 0"},
        {"", "invalid length: expected 36 characters, found 0"},
        {"0f8fad5b", "invalid length: expected 36 characters, found 8"},
    };
    for (const auto& c : cases) {
        auto r = check_uuid_text(c.text);
        // Stops on an unexpected success, before error() is read from a result that has none.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(NewUuidV4, IsRandomVersion4InLowercase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = new_uuid_v4();
        // Has to hold before the fixed indexes below are read.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(check_uuid_text(id).has_value()) << id;
        // Index 14 is 8+1+4+1, the first digit of the third group, which holds the version.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 opens the fourth group, where the variant bits 10xx leave 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(normalize_uuid(id), id);
        seen.insert(id);
    }
    // The set drops repeats, so 100 entries mean no id came twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(NormalizeUuid, Lowercases) {
    EXPECT_EQ(normalize_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(ParseUuidText, TheFourFormsAndTheFourFaults) {
    // Positions count the wrapper: g is the 36th character of the braced UUID but the 37th of the
    // text. The last row is one digit short of the urn form, and its prefix is then reported as a
    // bad character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"6f1c2d3e4a5b4c6d8e7f0123456789ab", "ok"},
        {"6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", "ok"},
        {"{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab}", "ok"},
        {"urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "ok"},
        {"abc", "invalid length: found 3"},
        {"", "invalid length: found 0"},
        {"6f1c2d3e4a5b4c6d8e7f0123456789ax", "invalid character: found `x` at 32"},
        {"6f1c2d3e-4a5b-4c6d-8e7f0123456789ab", "invalid group count: expected 5, found 4"},
        {"6f1c2d3e-4a5b4-c6d-8e7f-0123456789ab", "invalid group length in group 1: expected 4, found 5"},
        {"{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ag}", "invalid character: found `g` at 37"},
        {"urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789a", "invalid character: found `u` at 1"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_uuid_text(text);
        EXPECT_EQ(parsed ? "ok" : parsed.error().message, expected);
    }
}

}  // namespace
}  // namespace tw
