#include "server/context.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::Json;
using twtest::make_context;

TEST(ServerContext, SfuChannelOnlyWhenTheSfuIsUpAtStart) {
    for (bool up : {false, true}) {
        twtest::TempDir dir;
        auto ice = std::make_shared<tw::IceProvider>();
        ice->local_relay = std::make_shared<tw::RelayHandle>();
        ice->local_relay->sfu = tw::SfuChannel{nullptr, std::make_shared<std::atomic<bool>>(up)};
        auto context = make_context(dir.path(), Json::object(), ice);
        auto state = context->server_state.try_lock();
        EXPECT_EQ((*state)->voice.sfu_channel.has_value(), up);
    }
}

// Work left for the lock while it is held runs under it, in the order left,
// as the holder lets it go, and its callers are woken after the release, in
// the same order; left while the lock is free, it runs at once.
TEST(ServerContext, TurnsLeftToTheHolderRunInOrderAsItLetsGo) {
    twtest::TempDir dir;
    auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    tw::ServerStateLock& lock = context->server_state;
    std::vector<int> ran;
    std::vector<int> woken;
    auto turn = [&](int n) {
        return [&ran, &woken, &lock, n](tw::ServerState&) -> tw::ServerStateLock::Wake {
            // Under the lock: nobody else can take it meanwhile.
            EXPECT_FALSE(lock.try_lock().has_value());
            ran.push_back(n);
            return [&woken, &lock, n] {
                EXPECT_TRUE(lock.try_lock().has_value());
                woken.push_back(n);
            };
        };
    };
    {
        auto held = lock.try_lock();
        ASSERT_TRUE(held);
        for (int n = 1; n <= 3; ++n) lock.leave_turn(turn(n), {});
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
    lock.leave_turn(turn(4), {});
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(woken, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(lock.try_lock().has_value());
}

// Many turns left at once are run a few to a hold: the lock is let go, and
// the callers of the first woken, before the later ones run.
TEST(ServerContext, ManyTurnsLeftAtOnceRunAFewToAHold) {
    twtest::TempDir dir;
    auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
    tw::ServerStateLock& lock = context->server_state;
    constexpr int kTurns = 40;
    std::vector<int> ran, woken, woken_before_run;
    {
        auto held = lock.try_lock();
        ASSERT_TRUE(held);
        for (int n = 1; n <= kTurns; ++n)
            lock.leave_turn(
                [&, n](tw::ServerState&) -> tw::ServerStateLock::Wake {
                    ran.push_back(n);
                    woken_before_run.push_back(static_cast<int>(woken.size()));
                    return [&woken, n] { woken.push_back(n); };
                },
                {});
    }
    std::vector<int> all(kTurns);
    for (int n = 1; n <= kTurns; ++n) all[n - 1] = n;
    EXPECT_EQ(ran, all);
    EXPECT_EQ(woken, all);
    EXPECT_EQ(woken_before_run.front(), 0);
    EXPECT_GT(woken_before_run.back(), 0) << "every turn ran in the one hold";
    EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(ServerContext, ReleasingTheContextUnlocksTheInstance) {
    twtest::TempDir dir;
    {
        auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
        EXPECT_FALSE(tw::FileLock::try_lock(dir.path() / "community.lock").has_value());
    }
    EXPECT_TRUE(tw::FileLock::try_lock(dir.path() / "community.lock").has_value());
}

}  // namespace
