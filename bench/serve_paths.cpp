// Costs paid by every request before its handler runs: the per-request copy
// of the shared handles and the request-limit layer's token take.

#include <benchmark/benchmark.h>

#include "edge/http_limits.hpp"
#include "startup/state.hpp"

namespace {

tw::SharedState full_shared_state() {
    tw::SharedState s;
    s.account_limiter = std::make_shared<tw::AccountLimiter>();
    s.connection_admission = std::make_shared<tw::ConnectionAdmission>();
    s.config = std::make_shared<const tw::Json>(tw::Json::object());
    s.ice_provider = std::make_shared<const tw::IceProvider>();
    s.data_dir = std::make_shared<const std::filesystem::path>("/tmp");
    s.image_permits = std::make_shared<tw::TrySemaphore>(1);
    s.password_permits = std::make_shared<tw::TrySemaphore>(2);
    s.sfu_permits = std::make_shared<tw::TrySemaphore>(16);
    s.stopping = std::make_shared<std::atomic<bool>>(false);
    s.upload_lock = std::make_shared<tw::AsyncMutex>();
    s.upload_permits = std::make_shared<tw::TrySemaphore>(8);
    return s;
}

void BM_CloneSharedState(benchmark::State& state) {
    const auto source = full_shared_state();
    for (auto _ : state) {
        tw::SharedState copy;
        tw::clone_shared_state(copy, source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CloneSharedState)->Threads(1)->Threads(8);

void BM_TakeToken(benchmark::State& state) {
    static auto limits = tw::make_request_limits();
    for (auto _ : state)
        benchmark::DoNotOptimize(tw::take_token(*limits.global_bucket, 1e18, 1e18, tw::steady_monotonic_clock()));
}
BENCHMARK(BM_TakeToken)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
