#pragma once
// The benchmark community of the snapshot benchmarks: 20 roles, 100 rooms
// (10 categories, overwrites on most rooms, some temporary rooms), 20
// scheduled events with 30 interested members each, one "init" event per
// room, and members with full profiles, half of them online. Members hold
// two of 19 roles chosen by their number, so they fall into 19 role sets.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"
#include "community/event_index.hpp"
#include "fixture_ids.hpp"
#include "realtime/snapshot.hpp"

namespace twbench {

using tw::Json;

constexpr std::uint64_t kNow = 1'700'000'000'000;

struct Community {
    tw::CommunityDocument document;
    tw::EventIndex index;
    tw::OnlineUsers online;
    std::string viewer;
};

inline Community community(std::size_t member_count) {
    std::uint64_t seed = 7;
    Json doc = Json::object();
    doc["id"] = uuid(0, 0);
    doc["name"] = "Benchmark community";
    doc["ownerId"] = "tw_" + hex_id(seed);
    doc["channelLayoutRevision"] = 12u;

    Json roles = Json::array();
    roles.push_back({{"id", tw::kEveryoneRoleId},
                     {"name", "@everyone"},
                     {"color", "#99aab5"},
                     {"permissions", {"viewChannel", "sendMessages", "connect", "useSoundboard"}},
                     {"position", 0u}});
    for (int r = 1; r < 20; ++r)
        roles.push_back({{"id", uuid(1, r)},
                         {"name", "Role " + std::to_string(r)},
                         {"color", "#3366cc"},
                         {"permissions", {"pinMessages", "manageEvents", "deleteMessages"}},
                         {"position", static_cast<std::uint64_t>(r)}});
    doc["roles"] = std::move(roles);

    Json members = Json::array();
    Community out;
    for (std::size_t m = 0; m < member_count; ++m) {
        const std::string id = "tw_" + hex_id(seed);
        members.push_back({{"id", id},
                           {"name", "Member number " + std::to_string(m)},
                           {"username", "member" + std::to_string(m)},
                           {"image", "https://images.example/avatars/" + hex_id(seed).substr(0, 32) + ".webp"},
                           {"publicKey", hex_id(seed).substr(0, 43) + "="},
                           {"availability", m % 10 == 0 ? "invisible" : (m % 7 == 0 ? "dnd" : "online")},
                           {"statusText", m % 3 == 0 ? "Working on the next release" : ""},
                           {"statusExpiresAt", kNow + (m % 2 == 0 ? 60'000 : -60'000)},
                           {"roleIds", {uuid(1, 1 + m % 19), uuid(1, 1 + (m * 7) % 19)}}});
        if (m % 2 == 0) out.online.insert(id);
    }
    out.viewer = members[member_count / 2]["id"];
    doc["members"] = std::move(members);

    Json categories = Json::array();
    for (int c = 0; c < 10; ++c)
        categories.push_back({{"id", uuid(2, c)},
                              {"name", "Category " + std::to_string(c)},
                              {"position", static_cast<std::uint64_t>(c)},
                              {"overwrites",
                               {{{"type", "role"},
                                 {"targetId", uuid(1, 1 + c)},
                                 {"allow", {"viewChannel"}},
                                 {"deny", Json::array()}}}}});
    doc["categories"] = std::move(categories);

    Json rooms = Json::array();
    Json events = Json::array();
    for (int r = 0; r < 100; ++r) {
        Json room = {{"id", uuid(3, r)},
                     {"name", "room-" + std::to_string(r)},
                     {"type", r % 2 == 0 ? "chat" : "call"},
                     {"creatorId", doc["ownerId"]},
                     {"topic", "What this room is about"},
                     {"position", static_cast<std::uint64_t>(100 - r)},
                     {"categoryId", uuid(2, r % 10)},
                     {"permissionsSynced", r % 5 == 0}};
        if (r % 10 != 9) {
            Json overwrites = Json::array();
            overwrites.push_back({{"type", "role"},
                                  {"targetId", tw::kEveryoneRoleId},
                                  {"allow", Json::array()},
                                  {"deny", r % 4 == 0 ? Json({"viewChannel"}) : Json({"pinMessages"})}});
            for (int o = 0; o < 4; ++o)
                overwrites.push_back({{"type", "role"},
                                      {"targetId", uuid(1, 1 + (r + o * 5) % 19)},
                                      {"allow", {"viewChannel", "sendMessages"}},
                                      {"deny", {"manageEvents"}}});
            room["overwrites"] = std::move(overwrites);
        }
        if (r % 2 == 1) {
            room["userLimit"] = 25u;
            room["callQuality"] = {{"audioBitrate", 96u},
                                   {"camera", {{"bitrate", 800u}, {"fps", 30u}, {"height", 720u}}},
                                   {"screen", {{"bitrate", 1500u}, {"fps", 15u}, {"height", 1080u}}}};
        }
        if (r >= 95) {
            room["temporaryParentId"] = uuid(3, r - 90);
            room["temporaryCreatedAt"] = kNow;
        }
        rooms.push_back(std::move(room));
        events.push_back({{"id", uuid(4, r)}, {"roomId", uuid(3, r)}, {"kind", "init"}, {"sequence", 1u}});
        for (int e = 0; e < 20; ++e)
            events.push_back({{"id", uuid(5, r * 100 + e)},
                              {"roomId", uuid(3, r)},
                              {"kind", "message"},
                              {"sequence", static_cast<std::uint64_t>(e + 2)}});
    }
    doc["rooms"] = std::move(rooms);
    doc["events"] = std::move(events);
    doc["audit"] = Json::array();

    Json scheduled = Json::array();
    for (int e = 0; e < 20; ++e) {
        Json interested = Json::array();
        for (int i = 0; i < 30; ++i) interested.push_back(doc["members"][(e * 31 + i) % member_count]["id"]);
        scheduled.push_back({{"id", uuid(6, e)},
                             {"name", "Game night"},
                             {"location", "Lounge"},
                             {"roomId", e % 2 == 0 ? Json(uuid(3, e)) : Json(nullptr)},
                             {"status", "scheduled"},
                             {"public", false},
                             {"revision", 1u},
                             {"interestedIds", std::move(interested)}});
    }
    doc["scheduledEvents"] = std::move(scheduled);
    doc["soundboard"] = Json::array();
    doc["bans"] = Json::array({{{"userId", "tw_" + hex_id(seed)}, {"name", "x"}, {"reason", "spam"}}});

    out.document = tw::CommunityDocument::from_json(std::move(doc));
    out.index = tw::build_event_index(out.document);
    return out;
}

class FixedClock final : public tw::WallClock {
public:
    tw::SystemTime now() const override { return tw::SystemTime(std::chrono::milliseconds(kNow)); }
};

}  // namespace twbench
