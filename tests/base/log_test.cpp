#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/manual_clock.hpp"

namespace {

TEST(FailureLine, MasksSecretsAndKeepsToOneShortLine) {
    struct Case {
        std::string what;
        std::string line;
    };
    const std::string ticket =
        "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ0d19hIn0.c2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJl";
    const Case cases[] = {
        {"Broken pipe", "tessellwind: site: Broken pipe\n"},
        {"bad ticket " + ticket + " refused", "tessellwind: site: bad ticket [masked] refused\n"},
        // A storage key in Base64, and a run just short of the mask.
        {"key=q83vEjRWeJASNFZ4kBI0VniQEjRWeJASNFZ4kBI0Vng=", "tessellwind: site: [masked]\n"},
        {"id 0123456789abcdefghijklm!", "tessellwind: site: id 0123456789abcdefghijklm!\n"},
        {"two\nlines\tand \xC3\xA9", "tessellwind: site: two?lines?and ??\n"},
        {std::string(150, 'a') + " " + std::string(150, 'b') + " " + std::string(10, '.'),
         "tessellwind: site: [masked] [masked] ..........\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::failure_line("site", c.what), c.line) << c.what;

    std::string words;
    for (int i = 0; i < 100; ++i) words += "word ";
    const std::string line = tw::failure_line("site", words);
    EXPECT_EQ(line.size(), std::string("tessellwind: site: ").size() + tw::kFailureTextLimit + 4);
    EXPECT_TRUE(line.ends_with("...\n"));
}

TEST(FailureLog, HoldsBackABurstAndCountsWhatItHeldBack) {
    twtest::ManualClock clock;
    std::vector<std::string> lines;
    tw::FailureLog log([&](std::string_view line) { lines.emplace_back(line); }, clock);
    for (std::size_t i = 0; i < tw::kFailureBurst + 5; ++i) log.report("loop", "failed");
    EXPECT_EQ(lines.size(), tw::kFailureBurst);
    clock.advance(tw::kFailureWindow - std::chrono::seconds(1));
    log.report("loop", "failed");
    EXPECT_EQ(lines.size(), tw::kFailureBurst);
    clock.advance(std::chrono::seconds(1));
    log.report("loop", "failed again");
    ASSERT_EQ(lines.size(), tw::kFailureBurst + 2);
    EXPECT_EQ(lines[tw::kFailureBurst], "tessellwind: 6 more failure reports were held back\n");
    EXPECT_EQ(lines.back(), "tessellwind: loop: failed again\n");
}

}  // namespace
