#include "edge/connections.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;

using twtest::ManualClock;
using twtest::numbered;


class AdmissionTest : public ::testing::Test {
protected:
    ManualClock clock;
    std::shared_ptr<tw::ConnectionAdmission> admission = std::make_shared<tw::ConnectionAdmission>(clock);

    tw::Result<tw::ConnectionSlot> admit(std::string_view key) { return tw::admit_connection(admission, key); }

    // Admits and at once closes, so only the attempt counts stay.
    void attempt(std::string_view key) { ASSERT_TRUE(admit(key)); }

    std::string refusal(std::string_view key) {
        auto result = admit(key);
        return result ? std::string("admitted") : result.error().message;
    }
};

TEST_F(AdmissionTest, TheTwentyFirstAttemptOfAnAccountWaitsForItsWindowToEnd) {
    for (int i = 0; i < 20; ++i) attempt("a");
    EXPECT_EQ(refusal("a"), "Too many connection attempts");
    EXPECT_EQ(refusal("b"), "admitted");
    clock.advance(59s);
    EXPECT_EQ(refusal("a"), "Too many connection attempts");
    clock.advance(1s);
    EXPECT_EQ(refusal("a"), "admitted");
}

TEST_F(AdmissionTest, AFifthOpenConnectionIsRefusedButItsAttemptCounts) {
    std::vector<tw::ConnectionSlot> open;
    for (int i = 0; i < 4; ++i) open.push_back(std::move(*admit("a")));
    EXPECT_EQ(refusal("a"), "Too many connections");
    // Closing one makes room again.
    open.pop_back();
    open.push_back(std::move(*admit("a")));
    // 4 + 1 refused + 1 = 6 counted; 14 more attempts exhaust the window.
    open.clear();
    for (int i = 0; i < 14; ++i) attempt("a");
    EXPECT_EQ(refusal("a"), "Too many connection attempts");
}

TEST_F(AdmissionTest, FiveHundredTwelveOpenConnectionsRefuseEveryone) {
    std::vector<tw::ConnectionSlot> open;
    for (int account = 0; account < 128; ++account) {
        for (int i = 0; i < 4; ++i) {
            auto slot = admit(numbered("acct-", account));
            ASSERT_TRUE(slot);
            open.push_back(std::move(*slot));
        }
    }
    EXPECT_EQ(refusal("fresh"), "Too many connections");
    open.pop_back();
    EXPECT_EQ(refusal("fresh"), "admitted");
}

TEST_F(AdmissionTest, TheServerWindowCountsSixHundredAttemptsAndTheRefusedOneStillCountsForItsAccount) {
    for (int account = 0; account < 30; ++account) {
        for (int i = 0; i < 20; ++i) attempt(numbered("acct-", account));
    }
    clock.advance(30s);
    EXPECT_EQ(refusal("late"), "Too many connection attempts");

    // The server window ends 60 s after it began; "late" already has one
    // attempt in its own window, so only 19 more fit there.
    clock.advance(30s);
    for (int i = 0; i < 19; ++i) attempt("late");
    EXPECT_EQ(refusal("late"), "Too many connection attempts");
}

TEST_F(AdmissionTest, EveryServerWindowCountsSixHundredAttempts) {
    for (int window = 0; window < 3; ++window) {
        SCOPED_TRACE(window);
        for (int account = 0; account < 30; ++account) {
            for (int i = 0; i < 20; ++i) attempt(numbered(numbered("w", window) + "-", account));
        }
        EXPECT_EQ(refusal(numbered("extra-", window)), "Too many connection attempts");
        clock.advance(60s);
    }
}

TEST_F(AdmissionTest, ANewAccountIsBusyWhileFourThousandNinetySixAreTracked) {
    // An attempt refused by the server-wide window still tracks its account,
    // so one window's opener and a storm of 3,597 accounts fill most of the
    // table; the opener's entry ends with its window, and 499 accounts of
    // the next window fill the table while the new window still has room.
    attempt("opener");
    clock.advance(59s);
    for (int i = 0; i < 3597; ++i) (void)admit(numbered("acct-", i));
    clock.advance(1s);
    for (int i = 3597; i < 4096; ++i) attempt(numbered("acct-", i));

    EXPECT_EQ(refusal("newcomer"), "Connection admission busy");
    EXPECT_EQ(refusal("acct-0"), "admitted");
}

TEST_F(AdmissionTest, IdentitiesWithoutAnIdShareTheEmptyKey) {
    std::vector<tw::ConnectionSlot> open;
    for (int i = 0; i < 4; ++i) open.push_back(std::move(*admit("")));
    EXPECT_EQ(refusal(""), "Too many connections");
}

TEST_F(AdmissionTest, ClosingTheLastConnectionRemovesTheAccountButNotItsAttempts) {
    {
        auto slot = admit("a");
        ASSERT_TRUE(slot);
        tw::ConnectionSlot moved = std::move(*slot);
    }
    // Released exactly once: four fresh connections fit again.
    std::vector<tw::ConnectionSlot> open;
    for (int i = 0; i < 4; ++i) open.push_back(std::move(*admit("a")));
    open.clear();
    for (int i = 0; i < 15; ++i) attempt("a");
    EXPECT_EQ(refusal("a"), "Too many connection attempts");
}

}  // namespace
