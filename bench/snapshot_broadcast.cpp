// Cost of one broadcast's snapshot messages against one viewer's.
//
// The benchmark community (bench/snapshot_fixture.hpp) with 1,000 members,
// each with one registered device, plus 200 devices of former members. 512
// viewers: the 500 online members and a second connection of 12 of them;
// one in 16 is a legacy client, one in 16 a current client without
// capabilities, the rest current clients with every capability. Printed: the
// median milliseconds of building and serialising all 512 messages at once,
// of one viewer's message built alone, and their ratio (target: at most 10,
// and the whole call within one 75 ms snapshot tick); then the bytes the
// returned texts hold (each shared string counted once) against the sum of
// the texts' sizes, and the resident memory before the first broadcast and
// once the last one's texts are dropped. The two targets are printed with
// PASS or FAILED, the verdict last, and the process exits 1 when one is
// missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "gates.hpp"
#include "realtime/snapshot_messages.hpp"
#include "snapshot_fixture.hpp"
#include "store_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds for about a second (at least 9); the median round in milliseconds.
template <class Work>
double median_ms(Work work) {
    std::vector<double> rounds;
    const auto start = Clock::now();
    while (rounds.size() < 9 || Clock::now() - start < std::chrono::seconds(1)) {
        const auto t0 = Clock::now();
        work();
        rounds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return twbench::median(std::move(rounds));
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

int main() {
    twbench::Community c = twbench::community(1000);
    tw::Json devices = tw::Json::array();
    std::uint64_t seed = 99;
    for (const tw::Json& member : c.document.state["members"])
        devices.push_back({{"id", twbench::uuid(7, static_cast<int>(devices.size()))},
                           {"accountId", member["id"]},
                           {"publicKey", twbench::hex_id(seed).substr(0, 43) + "="}});
    for (int d = 0; d < 200; ++d)
        devices.push_back({{"id", twbench::uuid(8, d)}, {"accountId", twbench::member_id(seed)}});
    c.document.state["devices"] = std::move(devices);

    const auto& members = c.document.state["members"];
    std::vector<std::string> ids;
    for (std::size_t m = 0; m < members.size(); m += 2) ids.push_back(members[m]["id"]);
    for (std::size_t m = 0; m < 12; ++m) ids.push_back(members[m * 40]["id"]);
    std::vector<tw::SnapshotViewer> viewers;
    for (std::size_t v = 0; v < ids.size(); ++v) {
        const bool legacy = v % 16 == 0, bare = v % 16 == 1;
        const bool all = !legacy && !bare;
        viewers.push_back({ids[v], !legacy, all, all, all, all});
    }

    const twbench::FixedClock clock;
    std::vector<tw::SharedTextPtr> texts;
    const std::size_t rss_before = resident_bytes();
    const double whole = median_ms([&] {
        texts.clear();
        texts = tw::snapshot_message_texts(c.document, c.index, viewers, c.online, true, clock);
    });
    std::unordered_set<const tw::SharedText*> distinct;
    std::unordered_set<const std::string*> owners;
    std::size_t held = 0, sizes = 0, pieces = 0;
    for (const auto& text : texts) {
        sizes += text->size();
        if (!distinct.insert(text.get()).second) continue;
        pieces += text->pieces().size();
        for (const auto& owner : text->owners())
            if (owners.insert(owner.get()).second) held += owner->size();
    }
    texts.clear();
    const std::size_t rss_after = resident_bytes();
    const tw::SnapshotViewer& one = viewers[2];
    const double alone = median_ms([&] {
        const tw::Json devices_list = tw::member_device_list(c.document);
        const std::string text =
            tw::json_compact(tw::snapshot_message(c.document, c.index, one, c.online, true, devices_list, clock));
    });

    std::printf("snapshot broadcast: %zu viewers (%zu distinct texts, %zu pieces), 1000 members, 20 roles, "
                "100 rooms\n",
                viewers.size(), distinct.size(), pieces);
    twbench::Gates gates;
    std::printf("  all viewers %.2f ms, one viewer alone %.2f ms, ratio %.2f (target <= 10 and <= 75 ms): ratio %s, "
                "all viewers %s\n",
                whole, alone, whole / alone, gates.mark("all viewers against one", whole / alone <= 10.0),
                gates.mark("all viewers within one snapshot tick", whole <= 75.0));
    std::printf("  texts hold %.2f MB in %zu shared strings for %.2f MB of messages (%.1f%%)\n", held / 1e6,
                owners.size(), sizes / 1e6, 100.0 * static_cast<double>(held) / static_cast<double>(sizes));
    std::printf("  resident %.1f MB before the first broadcast, %.1f MB after the last one's texts are dropped\n",
                rss_before / 1e6, rss_after / 1e6);
    return gates.finish();
}
