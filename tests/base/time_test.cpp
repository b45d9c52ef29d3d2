#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tw {
namespace {

SystemTime at_ms(std::int64_t ms) { return SystemTime{std::chrono::milliseconds{ms}}; }

TEST(Rfc3339, FormatsAndParsesBack) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1797239103120, "2026-12-14T09:05:03.120Z"},
        {1709208000000, "2024-02-29T12:00:00.000Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-2203891200000, "1900-03-01T00:00:00.000Z"},
        {-62135596800000, "0001-01-01T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(at_ms(c.ms)), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), at_ms(c.ms)) << c.text;
    }
}

TEST(Rfc3339, AcceptsOtherPrecisionsOffsetsAndCase) {
    const std::int64_t base = 1797239103000;  // 2026-12-14T09:05:03Z
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    const Case cases[] = {
        {"2026-12-14T09:05:03Z", base},
        {"2026-12-14T09:05:03.1Z", base + 100},
        {"2026-12-14T09:05:03.12Z", base + 120},
        {"2026-12-14T09:05:03.123999999Z", base + 123},
        {"2026-12-14t09:05:03.120z", base + 120},
        {"2026-12-14T11:05:03.120+02:00", base + 120},
        {"2026-12-14T03:35:03-05:30", base},
        {"2026-12-14T09:05:03+00:00", base},
        {"2026-12-14T09:05:03-00:00", base},
        // Crossing a day, a month and a year through the offset.
        {"2027-01-01T08:05:03+23:00", base + 17 * 24 * 3600 * 1000LL},
        {"1969-12-31T23:59:59.9999Z", -1},
        // A leap second reads as the first second of the next minute.
        {"2016-12-31T23:59:60Z", 1483228800000},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), at_ms(c.ms)) << c.text;
}

TEST(Rfc3339, RefusesMalformedOrImpossibleTimes) {
    const char* cases[] = {
        "",
        "2026-12-14",
        "2026-12-14T09:05Z",
        "2026-12-14T09:05:03",
        "2026-12-14 09:05:03Z",
        "2026-12-14T09:05:03.Z",
        "2026-12-14T09:05:03,120Z",
        " 2026-12-14T09:05:03Z",
        "2026-12-14T09:05:03Z ",
        "2026-12-14T09:05:03ZZ",
        "26-12-14T09:05:03Z",
        "2026-1-14T09:05:03Z",
        "+2026-12-14T09:05:03Z",
        "2026-13-01T00:00:00Z",
        "2026-00-01T00:00:00Z",
        "2026-12-00T00:00:00Z",
        "2026-12-32T00:00:00Z",
        "2026-04-31T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2026-12-14T24:00:00Z",
        "2026-12-14T09:60:00Z",
        "2026-12-14T09:05:61Z",
        "2026-12-14T09:05:03+24:00",
        "2026-12-14T09:05:03+05:60",
        "2026-12-14T09:05:03+0500",
        "2026-12-14T09:05:03+05",
        "2026-12-14T09:05:03UTC",
        "2026-12-14T09:05:03.1a0Z",
        "２026-12-14T09:05:03Z",
    };
    for (const char* text : cases) EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
}

TEST(Rfc3339, LeapYearDaysExist) {
    EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z").has_value());
    EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z").has_value());
    EXPECT_EQ(parse_rfc3339("2024-03-01T00:00:00Z").value() - parse_rfc3339("2024-02-28T00:00:00Z").value(),
              std::chrono::hours(48));
    EXPECT_EQ(parse_rfc3339("2100-03-01T00:00:00Z").value() - parse_rfc3339("2100-02-28T00:00:00Z").value(),
              std::chrono::hours(24));
}

