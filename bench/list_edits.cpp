// What the lock's holder spends on an edit of the long lists once the edit
// is made, with 100 members and 100 bans and with 10,000 of each: a role
// given to one member (a record replaced), a ban added (a record appended),
// a ban lifted and a member kicked (a record removed from the middle of its
// list). For each, the staging of the change (the head's indexes follow
// it) and its installation once written (the committed indexes follow it),
// medians in microseconds, for the edit made in place (StateLists'
// replace, append and erase, as the commands make it) and for the same
// edit made on the whole list (StateLists::edit), with the ratio of the big
// community to the small one. Only figures: no gates.
//
// Usage: bench_list_edits [scratch directory]

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "store/metadata_edit.hpp"
#include "store_bench_support.hpp"

namespace {

using tw::Json;
using tw::LongList;

constexpr int kRounds = 40;

struct Figures {
    double stage_us;
    double install_us;
};

using Edit = std::function<void(tw::StateLists& lists, int round)>;

Figures measure(tw::Store& store, const Edit& edit) {
    std::vector<double> stages;
    std::vector<double> installs;
    for (int round = 0; round < kRounds; ++round) {
        auto prepared = tw::prepare_metadata_edit(store, [&](tw::CommunityDocument& working) -> tw::Result<void> {
            edit(working.lists, round);
            return {};
        });
        if (!prepared || !*prepared) twbench::RawDatabase::failed("edit");
        auto write = std::make_shared<tw::StagedWrite>(std::move(**prepared));
        auto start = twbench::Clock::now();
        store.stage(write);
        stages.push_back(twbench::seconds_since(start) * 1e6);
        tw::write_staged_group(store, store.claim_staged(true));
        start = twbench::Clock::now();
        const auto taken = store.take_decided();
        installs.push_back(twbench::seconds_since(start) * 1e6);
        if (!taken || taken->outcome.load() != tw::StagedWrite::durable) twbench::RawDatabase::failed("write");
    }
    return {twbench::median(stages), twbench::median(installs)};
}

struct Case {
    const char* name;
    Edit in_place;
    Edit whole;
};

std::string member_id(std::size_t n) { return "tw_m" + std::to_string(n); }

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"role given",
         [](tw::StateLists& lists, int round) {
             const std::size_t middle = lists.items(LongList::members).size() / 2;
             Json record = lists.items(LongList::members)[middle];
             record["roleIds"] = Json::array({"role-" + std::to_string(round)});
             lists.replace(LongList::members, middle, std::move(record));
         },
         [](tw::StateLists& lists, int round) {
             auto members = lists.edit_whole(LongList::members);
             (*members)[members->size() / 2]["roleIds"] = Json::array({"role-" + std::to_string(round)});
         }},
        {"ban added",
         [](tw::StateLists& lists, int round) {
             lists.append(LongList::bans, Json{{"userId", "tw_new" + std::to_string(round)}, {"reason", "spam"}});
         },
         [](tw::StateLists& lists, int round) {
             lists.append(LongList::bans, Json{{"userId", "tw_new" + std::to_string(round)}, {"reason", "spam"}});
         }},
        {"ban lifted",
         [](tw::StateLists& lists, int) { lists.erase(LongList::bans, lists.items(LongList::bans).size() / 2); },
         [](tw::StateLists& lists, int) {
             auto whole = lists.edit_whole(LongList::bans);
             auto& bans = whole->get_ref<Json::array_t&>();
             bans.erase(bans.begin() + static_cast<std::ptrdiff_t>(bans.size() / 2));
         }},
        {"member kicked",
         [](tw::StateLists& lists, int) { lists.erase(LongList::members, lists.items(LongList::members).size() / 2); },
         [](tw::StateLists& lists, int) {
             auto whole = lists.edit_whole(LongList::members);
             auto& members = whole->get_ref<Json::array_t&>();
             members.erase(members.begin() + static_cast<std::ptrdiff_t>(members.size() / 2));
         }},
    };
    return all;
}

tw::Store community(const std::filesystem::path& dir, std::size_t size) {
    tw::Store store = twbench::open_store_in(dir, "community-" + std::to_string(size));
    tw::CommunityDocument next = store.document();
    Json members = Json::array();
    Json bans = Json::array();
    for (std::size_t i = 0; i < size; ++i) {
        members.push_back(Json{{"id", member_id(i)},
                               {"name", "Member " + std::to_string(i)},
                               {"availability", "online"},
                               {"statusText", ""},
                               {"roleIds", Json::array()}});
        bans.push_back(Json{{"userId", "tw_b" + std::to_string(i)}, {"reason", "spam"}});
    }
    next.lists.set(LongList::members, std::move(members));
    next.lists.set(LongList::bans, std::move(bans));
    if (auto committed = tw::commit_change(store, std::move(next)); !committed || !*committed)
        twbench::RawDatabase::failed("community");
    return store;
}

}  // namespace

int main(int argc, char** argv) {
    twbench::ScratchDir dir(argc, argv);
    constexpr std::size_t kSmall = 100;
    constexpr std::size_t kBig = 10'000;
    std::vector<std::vector<Figures>> figures(2);
    for (int size = 0; size < 2; ++size) {
        tw::Store store = community(dir.path(), size == 0 ? kSmall : kBig);
        for (const Case& c : cases()) {
            figures[size].push_back(measure(store, c.in_place));
            figures[size].push_back(measure(store, c.whole));
        }
        if (auto closed = store.close(); !closed) twbench::RawDatabase::failed("close");
    }
    std::printf("the lock's share of a list edit, median us (%d rounds): %zu members and bans -> %zu\n", kRounds, kSmall,
                kBig);
    std::printf("%-14s %-9s %10s %10s %7s   %10s %10s %7s\n", "edit", "made", "stage", "stage", "ratio", "install",
                "install", "ratio");
    for (std::size_t i = 0; i < cases().size() * 2; ++i) {
        const Figures& small = figures[0][i];
        const Figures& big = figures[1][i];
        std::printf("%-14s %-9s %10.1f %10.1f %7.2f   %10.1f %10.1f %7.2f\n", cases()[i / 2].name,
                    i % 2 == 0 ? "in place" : "whole", small.stage_us, big.stage_us, big.stage_us / small.stage_us,
                    small.install_us, big.install_us, big.install_us / small.install_us);
    }
    return 0;
}
