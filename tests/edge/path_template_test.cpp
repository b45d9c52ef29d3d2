/*
 * Checks route templates at two levels: which template texts are well formed, settled while
 * compiling, and what a compiled template matches and captures, settled while running. The
 * matching tests hand tables of paths to one helper, which runs the match, collects the filled
 * captures by name and compares them with the expected set. A capture is read by passing the path
 * in again along with its name. The last tests cover path numbers, first through the reader itself
 * and then through captures, and hold both to the same error texts.
 */
#include "edge/path_template.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using tw::path_template_detail::is_valid_template;

// A malformed template does not build; these are the ones it refuses.
static_assert(is_valid_template("/"));
// Typed and untyped captures may be mixed, with literal segments between and after them.
static_assert(is_valid_template("/files/{upload:uuid}/{chunk:u32}/batch/{count}"));
// A capture may carry a literal suffix, and a list of words split by bars is a grammar of its own.
static_assert(is_valid_template("/branding/{kind:icon|banner}/{hash:hex64}.webp"));
static_assert(is_valid_template("/files/{path...}"));
static_assert(!is_valid_template(""));
static_assert(!is_valid_template("files"));
// Only the root may end in a slash; elsewhere a trailing slash would leave an empty last segment.
static_assert(!is_valid_template("/files/"));
static_assert(!is_valid_template("//files"));
static_assert(!is_valid_template("/files/{upload"));
static_assert(!is_valid_template("/files/{}"));
static_assert(!is_valid_template("/files/{Upload}"));
// Captures are looked up by name, so two with one name could not be told apart.
static_assert(!is_valid_template("/files/{a}/{a}"));
// What follows the colon is a known grammar or a list of words, not a regular expression.
static_assert(!is_valid_template("/files/{a:[0-9]+}"));
// An empty alternative is refused wherever it stands, in the middle here and at the front in the
// next line.
static_assert(!is_valid_template("/files/{a:x||y}"));
static_assert(!is_valid_template("/files/{a:|x}"));
// A rest capture runs to the end of the path, so neither a segment nor a suffix could follow it.
static_assert(!is_valid_template("/files/{rest...}/more"));
static_assert(!is_valid_template("/files/{rest...}.webp"));
// Literal text may follow a capture inside a segment but not come before it.
static_assert(!is_valid_template("/files/x{a}"));
// Nothing marks where the first of two touching captures would end.
static_assert(!is_valid_template("/files/{a}{b}"));
static_assert(!is_valid_template("/files/a b"));

using Captures = std::map<std::string, std::string>;

// One row of a matching table. An empty map is not the same as none: it expects a match that
// captures nothing, as "/files" does against itself.
struct Case {
    std::string path;
    // None: no match.
    std::optional<Captures> captures;
};

// Runs each path through the template and compares the outcome. A wrong match result ends the
// whole table, because ASSERT returns from this helper; wrong captures are reported and the next
// row still runs.
void expect_matches(const tw::CompiledPathTemplate& compiled, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(compiled.text()) + " against \"" + c.path + "\"");
        // Fresh for each row, so no capture of an earlier path can show up in a later one.
        tw::PathCaptures captures;
        const bool matched = compiled.match(c.path, captures);
        ASSERT_EQ(matched, c.captures.has_value());
        if (!matched) continue;
        // The names come from the match, not from the expected row, so a capture too many fails
        // the comparison just as a missing one does.
        Captures got;
        for (std::size_t i = 0; i < captures.size(); ++i)
            got[std::string(captures.name(i))] = captures.get(c.path, captures.name(i));
        EXPECT_EQ(got, *c.captures);
    }
}

