/*
 * Exercises the per-account rate limits and the concurrency slots on a clock that moves only when
 * a test advances it, so delays can be compared to the exact millisecond. Charges take units from
 * an account's buckets, and a refusal carries the time until the same charge would succeed; tests
 * then advance by that delay, or by a long idle time that lets budgets be swept. Slots are guards
 * that give their place back when destroyed, so their scope and moves matter. Charging and slots
 * share one table of accounts with a fixed maximum, and a budget with a slot taken stays in it.
 */
#include "edge/abuse.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;

using twtest::ManualClock;
using twtest::numbered;

using tw::RateClass;

// GoogleTest builds a new fixture for each test, so budgets and the clock start afresh and account
// names can be reused between tests.
class AccountLimiterTest : public ::testing::Test {
protected:
    // Declared before the limiter, which is constructed from it: members are initialised in order
    // of declaration and destroyed in reverse.
    ManualClock clock;
    // Held by shared pointer because the functions that hand out slots take it in that form,
    // whereas the charging functions take a plain reference.
    std::shared_ptr<tw::AccountLimiter> limiter = std::make_shared<tw::AccountLimiter>(clock);

    // Passes all costs in one call, as the tests on several costs need: they are then granted or
    // refused together.
    tw::Result<void> charge(std::string_view key, std::initializer_list<tw::RateCost> costs) {
        return tw::charge_account(*limiter, key, costs, clock.now());
    }

    // Drains the class's bucket with single units, then returns the delay
    // of one more.
    std::uint64_t delay_after_draining(std::string_view key, RateClass cls) {
        // The clock stands still during the loop, so nothing refills and exactly "capacity" units
        // fit. A return of 0 means the bucket was smaller or larger than its stated capacity;
        // callers expect a delay above 0, so that fails their check.
        const auto capacity = static_cast<int>(tw::rate_class_limits(cls).capacity);
        for (int i = 0; i < capacity; ++i) {
            if (!tw::charge_request(*limiter, key, cls)) return 0;
        }
        auto refused = tw::charge_request(*limiter, key, cls);
        if (refused) return 0;
        EXPECT_EQ(refused.error().kind, tw::ErrorKind::throttled);
        return refused.error().retry_after_ms;
    }

    // Each new name creates one budget, so "count" names occupy that many places in the table.
    // Calling it again with the same names only charges the existing budgets, unless a sweep has
    // removed them.
    void fill_table(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(charge(numbered("account-", static_cast<long>(i)), {{RateClass::commands, 1}}));
    }
};

