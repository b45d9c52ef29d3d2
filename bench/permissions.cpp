// Cost of one permission question as the member list grows.
//
// The snapshot asks has_permission for every room of every viewer on each
// 75 ms tick, so the cost of one question must not grow with the community
// beyond the one pass over "members" that finds the asking member. Printed:
//   full   has_permission(document, user, permission, room), the asking
//          member taken in turn from the whole list (an average look-up)
//   first  the same, asked by the first member of the list: everything but
//          the member look-up
//   viewer the snapshot's form: the member resolved once, each room resolved
//          once, then one question per room
// each for 100 and 5,000 members, with the ratio of the two.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "community/domain.hpp"
#include "fixture_ids.hpp"
#include "community/roles.hpp"

namespace {

using tw::Json;

using twbench::member_id;

std::string role_id(int i) { return twbench::uuid(i, i); }

// A community of the largest shape the limits allow around the member list:
// 50 roles, 50 rooms in 10 categories, each with a few overwrites.
Json community(std::size_t members) {
    std::uint64_t seed = 42;
    Json doc;
    doc["ownerId"] = member_id(seed);
    Json roles = Json::array();
    roles.push_back({{"id", tw::kEveryoneRoleId},
                     {"name", "@everyone"},
                     {"permissions", {"viewChannel", "sendMessages", "connect", "useSoundboard"}},
                     {"position", 0u}});
    for (int r = 1; r <= 50; ++r)
        roles.push_back({{"id", role_id(r)},
                         {"name", "role " + std::to_string(r)},
                         {"color", "#99aab5"},
                         {"permissions", {"pinMessages", "manageEvents"}},
                         {"position", static_cast<std::uint64_t>(r)}});
    doc["roles"] = std::move(roles);

    Json list = Json::array();
    for (std::size_t m = 0; m < members; ++m)
        list.push_back({{"id", member_id(seed)},
                        {"name", "Member " + std::to_string(m)},
                        {"username", "member" + std::to_string(m)},
                        {"image", ""},
                        {"publicKey", std::string(44, 'k')},
                        {"availability", "online"},
                        {"statusText", ""},
                        {"roleIds", {role_id(1 + m % 50), role_id(1 + (m * 7) % 50)}}});
    doc["members"] = std::move(list);

    Json categories = Json::array();
    for (int c = 0; c < 10; ++c)
        categories.push_back({{"id", role_id(1000 + c)},
                              {"name", "category"},
                              {"position", static_cast<std::uint64_t>(c)},
                              {"overwrites",
                               {{{"type", "role"}, {"targetId", tw::kEveryoneRoleId}, {"deny", {"viewChannel"}}},
                                {{"type", "role"}, {"targetId", role_id(1 + c)}, {"allow", {"viewChannel"}}}}}});
    doc["categories"] = std::move(categories);

    Json rooms = Json::array();
    for (int r = 0; r < 50; ++r) {
        Json overwrites = Json::array();
        for (int o = 0; o < 4; ++o)
            overwrites.push_back({{"type", "role"},
                                  {"targetId", role_id(1 + (r + o * 13) % 50)},
                                  {"allow", {"sendMessages"}},
                                  {"deny", {"pinMessages"}}});
        rooms.push_back({{"id", role_id(2000 + r)},
                         {"name", "room"},
                         {"type", r % 2 == 0 ? "chat" : "call"},
                         {"position", static_cast<std::uint64_t>(r)},
                         {"categoryId", role_id(1000 + r % 10)},
                         {"permissionsSynced", r % 3 == 0},
                         {"overwrites", std::move(overwrites)}});
    }
    doc["rooms"] = std::move(rooms);
    return doc;
}

// Runs `ask(i)` in rounds until about 0.3 s have passed; nanoseconds per call.
template <class Ask>
double ns_per_call(Ask&& ask) {
    using clock = std::chrono::steady_clock;
    std::uint64_t calls = 0, sink = 0;
    const auto start = clock::now();
    auto elapsed = clock::duration::zero();
    while (elapsed < std::chrono::milliseconds(300)) {
        for (int i = 0; i < 1000; ++i) sink += ask(calls++);
        elapsed = clock::now() - start;
    }
    if (sink == 42) std::puts("");  // keeps the calls observable
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

struct Figures {
    double full, first, viewer;
};

Figures measure(std::size_t member_count) {
    const Json doc = community(member_count);
    const auto members = tw::array_field(doc, "members");
    const auto rooms = tw::array_field(doc, "rooms");
    std::vector<std::string> room_ids;
    for (const Json& room : rooms) room_ids.emplace_back(tw::id_of(room));

    Figures f{};
    f.full = ns_per_call([&](std::uint64_t i) {
        return tw::has_permission(tw::StateRef(doc), tw::id_of(members[(i * 7919) % members.size()]), "sendMessages",
                                  room_ids[i % room_ids.size()]);
    });
    f.first = ns_per_call([&](std::uint64_t i) {
        return tw::has_permission(tw::StateRef(doc), tw::id_of(members[0]), "sendMessages",
                                  room_ids[i % room_ids.size()]);
    });

    std::vector<tw::ResolvedChannel> channels;
    for (const auto& id : room_ids) channels.push_back(*tw::resolve_channel(tw::StateRef(doc), id));
    const auto viewer = tw::resolve_member(tw::StateRef(doc), tw::id_of(members[members.size() / 2]));
    f.viewer = ns_per_call(
        [&](std::uint64_t i) { return tw::has_permission(viewer, "sendMessages", channels[i % channels.size()]); });
    return f;
}

}  // namespace

int main() {
    const Figures small = measure(100);
    const Figures large = measure(5000);
    std::printf("has_permission, ns per call   100 members  5,000 members   ratio\n");
    const auto row = [](const char* name, double a, double b) {
        std::printf("  %-26s %12.0f %14.0f %7.2f\n", name, a, b, b / a);
    };
    row("full (average member)", small.full, large.full);
    row("full (first member)", small.first, large.first);
    row("resolved viewer, per room", small.viewer, large.viewer);
    return 0;
}
