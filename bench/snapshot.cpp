// Cost of one viewer's snapshot, built and serialised as the sender sends it.
//
// The snapshot loop builds one snapshot per live connection on every dirty
// 75 ms tick, so this is the hottest path of the server. The community has
// 20 roles, 100 rooms (10 categories, overwrites on most rooms, some
// temporary rooms), 20 scheduled events and one "init" event per room, and
// 100, 1,000 or 5,000 members with full profiles, half of them online.
// Printed per member count: the median microseconds to build the snapshot,
// to serialise it, and in all, and the bytes produced, for a current and a
// legacy viewer (an ordinary member, so every visibility question is asked
// in full).

#include "realtime/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"
#include "community/event_index.hpp"
#include "snapshot_fixture.hpp"

namespace {

using twbench::Community;
using twbench::FixedClock;
using tw::Json;

struct Figures {
    double build_us = 0, dump_us = 0;
    std::size_t bytes = 0;
};

double median(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Rounds for about 0.5 s (at least 9); the median round, which other work on
// the machine disturbs least.
Figures measure(const Community& c, bool permissions_v2) {
    using clock = std::chrono::steady_clock;
    const FixedClock now;
    Figures f;
    std::vector<double> build, dump;
    // One buffer per sender, as the broadcast reuses it.
    std::string text;
    const auto start = clock::now();
    while (build.size() < 9 || clock::now() - start < std::chrono::milliseconds(500)) {
        const auto t0 = clock::now();
        const Json snapshot = tw::community_snapshot(c.document, c.index, c.viewer, permissions_v2, c.online, now);
        const auto t1 = clock::now();
        tw::json_compact_into(snapshot, text);
        const auto t2 = clock::now();
        build.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        dump.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        f.bytes = text.size();
    }
    f.build_us = median(build);
    f.dump_us = median(dump);
    return f;
}

}  // namespace

int main() {
    std::printf("community_snapshot for one viewer (20 roles, 100 rooms)\n");
    std::printf("  %-8s %-8s %12s %12s %12s %12s\n", "members", "client", "build us", "dump us", "total us", "bytes");
    for (std::size_t members : {100u, 1000u, 5000u}) {
        const Community c = twbench::community(members);
        for (bool v2 : {true, false}) {
            const Figures f = measure(c, v2);
            std::printf("  %-8zu %-8s %12.0f %12.0f %12.0f %12zu\n", members, v2 ? "current" : "legacy", f.build_us,
                        f.dump_us, f.build_us + f.dump_us, f.bytes);
        }
    }
    return 0;
}
