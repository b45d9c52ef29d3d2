#include "server/context.hpp"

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

TEST(ServerContext, ReleasingTheContextUnlocksTheInstance) {
    twtest::TempDir dir;
    {
        auto context = make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>());
        EXPECT_FALSE(tw::FileLock::try_lock(dir.path() / "community.lock").has_value());
    }
    EXPECT_TRUE(tw::FileLock::try_lock(dir.path() / "community.lock").has_value());
}

}  // namespace
