// Costs paid by every request before its handler runs. Requests borrow the
// server's context, so what remains is the request-limit layer's token take.

#include <benchmark/benchmark.h>

#include "edge/http_limits.hpp"

namespace {

void BM_TakeToken(benchmark::State& state) {
    static auto limits = tw::make_request_limits();
    for (auto _ : state)
        benchmark::DoNotOptimize(tw::take_token(*limits.global_bucket, 1e18, 1e18, tw::steady_monotonic_clock()));
}
BENCHMARK(BM_TakeToken)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
