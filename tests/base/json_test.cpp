#include "base/json.hpp"

#include <gtest/gtest.h>

#include <limits>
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