TEST(Rfc3339Instant, ReadInAnyOffsetAndWrittenInUtc) {
    struct Case {
        std::string text, stored;
    };
    const std::vector<Case> cases = {
        {"2026-12-14T09:05:03Z", "2026-12-14T09:05:03+00:00"},
        {"2026-12-14t09:05:03z", "2026-12-14T09:05:03+00:00"},
        {"2026-12-14 11:05:03+02:00", "2026-12-14T09:05:03+00:00"},
        {"2026-12-14T04:05:03\u221205:00", "2026-12-14T09:05:03+00:00"},
        // Fractions only when not zero, in groups of three digits; past nine
        // digits the rest is dropped.
        {"2026-12-14T09:05:03.000Z", "2026-12-14T09:05:03+00:00"},
        {"2026-12-14T09:05:03.5Z", "2026-12-14T09:05:03.500+00:00"},
        {"2026-12-14T09:05:03.000001Z", "2026-12-14T09:05:03.000001+00:00"},
        {"2026-12-14T09:05:03.1234567Z", "2026-12-14T09:05:03.123456700+00:00"},
        {"2026-12-14T09:05:03.1234567899999Z", "2026-12-14T09:05:03.123456789+00:00"},
        // Leap days, year ends and the leap second.
        {"2028-02-29T12:00:00Z", "2028-02-29T12:00:00+00:00"},
        {"2028-03-01T00:30:00+01:00", "2028-02-29T23:30:00+00:00"},
        {"2027-03-01T00:30:00+01:00", "2027-02-28T23:30:00+00:00"},
        {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00+00:00"},
        {"2027-01-01T01:00:00.25+02:00", "2026-12-31T23:00:00.250+00:00"},
        {"2026-12-31T23:59:60.5Z", "2026-12-31T23:59:60.500+00:00"},
        {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00+00:00"},
        {"9999-12-31T23:30:00-01:00", "+10000-01-01T00:30:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339_instant(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(format_rfc3339_instant(*parsed), c.stored);
        // The stored form reads back as the same instant (years of four
        // digits only, as written by clients).
        if (std::isdigit(static_cast<unsigned char>(c.stored.front()))) {
            EXPECT_EQ(parse_rfc3339_instant(c.stored).value_or(Rfc3339Instant{}), *parsed);
        }
    }
}

TEST(Rfc3339Instant, FaultsInTheReadersWords) {
    struct Case {
        std::string text, message;
    };
    const std::vector<Case> cases = {
        {"2027-02-29T00:00:00Z", "input is out of range"},
        {"2026-04-31T00:00:00Z", "input is out of range"},
        {"2026-13-01T00:00:00Z", "input is out of range"},
        {"2026-01-01T24:00:00Z", "input is out of range"},
        {"2026-01-01T00:00:61Z", "input is out of range"},
        {"2026-01-01T00:00:00+24:00", "input is out of range"},
        {"2026-01-01T00:00:00+00:60", "input is out of range"},
        {"2026-01-01", "premature end of input"},
        {"2026-01-01T00:00:00", "premature end of input"},
        {"2026-01-01T00:00:00+01", "premature end of input"},
        {"2026-01-01T00:00:00.", "premature end of input"},
        {"2026-01-01X00:00:00Z", "input contains invalid characters"},
        {"2026-1-01T00:00:00Z", "input contains invalid characters"},
        {"2026-01-01T00:00:00.Z", "input contains invalid characters"},
        {"2026-01-01T00:00:00+0100", "input contains invalid characters"},
        {"2026-01-01T00:00:00Zx", "trailing input"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339_instant(c.text);
        EXPECT_EQ(parsed ? "ok" : parsed.error().message, c.message) << c.text;
    }
}

TEST(WallClock, SystemClockReadsNowInMilliseconds) {
    using namespace std::chrono;
    const auto before = floor<milliseconds>(system_clock::now());
    const auto now = system_wall_clock().now();
    const auto after = floor<milliseconds>(system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(unix_millis(at_ms(1797239103120)), 1797239103120);
    EXPECT_EQ(unix_seconds(at_ms(1797239103120)), 1797239103);
}

}  // namespace
}  // namespace tw
