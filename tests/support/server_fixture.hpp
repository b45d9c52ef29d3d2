#pragma once
// A running server's context around a real store in a temporary directory,
// and a helper that runs one coroutine on a runtime and hands back its value.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "platform/file_lock.hpp"
#include "server/context.hpp"
#include "store/store.hpp"

namespace twtest {

inline constexpr const char* kServerTestCommunityId = "c0ffee00-0000-4000-8000-000000000001";

// A store under `dir` whose state holds `document_extra` over the first-start
// document of the community "Test".
inline tw::Store open_test_store(const std::filesystem::path& dir, const tw::Json& document_extra = tw::Json::object()) {
    tw::Json config = {{"id", kServerTestCommunityId}, {"name", "Test"}, {"setupHash", nullptr}};
    auto lock = tw::FileLock::try_lock(dir / "community.lock");
    EXPECT_TRUE(lock.has_value());
    auto store = tw::open_store(dir / "community.enc", tw::random_bytes(32), tw::first_start_document(config),
                                std::move(*lock));
    EXPECT_TRUE(store.has_value()) << store.error().message;
    if (!document_extra.empty()) {
        auto next = store->document();
        for (auto& [k, v] : document_extra.items()) next.state[k] = v;
        EXPECT_TRUE(tw::commit_change(*store, next).has_value());
    }
    return std::move(*store);
}

// The blocking pool of the contexts that tests build. The crypto library is
// set up first, so its clean-up at exit is registered first and runs after
// the pool is destroyed: a pool thread that ended after that clean-up would
// leave its per-thread state (random generator, error queue) behind.
inline tw::BlockingPool& test_blocking_pool() {
    [[maybe_unused]] static const bool crypto_ready = !tw::random_bytes(1).empty();
    static tw::BlockingPool pool;
    return pool;
}

inline std::shared_ptr<tw::ServerContext> make_context(
    const std::filesystem::path& dir, tw::Json config, std::shared_ptr<tw::IceProvider> ice,
    const tw::Json& document_extra = tw::Json::object(),
    const tw::MonotonicClock& clock = tw::steady_monotonic_clock(),
    const tw::WallClock& wall_clock = tw::system_wall_clock(), tw::BlockingPool& pool = test_blocking_pool()) {
    return tw::build_server_context(std::move(config), std::move(ice), dir, open_test_store(dir, document_extra),
                                    std::make_shared<std::atomic<bool>>(false), pool, clock, wall_clock);
}

// Runs `body` on the runtime's workers and returns what it produced.
template <class T>
T run_on(tw::Runtime& runtime, std::function<boost::asio::awaitable<T>()> body) {
    std::optional<T> out;
    auto done = runtime.block_on([&]() -> boost::asio::awaitable<tw::Result<void>> {
        out.emplace(co_await body());
        co_return tw::Result<void>{};
    });
    EXPECT_TRUE(done.has_value());
    return std::move(*out);
}

}  // namespace twtest
