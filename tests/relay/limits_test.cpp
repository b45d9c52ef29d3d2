// The relay's budgets and counts: buckets drop what does not fit, the
// allocation limits count per user and in total, and the peer policy.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "relay/config.hpp"
#include "relay/limits.hpp"

namespace {

using namespace std::chrono_literals;
using tw::relay::Clock;

// The buckets' clock, set by each test.
std::atomic<Clock::time_point> test_time{Clock::time_point{} + 1h};
Clock::time_point test_now() { return test_time.load(); }

TEST(TokenBucket, DropsOverBudgetAndRefillsWithTime) {
    const auto t0 = Clock::time_point{} + 1h;
    test_time = t0;
    tw::relay::TokenBucket bucket(1000, 1500, test_now);
    EXPECT_TRUE(bucket.take(1500));
    EXPECT_FALSE(bucket.take(1));
    test_time = t0 + 500ms;
    EXPECT_FALSE(bucket.take(600));
    EXPECT_TRUE(bucket.take(500));
    // Refill stops at the burst however long the pause.
    test_time = t0 + 1h;
    EXPECT_FALSE(bucket.take(1501));
    EXPECT_TRUE(bucket.take(1500));
}

// Every relayed packet of every thread takes from the total bucket: threads
// taking at once never take more than it holds.
TEST(TokenBucket, ThreadsTakingAtOnceNeverOverdraw) {
    const auto t0 = Clock::time_point{} + 2h;
    test_time = t0;
    tw::relay::TokenBucket bucket(1000, 99'999, test_now);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                if (bucket.take(3)) ++taken;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 33'333);
    test_time = t0 + 1s;
    EXPECT_TRUE(bucket.take(1000));
    EXPECT_FALSE(bucket.take(1));
}

// A thread held up between reading the time and taking must not find the
// bucket emptier than it is because others took meanwhile at later times:
// while the clock moves on, threads taking far below the rate are never
// refused.
TEST(TokenBucket, TakersBelowTheRateAreNeverRefused) {
    tw::relay::TokenBucket bucket(1'000'000'000, 2'000);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2'000; ++i) {
                if (!bucket.take(100)) ++refused;
                std::this_thread::sleep_for(50us);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
}

TEST(Allocator, LimitsPerUserAndInTotal) {
    tw::relay::Allocator allocator;
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(allocator.reserve("a"));
    const auto refused = allocator.reserve("a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Relay allocation limit");
    allocator.add_port(40000);
    EXPECT_TRUE(allocator.owns(40000));
    allocator.release("a", 40000);
    EXPECT_FALSE(allocator.owns(40000));
    EXPECT_TRUE(allocator.reserve("a"));

    for (int user = 0; user < 15; ++user) {
        for (int i = 0; i < 32; ++i) ASSERT_TRUE(allocator.reserve(std::to_string(user) + "u"));
    }
    EXPECT_FALSE(allocator.reserve("fresh"));
    allocator.cancel("3u");
    EXPECT_TRUE(allocator.reserve("fresh"));
}

TEST(PeerPolicy, PublicPeersOnHighPortsAndOnlyOwnPortsOfTheRelay) {
    const std::uint32_t own = *tw::relay::parse_ipv4("203.0.114.9");
    tw::relay::Allocator allocator;
    allocator.add_port(41000);
    const tw::relay::PeerPolicy production(own, false, allocator);
    const tw::relay::PeerPolicy development(*tw::relay::parse_ipv4("127.0.0.1"), true, allocator);
    const auto at = [](const char* ip, std::uint16_t port) {
        return tw::stun::Address::v4(*tw::relay::parse_ipv4(ip), port);
    };
    struct Case {
        tw::stun::Address peer;
        bool permitted_production, allowed_production, permitted_development, allowed_development;
    };
    const std::vector<Case> cases = {
        {at("8.8.4.4", 5000), true, true, true, true},
        {at("8.8.4.4", 53), true, false, true, false},
        {at("10.0.0.5", 5000), false, false, false, false},
        {at("192.168.1.2", 5000), false, false, false, false},
        {at("127.0.0.1", 41000), false, false, true, true},
        {at("127.0.0.1", 41002), false, false, true, false},
        {at("203.0.114.9", 41000), true, true, true, true},
        {at("203.0.114.9", 41002), true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tw::relay::format_ipv4(c.peer.v4_bits()) + ":" + std::to_string(c.peer.port));
        EXPECT_EQ(production.permitted(c.peer), c.permitted_production);
        EXPECT_EQ(production.allowed(c.peer), c.allowed_production);
        EXPECT_EQ(development.permitted(c.peer), c.permitted_development);
        EXPECT_EQ(development.allowed(c.peer), c.allowed_development);
    }
}

}  // namespace
