// The housekeeping pass over temporary rooms, which runs every second while
// holding the server lock. An idle pass (100 rooms, 10 of them temporary,
// none due, 10 voice sessions) must cost next to nothing; a pass that reaps
// one temporary room holding 1,000 events removes its rows in one commit and
// drops the room from the event index, so it must cost about the same in a
// community of 1,000,000 events as in one of 2,000 (target: within 1.5
// times). The removed rows are only marked by the reaping pass; later passes
// purge them, 64 at a time, and that purge is timed at both sizes too. Every
// pass runs under the server lock; the longest is printed.

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "administration/temporary_rooms.hpp"
#include "startup/loops.hpp"
#include "store_bench_support.hpp"

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

tw::ServerState state_in(const std::filesystem::path& dir, const std::string& name) {
    return tw::ServerState(twbench::open_store_in(dir, name), std::make_shared<std::atomic<bool>>(false), std::nullopt);
}

void commit(tw::Store& store, tw::CommunityDocument next) {
    if (auto committed = tw::commit_change(store, std::move(next)); !committed) {
        std::fprintf(stderr, "commit: %s\n", committed.error().message.c_str());
        std::exit(1);
    }
}

tw::Json temporary_room(const std::string& id, const std::string& parent) {
    return tw::Json{{"id", id}, {"type", "call"}, {"name", "tmp"}, {"temporaryParentId", parent},
                    {"temporaryCreatedAt", kNow}};
}

double idle_pass_us(const std::filesystem::path& dir) {
    auto state = state_in(dir, "idle");
    tw::CommunityDocument next = state.store.document();
    for (int i = 20; i < 90; ++i)
        next.state["rooms"].push_back(tw::Json{{"id", "room-" + std::to_string(i)}, {"type", "call"}, {"position", i}});
    for (int i = 0; i < 10; ++i) {
        next.state["rooms"].push_back(temporary_room("temp-" + std::to_string(i), "room-" + std::to_string(i)));
        tw::VoiceSession session;
        session.room_id = "temp-" + std::to_string(i % 5);
        state.voice.voice_sessions.emplace(tw::Id16{static_cast<std::uint8_t>(i)}, std::move(session));
    }
    commit(state.store, std::move(next));
    constexpr int kPasses = 20'000;
    std::vector<double> runs;
    for (int round = 0; round < 5; ++round) {
        const auto start = twbench::Clock::now();
        for (int i = 0; i < kPasses; ++i) {
            if (tw::reap_temporary_rooms(state, kNow + i)) {
                std::fprintf(stderr, "an idle pass removed a room\n");
                std::exit(1);
            }
        }
        runs.push_back(twbench::seconds_since(start) * 1e6 / kPasses);
    }
    return twbench::median(runs);
}

struct Passes {
    double median_ms = 0;
    double longest_ms = 0;
    double purge_median_ms = 0;
    double purge_longest_ms = 0;
};

// Passes that each reap a temporary room of 1,000 events from a community
// of `total` events, the room's included.
Passes reaping_passes(const std::filesystem::path& dir, std::size_t total, int rounds) {
    auto state = state_in(dir, "reaping-" + std::to_string(total));
    twbench::add_events(state.store, total - 1'000);
    std::vector<double> runs;
    for (int round = 0; round < rounds; ++round) {
        tw::CommunityDocument next = state.store.document();
        next.state["rooms"].push_back(temporary_room("temp", "gone"));
        for (std::uint64_t n = 1; n <= 1'000; ++n) {
            tw::Json event = twbench::envelope_event(n);
            event["roomId"] = "temp";
            event["sequence"] = n;
            next.events.push_back(std::move(event));
        }
        commit(state.store, std::move(next));
        const auto start = twbench::Clock::now();
        if (!tw::reap_temporary_rooms(state, kNow)) {
            std::fprintf(stderr, "the pass removed nothing\n");
            std::exit(1);
        }
        runs.push_back(twbench::seconds_since(start) * 1e3);
    }
    std::vector<double> purges;
    for (;;) {
        const auto start = twbench::Clock::now();
        auto purged = tw::purge_removed_event_rows(state.store, tw::kRemovedRowsPerPass);
        const double ms = twbench::seconds_since(start) * 1e3;
        if (!purged) {
            std::fprintf(stderr, "purge: %s\n", purged.error().message.c_str());
            std::exit(1);
        }
        if (*purged == 0) break;
        purges.push_back(ms);
    }
    return {twbench::median(runs), *std::max_element(runs.begin(), runs.end()), twbench::median(purges),
            *std::max_element(purges.begin(), purges.end())};
}

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    std::printf("housekeeping pass over temporary rooms, in %s\n", dir.path().c_str());
    std::printf("  idle, 100 rooms, 10 temporary:            %8.2f us per pass\n", idle_pass_us(dir.path()));
    const Passes small = reaping_passes(dir.path(), 2'000, 9);
    const Passes large = reaping_passes(dir.path(), 1'000'000, 9);
    std::printf("  reaping 1,000 of 2,000 events:            %8.2f ms per pass\n", small.median_ms);
    std::printf("  reaping 1,000 of 1,000,000 events:        %8.2f ms per pass\n", large.median_ms);
    std::printf("  ratio:                                    %8.2f (target <= 1.5)\n",
                large.median_ms / small.median_ms);
    std::printf("  purging 64 marked rows, of 2,000 events:  %8.2f ms per pass\n", small.purge_median_ms);
    std::printf("  purging 64 marked rows, of 1,000,000:     %8.2f ms per pass\n", large.purge_median_ms);
    std::printf("  longest hold of the server lock:          %8.2f ms (one reaping pass)\n",
                std::max(small.longest_ms, large.longest_ms));
    std::printf("  longest hold of the server lock:          %8.2f ms (one purging pass)\n",
                std::max(small.purge_longest_ms, large.purge_longest_ms));
}
