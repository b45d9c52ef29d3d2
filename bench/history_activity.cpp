// Cost of one "history" page and of one member's activity summary as the
// community's stored events grow from 1,000 to 1,000,000 (five chat rooms,
// each opened by an "init" event, the rest encrypted messages).
//
// The page is the real handler over a real store: the room's sequence index
// finds the cursor and 100 events are copied under the server lock, and the
// outbox's hand-over after it serialises the reply onto the asking
// connection's queue; both are timed, so its cost should not grow with the
// store (target: the large community's page within 1.5 times the small
// one's). The summary reads the per-room counts kept with the event index,
// for every room the member may view (here all five), so it should not grow
// with the store either; its ratio is printed against the same target. The
// longest of them is printed as the longest hold of the lock (a page's
// hand-over, counted in it, runs after the lock's release). Each ratio is
// printed with PASS or FAILED against its target, then the verdict, and the
// process exits 1 when one is missed.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gates.hpp"
#include "messaging/activity.hpp"
#include "messaging/history_sharing.hpp"
#include "server/state.hpp"
#include "store_bench_support.hpp"

namespace {

constexpr std::size_t kRooms = 5;

// A community of `event_count` events and one member's connection to it.
struct Community {
    explicit Community(const std::filesystem::path& dir, std::size_t event_count);

    std::size_t event_count;
    std::unique_ptr<tw::ServerState> state;
    tw::Id16 connection{7};
    std::shared_ptr<tw::OutboundQueue> queue = std::make_shared<tw::OutboundQueue>();
    std::vector<double> page_us;
    std::vector<double> summary_us;

    void time_page();
    void time_summary();
};

Community::Community(const std::filesystem::path& dir, std::size_t count) : event_count(count) {
    auto store = twbench::open_store_in(dir, "events-" + std::to_string(event_count));
    tw::CommunityDocument next = store.document();
    tw::Json rooms = tw::Json::array();
    for (std::size_t r = 0; r < kRooms; ++r)
        rooms.push_back({{"id", "room-" + std::to_string(r)}, {"name", "room"}, {"type", "chat"}});
    next.lists.edit_whole(tw::LongList::rooms) = std::move(rooms);
    next.state["members"] = tw::Json::array({{{"id", "tw_reader"}}});
    next.lists.edit_whole(tw::LongList::activity_reads) = {
        {"tw_reader", {{"room-0", {{"generation", "init-0"}, {"sequence", event_count / kRooms / 2}}}}}};
    for (std::size_t n = 0; n < event_count; ++n) {
        tw::Json event = twbench::envelope_event(n, kRooms);
        if (n < kRooms) {
            event["kind"] = "init";
            event["id"] = "init-" + std::to_string(n);
        }
        next.events.push_back(std::move(event));
    }
    if (auto committed = tw::commit_change(store, std::move(next)); !committed) {
        std::fprintf(stderr, "populate: %s\n", committed.error().message.c_str());
        std::exit(1);
    }
    state = std::make_unique<tw::ServerState>(std::move(store), std::make_shared<std::atomic<bool>>(false),
                                              std::nullopt);
    state->realtime.connections.emplace(
        connection, tw::ConnectionEntry{{{"id", "tw_reader"}},
                                        {queue, std::make_shared<std::atomic<bool>>(false)},
                                        true,
                                        {}});
}

void Community::time_page() {
    // A cursor in the middle of the room, with full pages after it.
    const tw::Json request = {{"type", "history"}, {"roomId", "room-2"}, {"after", event_count / kRooms / 2}};
    const auto start = twbench::Clock::now();
    if (auto answered = tw::answer_history(*state, connection, "tw_reader", *tw::read_history_request(request)); !answered) std::exit(1);
    state->outbox->hand_over();
    page_us.push_back(twbench::seconds_since(start) * 1e6);
    if (!queue->try_pop()) std::exit(1);
}

void Community::time_summary() {
    const auto start = twbench::Clock::now();
    const auto summary =
        tw::room_activity_summary(state->store.document(), state->store.event_index(),
                                  tw::resolve_member(state->store, "tw_reader"), false);
    summary_us.push_back(twbench::seconds_since(start) * 1e6);
    if (summary.size() != kRooms) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    Community small(dir.path(), 1'000);
    Community large(dir.path(), 1'000'000);
    // The two take turns, so drift in the machine's load touches both alike.
    for (int round = 0; round < 2000; ++round) {
        small.time_page();
        large.time_page();
        if (round % 100 == 0) {
            small.time_summary();
            large.time_summary();
        }
    }
    const double page_small = twbench::median(small.page_us);
    const double page_large = twbench::median(large.page_us);
    const double summary_small = twbench::median(small.summary_us);
    const double summary_large = twbench::median(large.summary_us);
    double longest = 0;
    for (const auto* runs : {&small.page_us, &large.page_us, &small.summary_us, &large.summary_us})
        longest = std::max(longest, *std::max_element(runs->begin(), runs->end()));
    twbench::Gates gates;
    const auto line = [&](const char* what, const char* gate, double small_us, double large_us) {
        const double ratio = large_us / small_us;
        std::printf("  %-23s%12.1f   %16.1f   %5.2f (target <= 1.5) %s\n", what, small_us, large_us, ratio,
                    gates.mark(gate, ratio <= 1.5));
    };
    std::printf("median microseconds      1,000 events   1,000,000 events   ratio\n");
    line("history page (100)", "history page, 1,000,000 events against 1,000", page_small, page_large);
    line("activity summary", "activity summary, 1,000,000 events against 1,000", summary_small, summary_large);
    std::printf("  longest hold of the server lock: %.1f us (one page or summary)\n", longest);
    return gates.finish();
}
