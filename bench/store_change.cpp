// The cost of one community change (copy the document, rename a room,
// persist, install) with 1,000 and with 200,000 stored events. Copies share
// the events, so the two should cost about the same. The gate (the large
// store's change within 1.5 times the small one's) is printed with PASS or
// FAILED; exits 1 when it is missed.

#include "gates.hpp"
#include "store_bench_support.hpp"

namespace {

struct Figures {
    double copy_us;
    double change_ms;
};

Figures measure(tw::Store& store, int rounds) {
    std::vector<double> copies;
    std::vector<double> changes;
    for (int i = 0; i < rounds; ++i) {
        const auto start = twbench::Clock::now();
        tw::CommunityDocument next = store.document();
        copies.push_back(twbench::seconds_since(start) * 1e6);
        next.lists.edit_whole(tw::LongList::rooms)[3]["name"] = "renamed " + std::to_string(i);
        next.audit.push_back(tw::Json{{"action", "updateRoom"}, {"userId", "tw_bench"}, {"at", std::to_string(i)}});
        auto committed = tw::commit_change(store, std::move(next));
        if (!committed || !*committed) {
            std::fprintf(stderr, "change failed\n");
            std::exit(1);
        }
        changes.push_back(twbench::seconds_since(start) * 1e3);
    }
    return {twbench::median(copies), twbench::median(changes)};
}

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    constexpr int kRounds = 200;

    auto small = twbench::open_store_in(dir.path(), "small");
    twbench::add_events(small, 1'000);
    auto large = twbench::open_store_in(dir.path(), "large");
    twbench::add_events(large, 200'000);

    // Alternate, so drifts of the disk touch both alike.
    std::vector<Figures> small_runs;
    std::vector<Figures> large_runs;
    for (int pass = 0; pass < 3; ++pass) {
        small_runs.push_back(measure(small, kRounds));
        large_runs.push_back(measure(large, kRounds));
    }
    const auto pick = [](const std::vector<Figures>& runs, double Figures::*field) {
        std::vector<double> values;
        for (const auto& r : runs) values.push_back(r.*field);
        return twbench::median(values);
    };
    const double small_change = pick(small_runs, &Figures::change_ms);
    const double large_change = pick(large_runs, &Figures::change_ms);
    std::printf("one-room change, median of %d, in %s\n", kRounds, dir.path().c_str());
    std::printf("  1,000 events:   copy %8.1f us   change %8.3f ms\n", pick(small_runs, &Figures::copy_us), small_change);
    std::printf("  200,000 events: copy %8.1f us   change %8.3f ms\n", pick(large_runs, &Figures::copy_us), large_change);
    const double ratio = large_change / small_change;
    twbench::Gates gates;
    std::printf("  ratio 200,000 / 1,000: %.2f (target <= 1.5) %s\n", ratio,
                gates.mark("change with 200,000 events against 1,000", ratio <= 1.5));
    return gates.finish();
}
