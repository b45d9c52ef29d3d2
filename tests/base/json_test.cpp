#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <vector>
#include <string>

namespace tw {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, DepthCap) {
    EXPECT_TRUE(parse_json(nested_arrays(64)).has_value());
    auto too_deep = parse_json(nested_arrays(65));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message, "JSON nesting too deep");

    // Objects and arrays count alike.
    EXPECT_TRUE(parse_json(R"({"a":[{"b":[]}]})", {.max_depth = 4}).has_value());
    EXPECT_FALSE(parse_json(R"({"a":[{"b":[{}]}]})", {.max_depth = 4}).has_value());
    // Scalars do not nest.
    EXPECT_TRUE(parse_json("1", {.max_depth = 0}).has_value());
    EXPECT_FALSE(parse_json("[]", {.max_depth = 0}).has_value());
}

TEST(ParseJson, HostileInputFailsWithoutThrowing) {
    // Unbalanced nesting far past the cap, and an unterminated one.
    EXPECT_FALSE(parse_json(nested_arrays(200000), {.max_bytes = 1 << 20}).has_value());
    EXPECT_FALSE(parse_json(std::string(100000, '[')).has_value());
    const char* bad[] = {"", "{", "[1,]", "{\"a\":1,}", "1 2", "nul", "\"\xff\"", "/* c */ 1", "{\"a\" 1}", "01"};
    for (const char* text : bad) {
        auto r = parse_json(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_FALSE(r.error().message.empty()) << text;
    }
}

TEST(ParseJson, SizeCap) {
    const std::string text = R"({"a":"xxxxxxxx"})";
    EXPECT_TRUE(parse_json(text, {.max_bytes = text.size()}).has_value());
    auto r = parse_json(text, {.max_bytes = text.size() - 1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "JSON text too large");
}

TEST(ParseJson, KeepsNumberKinds) {
    auto v = parse_json(R"({"u":1,"s":-1,"f":1.0,"big":18446744073709551615})");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_TRUE((*v)["s"].is_number_integer());
    EXPECT_FALSE((*v)["s"].is_number_unsigned());
    EXPECT_TRUE((*v)["f"].is_number_float());
    EXPECT_EQ((*v)["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonStrictEqual, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
        bool equal_same_sign_kind;
    };
    const Case cases[] = {
        {"1", "1", true, true},
        {"1", "1.0", false, false},
        {"1.5", "1.5", true, true},
        {"0", "false", false, false},
        {"null", "false", false, false},
        {"\"1\"", "1", false, false},
        {"[1,2]", "[1,2]", true, true},
        {"[1,2]", "[2,1]", false, false},
        {"[1]", "[1,1]", false, false},
        {R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2}]})", true, true},
        {R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2.0}]})", false, false},
        {R"({"a":1})", R"({"b":1})", false, false},
        {R"({"a":1})", R"({"a":1,"b":1})", false, false},
        {"-1", "-1", true, true},
        {"18446744073709551615", "-1", false, false},
    };
    for (const auto& c : cases) {
        auto a = parse_json(c.a);
        auto b = parse_json(c.b);
        ASSERT_TRUE(a && b) << c.a << " / " << c.b;
        EXPECT_EQ(json_strict_equal(*a, *b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(json_strict_equal(*b, *a), c.equal) << c.b << " / " << c.a;
        EXPECT_EQ(json_strict_equal(*a, *b, true), c.equal_same_sign_kind) << c.a << " / " << c.b;
    }
}

TEST(JsonStrictEqual, SignedAndUnsignedIntegers) {
    // Values built in code are signed; parsed non-negative numbers unsigned.
    const Json built_signed = std::int64_t{5};
    const Json parsed_unsigned = parse_json("5").value();
    EXPECT_TRUE(json_strict_equal(built_signed, parsed_unsigned));
    EXPECT_FALSE(json_strict_equal(built_signed, parsed_unsigned, true));
    EXPECT_FALSE(json_strict_equal(Json(std::int64_t{-1}), Json(std::numeric_limits<std::uint64_t>::max())));
    EXPECT_FALSE(json_strict_equal(Json{{"n", std::int64_t{5}}}, parse_json(R"({"n":5})").value(), true));
}

// Both integer readers take a number stored signed (built in code) or
// unsigned (parsed), within their own range, and nothing else.
TEST(JsonIntegers, SignedAndUnsignedReaders) {
    struct Case {
        Json value;
        std::optional<std::int64_t> as_signed;
        std::optional<std::uint64_t> as_unsigned;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<Case> cases = {
        {parse_json("0").value(), 0, 0u},
        {Json(std::int64_t{7}), 7, 7u},
        {parse_json("-7").value(), -7, std::nullopt},
        {parse_json("9223372036854775807").value(), kMax, static_cast<std::uint64_t>(kMax)},
        {parse_json("9223372036854775808").value(), std::nullopt, static_cast<std::uint64_t>(kMax) + 1},
        {parse_json("-9223372036854775808").value(), kMin, std::nullopt},
        {parse_json("1.0").value(), std::nullopt, std::nullopt},
        {parse_json("\"5\"").value(), std::nullopt, std::nullopt},
        {Json(nullptr), std::nullopt, std::nullopt},
        {Json(true), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signed_integer(c.value), c.as_signed) << c.value.dump();
        EXPECT_EQ(unsigned_integer(c.value), c.as_unsigned) << c.value.dump();
    }
}

TEST(JsonText, FileLayoutAndCompactForm) {
    const Json v = {{"b", {1, 2}}, {"a", "é\""}, {"c", Json::object()}};
    EXPECT_EQ(json_file_text(v), "{\n  \"a\": \"é\\\"\",\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
    EXPECT_EQ(json_compact(v), R"({"a":"é\"","b":[1,2],"c":{}})");
    // Invalid UTF-8 in a string is replaced rather than thrown on.
    EXPECT_EQ(json_compact(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tw

TEST(JsonCompact, KeysInByteOrderNoSpacesNumbersKeptByKind) {
    const tw::Json value = tw::Json::parse(R"({"b":[1,2.5,"x\u00e9",-3,1.0],"a":{"n":null}})");
    EXPECT_EQ(tw::json_compact(value), "{\"a\":{\"n\":null},\"b\":[1,2.5,\"x\xC3\xA9\",-3,1.0]}");
    EXPECT_EQ(tw::json_compact(tw::Json::array()), "[]");
}

namespace {

// Texts made to hit every escaping rule: quotes, backslashes, control
// characters, DEL, multi-byte characters, and bytes that are no UTF-8 at all
// (stray continuation bytes, truncated sequences, surrogates, overlongs).
std::string random_text(std::mt19937& random) {
    static const std::vector<std::string> pieces = {
        "a", "Z", "\"", "\\", "/", "\b", "\t", "\n", "\f", "\r", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xff", "\x80", "\xC3", "\xE2\x82", "\xED\xA0\x80",
        "\xC0\xAF", "\xF4\x90\x80\x80", "plain words"};
    std::string text;
    for (auto n = random() % 6; n > 0; --n) text += pieces[random() % pieces.size()];
    return text;
}

tw::Json random_value(std::mt19937& random, int depth) {
    switch (random() % (depth > 3 ? 7 : 9)) {
        case 0: return nullptr;
        case 1: return random() % 2 == 0;
        case 2: return static_cast<std::int64_t>(random()) - (std::int64_t{1} << 31);
        case 3: return std::uint64_t{random()} << 32 | random();
        case 4: return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(random() % 3);
        case 5: {
            const double choices[] = {0.0, -0.0, 1.0, 2.5, 1e100, 1e-7, 100000.0, 0.1,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(), 123456789012345680000.0};
            return choices[random() % std::size(choices)];
        }
        case 6: return random_text(random);
        case 7: {
            tw::Json array = tw::Json::array();
            for (auto n = random() % 5; n > 0; --n) array.push_back(random_value(random, depth + 1));
            return array;
        }
        default: {
            tw::Json object = tw::Json::object();
            for (auto n = random() % 5; n > 0; --n) object[random_text(random)] = random_value(random, depth + 1);
            return object;
        }
    }
}

}  // namespace

// The reused-buffer writer gives exactly the library's compact form, for
// every kind of value, every escaping rule and texts that are not UTF-8.
TEST(JsonCompactInto, WritesExactlyTheCompactFormIntoAReusedBuffer) {
    std::mt19937 random(11);
    std::string out = "stale contents that must go";
    for (int i = 0; i < 5000; ++i) {
        const tw::Json value = random_value(random, 0);
        tw::json_compact_into(value, out);
        ASSERT_EQ(out, tw::json_compact(value)) << i;
    }
    tw::json_compact_into(tw::Json::array(), out);
    EXPECT_EQ(out, "[]");
}
