// Opening a store of 200,000 events: read, decrypt, check and index every
// row, as every start of the server does.

#include "store_bench_support.hpp"

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    constexpr std::size_t kEvents = 200'000;
    {
        auto store = twbench::open_store_in(dir.path(), "store");
        const auto start = twbench::Clock::now();
        twbench::add_events(store, kEvents);
        std::printf("writing %zu events in one change: %.2f s\n", kEvents, twbench::seconds_since(start));
    }
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = twbench::Clock::now();
        auto store = twbench::open_store_in(dir.path(), "store");
        const double elapsed = twbench::seconds_since(start);
        std::printf("open, decrypt and index %zu events: %.2f s (%zu rooms indexed)\n",
                    store.document().events.size(), elapsed, store.event_index().rooms.size());
    }
    return 0;
}
