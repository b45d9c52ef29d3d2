// The housekeeping pass over temporary rooms, which runs every second while
// holding the server lock. An idle pass (100 rooms, 10 of them temporary,
// none due, 10 voice sessions) must cost next to nothing; a pass that reaps
// one temporary room holding 1,000 events stages its removal, the store's
// writer marks its rows in one commit without the lock, and the install
// drops the room from the event index under the lock again: the lock's part
// must cost about the same in a community of 1,000,000 events as in one of
// 2,000 (target: within 1.5 times). Later passes purge the marked rows, 64
// at a time without the server lock, and that purge is timed at both sizes
// too. The longest hold of the lock is printed, then the gate's verdict; the
// ratio is printed with PASS or FAILED, and the process exits 1 when it is
// missed.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "administration/temporary_rooms.hpp"
#include "gates.hpp"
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
        next.lists.append(tw::LongList::rooms, tw::Json{{"id", "room-" + std::to_string(i)}, {"type", "call"}, {"position", i}});
    for (int i = 0; i < 10; ++i) {
        next.lists.append(tw::LongList::rooms, temporary_room("temp-" + std::to_string(i), "room-" + std::to_string(i)));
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
            if (tw::reap_temporary_rooms(state, kNow + i, [](tw::ServerState&, const tw::Result<bool>&) {})) {
                std::fprintf(stderr, "an idle pass removed a room\n");
                std::exit(1);
            }
        }
        runs.push_back(twbench::seconds_since(start) * 1e6 / kPasses);
    }
    return twbench::median(runs);
}

// A community of `total` events, the temporary room's included, whose
// passes each reap a temporary room of 1,000 events.
struct Reaping {
    Reaping(const std::filesystem::path& dir, std::size_t total)
        : state(state_in(dir, "reaping-" + std::to_string(total))) {
        twbench::add_events(state.store, total - 1'000);
        // The bulk load's writes reach the disk first, so the passes do not
        // queue behind them.
        ::sync();
    }

    tw::ServerState state;
    // Under the lock: the pass that stages the removal and its install.
    std::vector<double> passes_ms;
    // Without it: the writer's commit.
    std::vector<double> writes_ms;
    std::vector<double> purges_ms;

    void reap() {
        tw::CommunityDocument next = state.store.document();
        next.lists.append(tw::LongList::rooms, temporary_room("temp", "gone"));
        for (std::uint64_t n = 1; n <= 1'000; ++n) {
            tw::Json event = twbench::envelope_event(n);
            event["roomId"] = "temp";
            event["sequence"] = n;
            next.events.push_back(std::move(event));
        }
        commit(state.store, std::move(next));
        const auto start = twbench::Clock::now();
        const bool staged = tw::reap_temporary_rooms(state, kNow, [](tw::ServerState&, const tw::Result<bool>& removed) {
            if (!removed) {
                std::fprintf(stderr, "the removal failed: %s\n", removed.error().message.c_str());
                std::exit(1);
            }
        });
        if (!staged) {
            std::fprintf(stderr, "the pass removed nothing\n");
            std::exit(1);
        }
        const double pass_ms = twbench::seconds_since(start) * 1e3;
        const auto write_start = twbench::Clock::now();
        const auto group = state.store.claim_staged(true);
        tw::write_staged_group(state.store, group);
        writes_ms.push_back(twbench::seconds_since(write_start) * 1e3);
        const auto install_start = twbench::Clock::now();
        tw::answer_decided_writes(state);
        passes_ms.push_back(pass_ms + twbench::seconds_since(install_start) * 1e3);
        // The writer stops once it finds nothing more.
        state.store.claim_staged(true);
    }

    // False once nothing was left to purge.
    bool purge() {
        const auto start = twbench::Clock::now();
        // As a housekeeping pass stages it and the store's writer makes it.
        auto purge = std::make_shared<tw::StagedWrite>(tw::StagedWrite::RowPurge{tw::kRemovedRowsPerPass});
        state.store.stage(purge);
        tw::write_staged_group(state.store, state.store.claim_staged(true));
        state.store.take_decided();
        const double ms = twbench::seconds_since(start) * 1e3;
        state.store.claim_staged(true);
        const auto& purged = purge->purged;
        if (!purged) {
            std::fprintf(stderr, "purge: %s\n", purged.error().message.c_str());
            std::exit(1);
        }
        if (*purged == 0) return false;
        purges_ms.push_back(ms);
        return true;
    }
};

double longest(const std::vector<double>& runs) { return *std::max_element(runs.begin(), runs.end()); }

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    std::printf("housekeeping pass over temporary rooms, in %s\n", dir.path().c_str());
    std::printf("  idle, 100 rooms, 10 temporary:            %8.2f us per pass\n", idle_pass_us(dir.path()));
    Reaping small(dir.path(), 2'000);
    Reaping large(dir.path(), 1'000'000);
    // The two take turns, so drift in the machine's load touches both alike.
    for (int round = 0; round < 9; ++round) {
        small.reap();
        large.reap();
    }
    for (bool more = true; more;) {
        more = small.purge();
        more = large.purge() || more;
    }
    std::printf("  reaping 1,000 of 2,000 events:            %8.2f ms per pass under the lock, %8.2f ms commit\n",
                twbench::median(small.passes_ms), twbench::median(small.writes_ms));
    std::printf("  reaping 1,000 of 1,000,000 events:        %8.2f ms per pass under the lock, %8.2f ms commit\n",
                twbench::median(large.passes_ms), twbench::median(large.writes_ms));
    const double ratio = twbench::median(large.passes_ms) / twbench::median(small.passes_ms);
    twbench::Gates gates;
    std::printf("  ratio:                                    %8.2f (target <= 1.5) %s\n", ratio,
                gates.mark("reaping pass under the lock, 1,000,000 events against 2,000", ratio <= 1.5));
    std::printf("  purging 64 marked rows, of 2,000 events:  %8.2f ms per pass\n", twbench::median(small.purges_ms));
    std::printf("  purging 64 marked rows, of 1,000,000:     %8.2f ms per pass\n", twbench::median(large.purges_ms));
    std::printf("  longest hold of the server lock:          %8.2f ms (one reaping pass and its install)\n",
                std::max(longest(small.passes_ms), longest(large.passes_ms)));
    std::printf("  longest purging pass, without the lock:   %8.2f ms\n",
                std::max(longest(small.purges_ms), longest(large.purges_ms)));
    return gates.finish();
}
