#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tw {
namespace {

Error with_causes(std::string message, std::vector<std::string> causes) {
    Error e(std::move(message));
    e.causes = std::move(causes);
    return e;
}

TEST(FormatErrorReport, Layouts) {
    struct Case {
        const char* name;
        Error error;
        const char* report;
    };
    const Case cases[] = {
        {"no cause", Error("msg"), "Error: msg\n"},
        {"one cause", with_causes("msg", {"cause"}), "Error: msg\n\nCaused by:\n    cause\n"},
        {"three causes", with_causes("msg", {"a", "b", "c"}),
         "Error: msg\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
        {"multi-line message", Error("first\nsecond"), "Error: first\nsecond\n"},
        {"multi-line single cause", with_causes("msg", {"first\nsecond"}),
         "Error: msg\n\nCaused by:\n    first\n    second\n"},
        {"multi-line numbered causes", with_causes("msg", {"a\nb", "c"}),
         "Error: msg\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
        {"empty line inside a cause", with_causes("msg", {"a\n\nb"}), "Error: msg\n\nCaused by:\n    a\n    \n    b\n"},
        {"two-digit index stays right-aligned",
         with_causes("msg", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}),
         "Error: msg\n\nCaused by:\n    0: 0\n    1: 1\n    2: 2\n    3: 3\n    4: 4\n    5: 5\n    6: 6\n"
         "    7: 7\n    8: 8\n    9: 9\n   10: ten\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.report) << c.name;
}

TEST(Error, ContextPushesTheOldMessageToTheFrontOfTheCauses) {
    Error inner("disk full");
    inner.caused_by("os said so");
    const Error outer = Error(inner).context("Could not save");
    EXPECT_EQ(outer.message, "Could not save");
    EXPECT_EQ(outer.causes, (std::vector<std::string>{"disk full", "os said so"}));
    EXPECT_EQ(format_error_report(outer),
              "Error: Could not save\n\nCaused by:\n    0: disk full\n    1: os said so\n");
    // The const overload leaves the original alone.
    EXPECT_EQ(inner.context("x").causes.front(), "disk full");
    EXPECT_EQ(inner.message, "disk full");
}

TEST(Error, ContextKeepsTheThrottlingKindAndDelay) {
    const Error outer = Error::slow_mode("Slow mode", 2500).context("Could not send");
    EXPECT_EQ(outer.kind, ErrorKind::slow_mode);
    EXPECT_EQ(outer.retry_after_ms, 2500u);
    EXPECT_EQ(outer.causes, (std::vector<std::string>{"Slow mode"}));
}

TEST(Error, ThrottlingKindsCarryTheirDelay) {
    const auto t = Error::throttled("Too many requests", 1500);
    EXPECT_EQ(t.kind, ErrorKind::throttled);
    EXPECT_EQ(t.retry_after_ms, 1500u);
    const auto s = Error::slow_mode("Slow mode is on", 2000);
    EXPECT_EQ(s.kind, ErrorKind::slow_mode);
    EXPECT_EQ(s.retry_after_ms, 2000u);
    EXPECT_EQ(Error("x").kind, ErrorKind::plain);
}

TEST(SystemErrorText, NamesTheErrorAndItsNumber) {
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(system_error_text(EEXIST), "File exists (os error 17)");
}

}  // namespace
}  // namespace tw