// Paths are compared as received: nothing decoded, folded or normalised, and
// hostile forms (empty, relative, dot segments, escapes, control bytes, very
// long) match only what their bytes spell.
TEST(PathTemplate, MatchesByteForByte) {
    const std::string huge(100'000, 'a');
    // An untyped capture takes an empty segment, so "/files//" matches with two empty values,
    // while "/files/a" lacks the second slash and does not. The row with a zero byte gives its
    // length, 12, because a plain literal would be cut at that byte.
    expect_matches(tw::CompiledPathTemplate("/files/{upload}/{chunk}"),
                   {
                       {"/files/a/b", Captures{{"upload", "a"}, {"chunk", "b"}}},
                       {"/files//", Captures{{"upload", ""}, {"chunk", ""}}},
                       {"/files/../..", Captures{{"upload", ".."}, {"chunk", ".."}}},
                       {"/files/%2F/%00", Captures{{"upload", "%2F"}, {"chunk", "%00"}}},
                       {std::string("/files/a\0b/c", 12), Captures{{"upload", std::string("a\0b", 3)}, {"chunk", "c"}}},
                       {"/files/" + huge + "/x", Captures{{"upload", huge}, {"chunk", "x"}}},
                       {"/files/a", std::nullopt},
                       {"/files/a/", Captures{{"upload", "a"}, {"chunk", ""}}},
                       {"/files/a/b/", std::nullopt},
                       {"/files/a/b/c", std::nullopt},
                       {"/FILES/a/b", std::nullopt},
                       {"/files", std::nullopt},
                       {"files/a/b", std::nullopt},
                       {"//files/a/b", std::nullopt},
                       {"", std::nullopt},
                       {"/", std::nullopt},
                       {"*", std::nullopt},
                   });
    // A template without captures must equal the whole path: one byte more, one byte less or a
    // trailing slash is no match.
    expect_matches(tw::CompiledPathTemplate("/files"), {
                                                           {"/files", Captures{}},
                                                           {"/files/", std::nullopt},
                                                           {"/filesx", std::nullopt},
                                                           {"/file", std::nullopt},
                                                           {"/", std::nullopt},
                                                       });
    expect_matches(tw::CompiledPathTemplate("/"), {
                                                      {"/", Captures{}},
                                                      {"//", std::nullopt},
                                                      {"", std::nullopt},
                                                  });
}

TEST(PathTemplate, TheRestOfAPathTakesEverythingAfterItsSlash) {
    // The slash before the rest is required but the rest may be empty: "/branding/" captures ""
    // and "/branding" does not match. Inner slashes, dot segments and doubled slashes stay in the
    // capture as they came.
    expect_matches(tw::CompiledPathTemplate("/branding/{path...}"),
                   {
                       {"/branding/", Captures{{"path", ""}}},
                       {"/branding/a/b/../c//", Captures{{"path", "a/b/../c//"}}},
                       {"/branding", std::nullopt},
                       {"/brandingx/a", std::nullopt},
                       {"/Branding/a", std::nullopt},
                   });
}

TEST(PathTemplate, GrammarsAndSuffixes) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The uuid grammar takes the hyphenated, braced, URN and bare 32-digit forms in either case,
    // and the capture keeps the form that was sent. The u32 grammar allows a leading plus and
    // leading zeros and stops at 4294967295. The refused ids are one digit short and one digit
    // long.
    expect_matches(tw::CompiledPathTemplate("/f/{upload:uuid}/{chunk:u32}"),
                   {
                       {"/f/" + id + "/0", Captures{{"upload", id}, {"chunk", "0"}}},
                       {"/f/{" + id + "}/+12", Captures{{"upload", "{" + id + "}"}, {"chunk", "+12"}}},
                       {"/f/URN:UUID:" + id + "/4294967295", Captures{{"upload", "URN:UUID:" + id}, {"chunk", "4294967295"}}},
                       {"/f/0F8FAD5BD9CB469FA16570867728950E/007", Captures{{"upload", "0F8FAD5BD9CB469FA16570867728950E"}, {"chunk", "007"}}},
                       {"/f/" + id + "/4294967296", std::nullopt},
                       {"/f/" + id + "/-1", std::nullopt},
                       {"/f/" + id + "/+", std::nullopt},
                       {"/f/" + id + "/", std::nullopt},
                       {"/f/" + id + "/1e3", std::nullopt},
                       {"/f/" + id.substr(1) + "/1", std::nullopt},
                       {"/f/" + id + "0/1", std::nullopt},
                       {"/f//1", std::nullopt},
                   });
    // All letters, so that the upper-case row below differs from this one in case alone.
    const std::string hash(64, 'f');
    // A word must fill its segment, so neither "icons" nor "ico" passes for "icon". The suffix is
    // checked but left out of the capture, and both it and the hash are case-sensitive: 64 capital
    // F digits are refused.
    expect_matches(tw::CompiledPathTemplate("/b/{kind:icon|banner}/{hash:hex64}.webp"),
                   {
                       {"/b/icon/" + hash + ".webp", Captures{{"kind", "icon"}, {"hash", hash}}},
                       {"/b/banner/" + hash + ".webp", Captures{{"kind", "banner"}, {"hash", hash}}},
                       {"/b/icons/" + hash + ".webp", std::nullopt},
                       {"/b/ico/" + hash + ".webp", std::nullopt},
                       {"/b/icon|banner/" + hash + ".webp", std::nullopt},
                       {"/b/icon/" + hash, std::nullopt},
                       {"/b/icon/" + hash + ".WEBP", std::nullopt},
                       {"/b/icon/" + std::string(64, 'F') + ".webp", std::nullopt},
                       {"/b/icon/" + hash + "f.webp", std::nullopt},
                       {"/b/icon/.webp", std::nullopt},
                       {"/b/icon/" + hash + ".webp/", std::nullopt},
                   });
    // The rows fix the length limits from both sides: two and 32 characters pass, one and 33 do
    // not. Lower-case letters, digits and the underscore are taken; capitals, hyphens and escapes
    // are not.
    expect_matches(tw::CompiledPathTemplate("/e/{name:name}"),
                   {
                       {"/e/ok", Captures{{"name", "ok"}}},
                       {"/e/a_9", Captures{{"name", "a_9"}}},
                       {"/e/" + std::string(32, 'z'), Captures{{"name", std::string(32, 'z')}}},
                       {"/e/" + std::string(33, 'z'), std::nullopt},
                       {"/e/a", std::nullopt},
                       {"/e/Ok", std::nullopt},
                       {"/e/o-k", std::nullopt},
                       {"/e/o%6B", std::nullopt},
                   });
}

