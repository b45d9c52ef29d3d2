#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Good {
    const char* text;
    std::string bytes;
};

struct Bad {
    std::string text;
    const char* message;
};

TEST(Base64, EncodesAndDecodesCanonicalText) {
    const Good cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/8=", "\xfb\xff"},
        {"AAAA", std::string(3, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(as_text(*decoded), c.bytes);
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    const Bad cases[] = {
        {"Zg", "Invalid Base64 length: 2 characters"},
        {"Zg=", "Invalid Base64 length: 3 characters"},
        {"Zg==\n", "Invalid Base64 length: 5 characters"},
        {"Zm9 ", "Invalid Base64 character ' ' at position 3"},
        {"Z\nm9", "Invalid Base64 character '\n' at position 1"},
        {"Zm9vYmF\t", "Invalid Base64 character '\t' at position 7"},
        {"Zm-_", "Invalid Base64 character '-' at position 2"},
        {"Zm\xc3\xa9", "Invalid Base64 character '\xc3\xa9' at position 2"},
        {"Zg==Zg==", "Invalid Base64 padding"},
        {"Z===", "Invalid Base64 padding"},
        {"=Zg=", "Invalid Base64 padding"},
        {"====", "Invalid Base64 padding"},
        {"Zg=a", "Invalid Base64 padding"},
        {"Zh==", "Invalid last Base64 character 'h' at position 1"},
        {"Zm9=", "Invalid last Base64 character '9' at position 2"},
        {"Zm9vYh==", "Invalid last Base64 character 'h' at position 5"},
    };
    for (const auto& c : cases) {
        auto checked = base64_decode_checked(c.text);
        ASSERT_FALSE(checked.has_value()) << c.text;
        EXPECT_EQ(checked.error().message, c.message) << c.text;
        EXPECT_FALSE(base64_decode(c.text).has_value()) << c.text;
    }
}

TEST(Base64Url, EncodesAndDecodesUnpaddedText) {
    const Good cases[] = {
        {"", ""}, {"Zg", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg", "foob"}, {"-_8", "\xfb\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        auto decoded = base64url_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(as_text(*decoded), c.bytes);
    }
}

TEST(Base64Url, RefusesPaddingWhiteSpaceAndBadLengths) {
    const char* cases[] = {
        "Zg==",   // padding
        "Zm8=",   // padding
        "Z",      // 1 mod 4
        "Zm9vY",  // 1 mod 4
        "Zh",     // unused bits set
        "Zm9",    // unused bits set
        "Zm 9",   // white space
        "Zm9v\n", // white space
        "+/8",    // standard alphabet
    };
    for (const char* text : cases) EXPECT_FALSE(base64url_decode(text).has_value()) << text;
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
    const Bytes bytes{0x00, 0x7f, 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(hex_encode(bytes), "007fdeadbeef");
    EXPECT_EQ(hex_decode("007fDEADbeef"), bytes);
    EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, RefusesWithTheFaultNamed) {
    const Bad cases[] = {
        {"abc", "Odd number of digits"},
        {"0g", "Invalid character 'g' at position 1"},
        {"zz00", "Invalid character 'z' at position 0"},
        {" 00 ", "Invalid character ' ' at position 0"},
        {"0x00", "Invalid character 'x' at position 1"},
    };
    for (const auto& c : cases) {
        auto checked = hex_decode_checked(c.text);
        ASSERT_FALSE(checked.has_value()) << c.text;
        EXPECT_EQ(checked.error().message, c.message) << c.text;
        EXPECT_FALSE(hex_decode(c.text).has_value()) << c.text;
    }
}

TEST(Encodings, RoundTripEveryLengthAndByte) {
    Bytes data;
    for (int len = 0; len <= 300; ++len) {
        data.resize(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i * 37 + len) & 0xFF);
        const auto b64 = base64_encode(data.data(), data.size());
        EXPECT_EQ(b64.size() % 4, 0u);
        EXPECT_EQ(base64_decode(b64), data);
        const auto url = base64url_encode(data.data(), data.size());
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64url_decode(url), data);
        EXPECT_EQ(hex_decode(hex_encode(data)), data);
    }
}

}  // namespace
}  // namespace tw