TEST_F(AccountLimiterTest, EmptyBucketDelaysMatchEachClassRate) {
    // With an empty bucket the delay is the time one unit takes to refill, in whole milliseconds:
    // 3000 means one voice join in three seconds, 250 means four commands a second.
    const std::vector<std::pair<RateClass, std::uint64_t>> expected = {
        {RateClass::socket_messages, 9}, {RateClass::voice_join, 3000}, {RateClass::history, 63},
        {RateClass::envelopes, 50},      {RateClass::commands, 250},    {RateClass::realtime, 34},
        {RateClass::api_reads, 100},     {RateClass::api_writes, 1000}, {RateClass::file_chunks, 32},
        {RateClass::gif_search, 3000},
    };
    for (const auto& [cls, ms] : expected) {
        SCOPED_TRACE(static_cast<int>(cls));
        EXPECT_EQ(delay_after_draining(numbered("k", static_cast<int>(cls)), cls), ms);
    }
    // The byte budget: 4 MiB, then one byte more waits 1 ms.
    ASSERT_TRUE(charge("bytes", {{RateClass::socket_bytes, 4194304}}));
    auto refused = charge("bytes", {{RateClass::socket_bytes, 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after_ms, 1u);
}

TEST_F(AccountLimiterTest, TheTwoHundredFortyFirstMessageWaitsNineMilliseconds) {
    // 240 messages of 100 bytes use only 24,000 of the 4,194,304 bytes, so the message bucket is
    // the one that runs out and sets the delay.
    for (int i = 0; i < 240; ++i) ASSERT_TRUE(charge("m", {{RateClass::socket_messages, 1}, {RateClass::socket_bytes, 100}}));
    auto refused = charge("m", {{RateClass::socket_messages, 1}, {RateClass::socket_bytes, 100}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after_ms, 9u);
}

TEST_F(AccountLimiterTest, ARefusedTwoCostChargeDeductsFromNeitherBucket) {
    // Leaves ten bytes in the byte bucket, while the message bucket has not been touched.
    ASSERT_TRUE(charge("a", {{RateClass::socket_bytes, 4194304 - 10}}));
    // Only the byte budget is short: the delay is its own, not the message budget's.
    auto refused = charge("a", {{RateClass::socket_messages, 1}, {RateClass::socket_bytes, 2097162}});
    ASSERT_FALSE(refused);
    // The charge asked for 2,097,162 bytes with ten left, so it is 2,097,152 short. That is
    // exactly 2 MiB, which refills in one second.
    EXPECT_EQ(refused.error().retry_after_ms, 1000u);
    // Neither was reduced: the full message budget and the ten bytes are still there.
    for (int i = 0; i < 240; ++i) ASSERT_TRUE(charge("a", {{RateClass::socket_messages, 1}}));
    // Taking ten and then failing on one more shows that exactly ten were left. The clock has not
    // moved, so no refill can have covered up a deduction.
    EXPECT_TRUE(charge("a", {{RateClass::socket_bytes, 10}}));
    EXPECT_FALSE(charge("a", {{RateClass::socket_bytes, 1}}));
}

TEST_F(AccountLimiterTest, ARefusedChargeSucceedsOnceItsDelayHasPassed) {
    for (RateClass cls : {RateClass::voice_join, RateClass::commands, RateClass::realtime, RateClass::history}) {
        SCOPED_TRACE(static_cast<int>(cls));
        const std::string key = numbered("r", static_cast<int>(cls));
        // The attempt made one millisecond too soon uses an account of its own, drained at the
        // same instant, so it cannot influence the attempt made on time.
        const std::string early = key + "-early";
        const auto delay = delay_after_draining(key, cls);
        ASSERT_GT(delay, 0u);
        ASSERT_EQ(delay_after_draining(early, cls), delay);
        // For a delay of 250 this moves 249 ms and expects a refusal; the last millisecond then
        // makes the charge succeed. The reported delay is thus neither too short nor longer than
        // needed.
        clock.advance(std::chrono::milliseconds(delay - 1));
        EXPECT_FALSE(tw::charge_request(*limiter, early, cls));
        clock.advance(1ms);
        EXPECT_TRUE(tw::charge_request(*limiter, key, cls));
    }
}

TEST_F(AccountLimiterTest, BucketsRefillContinuouslyUpToTheirCapacity) {
    ASSERT_EQ(delay_after_draining("f", RateClass::api_writes), 1000u);
    clock.advance(1h);
    // At one unit a second, an hour would bring 3600 units. Twelve are accepted and the thirteenth
    // is refused, so the refill stops at the capacity.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(tw::charge_request(*limiter, "f", RateClass::api_writes));
    EXPECT_FALSE(tw::charge_request(*limiter, "f", RateClass::api_writes));
}

TEST_F(AccountLimiterTest, AnInstantBeforeTheBudgetsLastSeenCountsAsThatInstant) {
    ASSERT_EQ(delay_after_draining("late", RateClass::api_writes), 1000u);
    // A charge whose instant was read before a racing one still refuses
    // with the full delay rather than a refill from the past.
    auto refused = tw::charge_account(*limiter, "late", {{RateClass::api_writes, 1}}, clock.now() - 10s);
    ASSERT_FALSE(refused);
    // The same delay as at the draining: the step of ten seconds backwards counts as no time
    // passed, and neither adds units nor lengthens the wait.
    EXPECT_EQ(refused.error().retry_after_ms, 1000u);
}

TEST_F(AccountLimiterTest, DelaysSaturateInsteadOfOverflowing) {
    // At about 32 ms a unit, 2^63 - 1 units would take nearly 3 x 10^20 ms, more than the 1.8 x
    // 10^19 an unsigned 64-bit number can hold. A wrapped result could come out as a short delay.
    auto refused = tw::charge_file_transfer(*limiter, "huge", std::numeric_limits<std::int64_t>::max());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after_ms, std::numeric_limits<std::uint64_t>::max());
    // The maximum of 18446744073709551615 ms is 18446744073709551.615 seconds, shown as a whole
    // number rounded up.
    EXPECT_EQ(refused.error().message, "Too many requests from your account. Try again in 18446744073709552 seconds.");
}

TEST_F(AccountLimiterTest, FileChunkUnitsRoundUpToWholeChunks) {
    // An empty file still costs one unit, so no transfer is free.
    EXPECT_EQ(tw::file_transfer_units(0), 1);
    EXPECT_EQ(tw::file_transfer_units(524316), 1);
    EXPECT_EQ(tw::file_transfer_units(524317), 2);
    // 5,242,880 divided by 524,316 is just under 10 and rounds up to 10.
    EXPECT_EQ(tw::file_transfer_units(5242880), 10);
    // Rounding up by adding 524,315 before dividing would wrap around at this value and give a
    // tiny count.
    EXPECT_EQ(tw::file_transfer_units(std::numeric_limits<std::uint64_t>::max()), 35182493140987);
}

TEST_F(AccountLimiterTest, ANewKeyIsRefusedWhileTheTableIsFullUntilIdleBudgetsAreSwept) {
    fill_table(tw::kMaxTrackedAccounts);
    auto refused = charge("newcomer", {{RateClass::commands, 1}});
    ASSERT_FALSE(refused);
    // A full table asks for 30 seconds, the interval between sweeps, since no refill of the
    // newcomer's own could help. The request slot below is refused in the same way because it
    // would need a new budget too.
    EXPECT_EQ(refused.error().retry_after_ms, 30000u);
    auto slot = tw::acquire_request_slot(limiter, "newcomer");
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().retry_after_ms, 30000u);
    // A full table only shuts out new names; an account already in it is charged as usual.
    EXPECT_TRUE(charge("account-7", {{RateClass::commands, 1}}));

    // Idle for less than 300 s: nothing goes.
    clock.advance(299s);
    // At 299 seconds each budget is one second short of being idle long enough. By the next
    // attempt, at 329 seconds, both the idle time and the sweep interval have passed.
    EXPECT_FALSE(charge("newcomer", {{RateClass::commands, 1}}));
    // A sweep runs at most every 30 s; by then the budgets have idled long enough.
    clock.advance(30s);
    EXPECT_TRUE(charge("newcomer", {{RateClass::commands, 1}}));
}

TEST_F(AccountLimiterTest, BudgetsHoldingASlotSurviveTheSweep) {
    // Leaves room for exactly two more accounts, so "uploader" and "caller" fill the table to its
    // maximum.
    fill_table(tw::kMaxTrackedAccounts - 2);
    // A request slot creates the account's budget if there is none, so no charge is needed first.
    // The voice slot does not, which is why "caller" is charged before it asks for one.
    auto request = tw::acquire_request_slot(limiter, "uploader");
    ASSERT_TRUE(request);
    ASSERT_TRUE(charge("caller", {{RateClass::voice_join, 1}}));
    auto voice = tw::try_acquire_inflight(limiter, "caller");
    ASSERT_TRUE(voice);

    clock.advance(1h);
    // The sweep removed every idle budget but the two with slots taken.
    fill_table(tw::kMaxTrackedAccounts - 2);
    // The refilled accounts and the two survivors add up to the maximum again. Had the sweep
    // dropped either of the two, this charge would have found a place.
    EXPECT_FALSE(charge("third", {{RateClass::commands, 1}}));
    // Refused because the first voice slot is still held: the sweep must not forget it, or the
    // account could hold two at once.
    EXPECT_FALSE(tw::try_acquire_inflight(limiter, "caller"));

    // Given back, they are swept like the rest.
    { auto released_request = std::move(*request); }
    { auto released_voice = std::move(*voice); }
    clock.advance(1h);
    EXPECT_TRUE(charge("third", {{RateClass::commands, 1}}));
    EXPECT_FALSE(tw::try_acquire_inflight(limiter, "caller"));  // its budget is gone
}

TEST_F(AccountLimiterTest, AFourthRequestBodyWaitsForOneOfTheThree) {
    // Keeps the guards alive; a slot that was not stored would be given back at once and the
    // fourth request would succeed.
    std::vector<tw::RequestSlot> slots;
    for (int i = 0; i < 3; ++i) {
        auto slot = tw::acquire_request_slot(limiter, "writer");
        ASSERT_TRUE(slot);
        slots.push_back(std::move(*slot));
    }
    auto fourth = tw::acquire_request_slot(limiter, "writer");
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().kind, tw::ErrorKind::throttled);
    EXPECT_EQ(fourth.error().retry_after_ms, 1000u);
    // The limit of three applies to each account separately. The slot returned here is a temporary
    // and is released at the end of the statement.
    EXPECT_TRUE(tw::acquire_request_slot(limiter, "someone-else"));

    // Destroying one guard frees one place, with no further call and without waiting for the
    // clock.
    slots.pop_back();
    EXPECT_TRUE(tw::acquire_request_slot(limiter, "writer"));
}

TEST_F(AccountLimiterTest, TheVoiceSlotNeedsABudgetAndIsSingleFlight) {
    auto missing = tw::try_acquire_inflight(limiter, "quiet");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().retry_after_ms, 1000u);

    // A charge of any class will do to create the budget; it need not be a voice join.
    ASSERT_TRUE(charge("quiet", {{RateClass::socket_messages, 1}}));
    auto first = tw::try_acquire_inflight(limiter, "quiet");
    ASSERT_TRUE(first);
    auto second = tw::try_acquire_inflight(limiter, "quiet");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().retry_after_ms, 1000u);

    // A moved guard releases once, when its last holder goes.
    tw::VoiceSlot moved = std::move(*first);
    // The moved-from guard is still in scope, and the slot is still taken: moving hands the slot
    // over without releasing it.
    EXPECT_FALSE(tw::try_acquire_inflight(limiter, "quiet"));
    { tw::VoiceSlot gone = std::move(moved); }
    EXPECT_TRUE(tw::try_acquire_inflight(limiter, "quiet"));
}

}  // namespace