// Captures are places in the path: they read the same from a copy of it.
TEST(PathTemplate, CapturesSurviveACopyOfThePath) {
    const tw::CompiledPathTemplate compiled("/s/{sound}");
    std::string path = "/s/short";
    tw::PathCaptures captures;
    ASSERT_TRUE(compiled.match(path, captures));
    const std::string copy = path;
    // Overwrites the matched string, so a capture that still pointed into it would read x's
    // instead of "short".
    path.assign(1000, 'x');
    EXPECT_EQ(captures.get(copy, "sound"), "short");
    EXPECT_TRUE(captures.has("sound"));
    // An unknown name reads as empty text, the same as a capture that matched nothing; has() is
    // what tells the two apart.
    EXPECT_FALSE(captures.has("other"));
    EXPECT_EQ(captures.get(copy, "other"), "");
}

// One number rule: the u32 grammar's, and with another ceiling the rule of a
// number a route leaves untyped. Its failures are the words clients see.
TEST(PathTemplate, PathNumbersReadByOneRule) {
    // The largest 64-bit value, 2^64 - 1. The table reads it as a number and refuses the value one
    // above it.
    constexpr std::uint64_t u64_max = 18'446'744'073'709'551'615ull;
    const std::string empty = "cannot parse integer from empty string";
    const std::string digit = "invalid digit found in string";
    const std::string large = "number too large to fit in target type";
    // The variant holds either the number expected or the text of the expected error, and the loop
    // below picks its checks by which one is there.
    struct Case {
        std::string text;
        std::uint64_t max;
        std::variant<std::uint64_t, std::string> read;
    };
    // The ceiling itself is accepted. The 23-digit row overflows even 64 bits and must still be
    // reported as too large, not wrap round to a small number. A lone plus counts as empty,
    // whereas a minus is a bad digit.
    const std::vector<Case> cases = {
        {"0", u64_max, 0ull},
        {"+7", u64_max, 7ull},
        {"007", u64_max, 7ull},
        {"18446744073709551615", u64_max, u64_max},
        {"18446744073709551616", u64_max, large},
        {"4294967295", 4'294'967'295ull, 4'294'967'295ull},
        {"+0004294967295", 4'294'967'295ull, 4'294'967'295ull},
        {"4294967296", 4'294'967'295ull, large},
        {"99999999999999999999999", 4'294'967'295ull, large},
        {"", u64_max, empty},
        {"+", u64_max, empty},
        {"-1", u64_max, digit},
        {" 1", u64_max, digit},
        {"1/../2", u64_max, digit},
        {"1e3", 4'294'967'295ull, digit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " up to " + std::to_string(c.max));
        const auto read = tw::read_path_number(c.text, c.max);
        if (const auto* value = std::get_if<std::uint64_t>(&c.read)) {
            // The message after the check is evaluated only when the check fails, so error() is
            // not called on a successful read.
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(*read, *value);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message, std::get<std::string>(c.read));
        }
    }
}

// A u32 capture is read as its number by the match; a row that leaves the
// capture untyped (and so takes what the typed row refused) has it read by
// the same rule, refused as the typed row refuses it.
TEST(PathTemplate, AU32CaptureIsItsNumber) {
    const tw::CompiledPathTemplate typed("/f/{chunk:u32}");
    const tw::CompiledPathTemplate untyped("/f/{chunk}");
    // Shared by the matches below, so each successful match has to replace what the one before it
    // left.
    tw::PathCaptures captures;
    ASSERT_TRUE(typed.match("/f/+0042", captures));
    EXPECT_EQ(captures.u32("/f/+0042", "chunk"), 42u);
    ASSERT_TRUE(typed.match("/f/4294967295", captures));
    EXPECT_EQ(captures.u32("/f/4294967295", "chunk"), 4'294'967'295u);
    struct Case {
        std::string path, error;
    };
    // The second value fits 64 bits but not 32, so the ceiling applied here has to be that of u32.
    for (const Case& c : std::vector<Case>{{"/f/4294967296", "number too large to fit in target type"},
                                           {"/f/18446744073709551615", "number too large to fit in target type"},
                                           {"/f/x", "invalid digit found in string"},
                                           {"/f/", "cannot parse integer from empty string"}}) {
        SCOPED_TRACE(c.path);
        // The typed template refuses first, then the untyped one matches the same path and fills
        // the captures that u32() reads.
        ASSERT_FALSE(typed.match(c.path, captures));
        ASSERT_TRUE(untyped.match(c.path, captures));
        const auto read = captures.u32(c.path, "chunk");
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, c.error);
    }
    ASSERT_TRUE(untyped.match("/f/17", captures));
    EXPECT_EQ(captures.u32("/f/17", "chunk"), 17u);
    // A name that was not captured is read as empty text and so gives the empty-string error.
    EXPECT_EQ(captures.u32("/f/17", "other").error().message, "cannot parse integer from empty string");
}

}  // namespace
