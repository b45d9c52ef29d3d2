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
//
// `bench_snapshot_broadcast renames` measures instead what a server pays
// around room renames in a community of 329 members and 15 rooms, each but
// one seen through 10 or 36 member overwrites (as bench_metadata_commits
// seeds it): each round renames a room in a new state (the short keys
// copied, the layout revision bumped, the other rooms shared) and builds, with the list texts kept
// between rounds, one viewer's message (the requester's) and then the
// messages of 296 viewers. Printed: the one viewer's build p50/p90 in
// microseconds and the whole broadcast's p50 in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "base/shared_text_set.hpp"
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

// Rounds of a rename followed by one viewer's build and a broadcast.
int renames() {
    std::uint64_t seed = 31;
    const std::string owner = twbench::member_id(seed);
    std::vector<std::vector<std::string>> groups;
    for (const int size : {10, 10, 10, 10, 10, 10, 10, 10, 36, 36, 36, 36, 36, 36, 16, 16}) {
        auto& group = groups.emplace_back();
        for (int i = 0; i < size; ++i) group.push_back(twbench::member_id(seed));
    }
    tw::Json doc = tw::Json::object();
    doc["id"] = twbench::uuid(0, 0);
    doc["name"] = "Renames";
    doc["ownerId"] = owner;
    doc["roles"] = tw::Json::array({{{"id", "renamer"}, {"name", "Renamer"}, {"permissions", {"manageRooms"}}}});
    tw::Json members = tw::Json::array({{{"id", owner}, {"roleIds", tw::Json::array()}}});
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const auto& id : groups[g])
            members.push_back({{"id", id}, {"roleIds", g >= 8 && g < 14 ? tw::Json::array({"renamer"}) : tw::Json::array()}});
    doc["members"] = std::move(members);
    tw::Json rooms = tw::Json::array(), events = tw::Json::array();
    for (std::size_t g = 0; g < 14; ++g) {
        tw::Json overwrites = tw::Json::array({{{"type", "role"}, {"targetId", tw::kEveryoneRoleId},
                                                {"allow", tw::Json::array()}, {"deny", {"viewChannel"}}}});
        for (const auto& id : groups[g])
            overwrites.push_back(
                {{"type", "member"}, {"targetId", id}, {"allow", {"viewChannel"}}, {"deny", tw::Json::array()}});
        rooms.push_back({{"id", twbench::uuid(3, static_cast<int>(g))}, {"name", "room"}, {"type", "chat"},
                         {"position", g}, {"creatorId", owner}, {"overwrites", std::move(overwrites)}});
        if (g < 8)
            events.push_back({{"id", twbench::uuid(4, static_cast<int>(g))}, {"roomId", twbench::uuid(3, static_cast<int>(g))},
                              {"kind", "init"}, {"sequence", 1u}});
    }
    rooms.push_back({{"id", twbench::uuid(3, 14)}, {"name", "read"}, {"type", "chat"}, {"position", 14u},
                     {"creatorId", owner}});
    doc["rooms"] = std::move(rooms);
    doc["events"] = std::move(events);
    tw::CommunityDocument document = tw::CommunityDocument::from_json(std::move(doc));
    const tw::EventIndex index = tw::build_event_index(document);

    auto online_set = std::make_shared<tw::SharedTextSet>();
    std::vector<tw::SnapshotViewer> viewers;
    for (std::size_t g = 0; g < 14; ++g)
        for (const auto& id : groups[g]) {
            online_set->insert(id);
            viewers.push_back({id, true, true, true, true, true});
        }
    const tw::OnlineUsers online(std::shared_ptr<const tw::SharedTextSet>(std::move(online_set)));
    const tw::StateListTexts versions = tw::StateListTexts::fresh();
    tw::SnapshotListCache cache;
    const twbench::FixedClock clock;

    std::vector<double> one_us, all_ms;
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (std::size_t round = 0; round < 400 || Clock::now() - start < std::chrono::seconds(2); ++round) {
        // A rename: a new state with the short keys copied and one room
        // replaced, the other rooms shared.
        tw::CommunityDocument next;
        next.state = document.state;
        next.lists = document.lists;
        next.events = document.events;
        const std::size_t renamed = 8 + round % 6;
        next.lists.edit_item(tw::LongList::rooms, renamed)["name"] = "room " + std::to_string(round);
        next.state["channelLayoutRevision"] = round + 1;
        tw::StateListTexts texts = versions;
        texts.lists[static_cast<std::size_t>(tw::LongList::rooms)] = std::make_shared<const tw::ListText>();
        const tw::SnapshotLists lists = tw::SnapshotLists::of(next.lists, texts);
        const tw::SnapshotViewer& requester = viewers[80 + round % 216];
        auto t0 = Clock::now();
        const auto one = tw::snapshot_message_texts(next, index, lists, cache, std::span(&requester, 1), online, true, clock);
        auto t1 = Clock::now();
        const auto all = tw::snapshot_message_texts(next, index, lists, cache, viewers, online, true, clock);
        auto t2 = Clock::now();
        bytes += one[0]->size();
        one_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        all_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        document = std::move(next);
    }
    const std::size_t rounds = one_us.size();
    std::sort(one_us.begin(), one_us.end());
    std::printf("snapshot renames: %zu rounds, %zu viewers, one viewer p50 %.1f us p90 %.1f us (%zu bytes), "
                "all viewers p50 %.2f ms\n",
                rounds, viewers.size(), one_us[rounds / 2], one_us[rounds * 9 / 10], bytes / rounds,
                twbench::median(std::move(all_ms)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "renames") return renames();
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
