// Costs paid by every request before its handler runs. Requests borrow the
// server's context, so what remains is the request-limit layer's token take
// and finding the request's row in the route table.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "edge/http_limits.hpp"
#include "startup/routes.hpp"

namespace {

void BM_TakeToken(benchmark::State& state) {
    static auto limits = tw::make_request_limits();
    for (auto _ : state)
        benchmark::DoNotOptimize(tw::take_token(*limits.global_bucket, 1e18, 1e18, tw::steady_monotonic_clock()));
}
BENCHMARK(BM_TakeToken)->Threads(1)->Threads(8);

// Paths from the top of the table to its fallbacks and past its end: a
// request early in the table, a chunk transfer deep in it, a path only a
// fallback row takes, and one no row takes.
void BM_FindRoute(benchmark::State& state) {
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"GET", "/health"},
        {"PUT", "/files/0f8fad5b-d9cb-469f-a165-70867728950e/17"},
        {"GET", "/expressions/" + std::string(64, 'a') + ".webp"},
        {"GET", "/branding/a/b/c"},
        {"GET", "/nowhere/at/all"},
    };
    const auto& [method, path] = requests[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(method + " " + path.substr(0, 24));
    for (auto _ : state) benchmark::DoNotOptimize(tw::find_route(method, path));
}
BENCHMARK(BM_FindRoute)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
