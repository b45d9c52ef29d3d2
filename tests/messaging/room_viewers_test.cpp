#include "messaging/room_viewers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../community/fixture.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "messaging/device_connections.hpp"
#include "messaging/devices.hpp"
#include "messaging/room_events.hpp"
#include "server/connection_table.hpp"
#include "store/metadata_edit.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "support/staged_writes.hpp"
#include "voice/voice.hpp"

namespace {

using tw::Json;

std::string member(int n) { return "tw_" + std::string(63, 'a') + static_cast<char>('0' + n); }
std::string uid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

const std::string kRoom = uid(1);
const std::string kCategorised = uid(2);
const std::string kTemporary = uid(3);
const std::string kCategory = uid(4);
// Never in the document.
const std::string kUnknown = uid(5);
const std::string kRooms[] = {kRoom, kCategorised, kTemporary, kCategory, kUnknown};
constexpr int kPeople = 7;
constexpr std::size_t kConnectionIds = 24;

// One connection's answer: its member and its queue.
using Recipient = std::pair<std::string, const void*>;

// The full check, connection by connection: community access and
// "viewChannel" on the room, judged from the document alone.
std::vector<Recipient> judged_one_by_one(const tw::ServerState& state, const std::string& room) {
    const Json document = state.store.document().state_json();
    std::vector<Recipient> out;
    for (const auto& [id, entry] : state.realtime.connections) {
        const std::string member_id(tw::str_field(entry.identity, "id"));
        if (tw::fixture::access_by_scan(document, member_id) &&
            tw::has_permission(tw::StateRef(document), member_id, "viewChannel", room))
            out.emplace_back(member_id, entry.sender.queue.get());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Device ids the connections use: devices of their own, account keys (a
// member id) and the empty id of an identity without one.
const std::string kDevices[] = {"dev-0", "dev-1", "dev-2", member(0), member(1), ""};

std::vector<Recipient> device_connections_one_by_one(const tw::ServerState& state, const std::string& device) {
    std::vector<Recipient> out;
    for (const auto& [id, entry] : state.realtime.connections)
        if (tw::device_id_of(entry.identity) == device)
            out.emplace_back(std::string(id.begin(), id.end()), entry.sender.queue.get());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Recipient> device_connections_from_index(tw::ServerState& state, const std::string& device) {
    std::vector<Recipient> out;
    tw::for_each_device_connection(state, device, [&](const tw::Id16& id, const tw::ConnectionEntry& entry) {
        out.emplace_back(std::string(id.begin(), id.end()), entry.sender.queue.get());
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Recipient> from_index(tw::ServerState& state, const std::string& room) {
    std::vector<Recipient> out;
    tw::for_each_room_viewer(state, room, [&](std::string_view member_id, const tw::ConnectionEntry& entry) {
        out.emplace_back(std::string(member_id), entry.sender.queue.get());
    });
    std::sort(out.begin(), out.end());
    return out;
}

struct Changes {
    std::mt19937 rng{20261215};
    twtest::TempDir dir;
    std::optional<tw::ServerState> state;

    Changes() {
        auto lock = tw::FileLock::try_lock(dir.path() / "community.lock");
        EXPECT_TRUE(lock.has_value());
        Json first{{"id", uid(99)}, {"name", "Viewers"}, {"setupHash", nullptr}};
        auto store = tw::open_store(dir.path() / "community.enc", tw::Bytes(32, 5), tw::first_start_document(first),
                                    std::move(*lock));
        EXPECT_TRUE(store.has_value()) << store.error().message;
        state.emplace(std::move(*store), std::make_shared<std::atomic<bool>>(false), std::nullopt);
    }

    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    // People 0..5 may be members; 6 never is.
    std::string person() { return member(pick(kPeople)); }

    Json permissions() {
        Json out = Json::array();
        for (const char* name : {"viewChannel", "sendMessages", "administrator"})
            if (chance(name == std::string("administrator") ? 10 : 50)) out.push_back(name);
        return out;
    }
    Json overwrites() {
        Json out = Json::array();
        for (int n = pick(4); n > 0; --n) {
            const int kind = pick(3);
            const std::string target = kind == 0 ? person() : kind == 1 ? std::string(tw::kEveryoneRoleId)
                                                                        : std::string(chance(50) ? "r1" : "r2");
            Json entry{{"type", kind == 0 ? "member" : "role"}, {"targetId", target},
                       {"allow", Json::array()}, {"deny", Json::array()}};
            entry[chance(50) ? "allow" : "deny"].push_back("viewChannel");
            out.push_back(std::move(entry));
        }
        return out;
    }

    // A new state in which any of roles, overrides, members, bans, access,
    // the owner and the rooms themselves may differ.
    void change_state() {
        tw::CommunityDocument next = state->store.document();
        next.state = random_state();
        next.lists = {};
        auto committed = tw::commit_change(state->store, std::move(next));
        ASSERT_TRUE(committed.has_value()) << committed.error().message;
    }

    // The state change_state commits.
    Json random_state() {
        Json s = state->store.document().state_json();
        s["ownerId"] = chance(70) ? member(0) : person();
        s["roles"] = Json::array({{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", permissions()}},
                                  {{"id", "r1"}, {"permissions", permissions()}},
                                  {{"id", "r2"}, {"permissions", permissions()}}});
        s["members"] = Json::array();
        for (int p = 0; p + 1 < kPeople; ++p) {
            if (!chance(80)) continue;
            Json roles = Json::array();
            if (chance(40)) roles.push_back("r1");
            if (chance(40)) roles.push_back("r2");
            s["members"].push_back({{"id", member(p)}, {"roleIds", roles}});
        }
        s["bans"] = Json::array();
        for (int p = 0; p < kPeople; ++p)
            if (chance(10)) s["bans"].push_back({{"userId", member(p)}});
        s["access"] = Json::object();
        if (chance(30)) {
            Json approved = Json::object();
            for (int p = 0; p < kPeople; ++p)
                if (chance(50)) approved[member(p)] = true;
            s["access"] = {{"passwordHash", "hash"}, {"approved", approved}};
        }
        s["categories"] = Json::array({{{"id", kCategory}, {"name", "c"}, {"overwrites", overwrites()}}});
        s["rooms"] = Json::array();
        if (chance(90))
            s["rooms"].push_back({{"id", kRoom}, {"type", "chat"}, {"name", "a"}, {"overwrites", overwrites()}});
        s["rooms"].push_back({{"id", kCategorised},
                              {"type", "chat"},
                              {"name", "b"},
                              {"categoryId", kCategory},
                              {"permissionsSynced", chance(50)},
                              {"overwrites", overwrites()}});
        s["rooms"].push_back(
            {{"id", kTemporary}, {"type", "chat"}, {"name", "t"}, {"temporaryParentId", kRoom}, {"overwrites", overwrites()}});
        return s;
    }

    // A change as a command makes it, through the store's writer: every room
    // renamed, and now and then some of what views depend on changed as
    // change_state would (or nothing of it: a rename alone keeps the rooms'
    // sets).
    void edit_state() {
        const Json before = state->store.document().state_json();
        Json wanted = random_state();
        for (const char* part : {"ownerId", "roles", "members", "bans", "access", "categories", "rooms"})
            if (chance(70) && before.contains(part)) wanted[part] = before[part];
        for (Json& room : wanted["rooms"]) room["name"] = Json::array({"renamed", pick(1000)}).dump();
        const tw::MetadataChange edit = [&](tw::CommunityDocument& working) -> tw::Result<void> {
            twtest::edit_whole(working, [&](Json& whole) {
                for (auto& [key, value] : wanted.items()) whole[key] = value;
            });
            return {};
        };
        auto committed = twtest::commit_staged(state->store, tw::prepare_metadata_edit(state->store, edit));
        ASSERT_TRUE(committed.has_value()) << committed.error().message;
    }

    // A change of the state that touches nothing a view depends on.
    void save_device() {
        auto saved = twtest::commit_state(state->store, [&](Json& s) -> tw::Result<void> {
            s["devices"] = Json::array({{{"id", uid(1000 + pick(1000))}, {"accountId", person()}}});
            return {};
        });
        ASSERT_TRUE(saved.has_value());
    }

    tw::Id16 connection_id() {
        tw::Id16 id{};
        id[0] = static_cast<std::uint8_t>(1 + pick(static_cast<int>(kConnectionIds)));
        return id;
    }
    tw::ConnectionEntry entry() {
        tw::ConnectionEntry e;
        // Now and then an identity without a member id; often one of a
        // device of its own, now and then one whose device has no usable id.
        e.identity = chance(5) ? Json{{"name", "nobody"}} : Json{{"id", person()}};
        if (chance(50)) e.identity["device"] = {{"id", kDevices[pick(std::size(kDevices))]}};
        else if (chance(5)) e.identity["device"] = chance(50) ? Json{{"id", 7}} : Json("dev-0");
        e.sender = {std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
        return e;
    }

    void change_connections() {
        auto& connections = state->realtime.connections;
        switch (pick(7)) {
            case 0: connections.emplace(connection_id(), entry()); break;
            case 1: connections.erase(connection_id()); break;
            // The same id, another member or device.
            case 2: connections.insert_or_assign(connection_id(), entry()); break;
            case 3: {
                // Filled in after it is entered.
                auto& added = connections[connection_id()];
                if (added.identity.is_null()) added = entry();
                break;
            }
            case 4: tw::end_member_connections(*state, person(), tw::kLeftServerCode, "Left server"); break;
            case 5:
                // Re-authenticated: a new identity of the same member and
                // device, replaced in place.
                if (const auto live = connections.find(connection_id()); live != connections.end())
                    live->second.identity["name"] = "renewed " + std::to_string(pick(100));
                break;
            default:
                if (chance(5)) connections.clear();
                break;
        }
    }

    // More changes than the journal keeps, all cancelling out but one.
    void overflow_journal() {
        auto& connections = state->realtime.connections;
        for (std::size_t n = 0; n <= tw::ConnectionTable::kJournalLength; ++n) {
            const auto id = connection_id();
            if (connections.contains(id)) {
                auto kept = std::move(connections.at(id));
                connections.erase(id);
                connections.emplace(id, std::move(kept));
            } else {
                connections.emplace(id, entry());
                connections.erase(id);
            }
        }
        connections.insert_or_assign(connection_id(), entry());
    }
};

// Random changes of every kind the view of a room depends on, each followed by
// the index's answer for a few rooms against the full check of every
// connection, and the device index's answer for a few devices against a
// look at every connection.
TEST(RoomViewers, IndexAgreesWithTheFullCheckAfterRandomChanges) {
    Changes c;
    c.change_state();
    std::size_t viewers_seen = 0;
    std::size_t device_connections_seen = 0;
    for (int step = 0; step < 3000; ++step) {
        const int kind = c.pick(100);
        if (kind < 8) {
            c.change_state();
        } else if (kind < 14) {
            c.edit_state();
        } else if (kind < 16) {
            c.save_device();
        } else if (kind < 17) {
            c.overflow_journal();
        } else {
            c.change_connections();
        }
        for (int n = 0; n < 2; ++n) {
            const std::string& room = kRooms[c.pick(std::size(kRooms))];
            const auto expected = judged_one_by_one(*c.state, room);
            ASSERT_EQ(from_index(*c.state, room), expected) << "step " << step << " room " << room;
            viewers_seen += expected.size();
        }
        for (int n = 0; n < 2; ++n) {
            const std::string& device = kDevices[c.pick(std::size(kDevices))];
            const auto expected = device_connections_one_by_one(*c.state, device);
            ASSERT_EQ(device_connections_from_index(*c.state, device), expected) << "step " << step << " device " << device;
            device_connections_seen += expected.size();
        }
    }
    // The walk met many viewers, not only empty rooms.
    EXPECT_GT(viewers_seen, 3000u);
    EXPECT_GT(device_connections_seen, 1000u);
}

// Pushes go through the index: a viewer who loses the room by a change of
// its overrides gets nothing more, a new connection of a viewer gets the
// next push, and a gone connection gets none.
TEST(RoomViewers, PushesFollowOverridesAndConnections) {
    Changes c;
    tw::CommunityDocument next = c.state->store.document();
    next.state["ownerId"] = member(0);
    next.state["roles"] = Json::array({{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel"}}}});
    next.state["members"] = Json::array({{{"id", member(1)}, {"roleIds", Json::array()}},
                                         {{"id", member(2)}, {"roleIds", Json::array()}}});
    next.lists.edit_whole(tw::LongList::rooms) = Json::array({{{"id", kRoom}, {"type", "chat"}, {"name", "a"}}});
    ASSERT_TRUE(tw::commit_change(c.state->store, next).has_value());

    auto connect = [&](std::uint8_t n, int person) {
        tw::ConnectionEntry e;
        e.identity = Json{{"id", member(person)}};
        e.sender = {std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
        c.state->realtime.connections.emplace(tw::Id16{n}, e);
        return e.sender.queue;
    };
    auto pushed = [&](const std::shared_ptr<tw::OutboundQueue>& queue) {
        std::size_t n = 0;
        while (queue->try_pop()) ++n;
        return n;
    };
    auto push = [&] {
        tw::push_envelope(*c.state, Json{{"type", "envelope"}, {"id", uid(50)}, {"roomId", kRoom}, {"sequence", 1}});
        c.state->outbox->hand_over();
    };
    const auto one = connect(1, 1);
    const auto two = connect(2, 2);
    push();
    EXPECT_EQ(pushed(one), 1u);
    EXPECT_EQ(pushed(two), 1u);

    next = c.state->store.document();
    next.lists.edit_whole(tw::LongList::rooms)[0]["overwrites"] = Json::array(
        {{{"type", "member"}, {"targetId", member(2)}, {"allow", Json::array()}, {"deny", {"viewChannel"}}}});
    ASSERT_TRUE(tw::commit_change(c.state->store, next).has_value());
    const auto one_again = connect(3, 1);
    c.state->realtime.connections.erase(tw::Id16{1});
    push();
    EXPECT_EQ(pushed(one), 0u);
    EXPECT_EQ(pushed(two), 0u);
    EXPECT_EQ(pushed(one_again), 1u);
}

// The connections of each member, who is online and who hears what of the
// calls, as the indexes kept from the connection table answer them, against
// a walk over every connection after random changes of the connections,
// their capabilities, the community and the calls.
TEST(ConnectionIndexes, MembersAndPresenceAgreeWithAWalkAfterRandomChanges) {
    Changes c;
    const std::string calls[] = {uid(6), uid(7)};
    // Two call rooms in every state, one of them hidden now and then.
    const auto add_calls = [&] {
        tw::CommunityDocument next = c.state->store.document();
        for (const std::string& id : calls)
            next.lists.append(tw::LongList::rooms, {{"id", id}, {"type", "call"}, {"name", "call"}, {"overwrites", c.overwrites()}});
        ASSERT_TRUE(tw::commit_change(c.state->store, std::move(next)).has_value());
    };
    c.change_state();
    add_calls();
    constexpr std::int64_t kNow = 1'765'000'000'000;
    std::size_t listeners_seen = 0;
    std::size_t member_connections_seen = 0;
    for (int step = 0; step < 2000; ++step) {
        tw::ServerState& state = *c.state;
        const int kind = c.pick(100);
        if (kind < 6) {
            c.change_state();
            add_calls();
        } else if (kind < 9) {
            // Renamed, and now and then changed in what rights depend on.
            c.edit_state();
        } else if (kind < 11) {
            c.save_device();
        } else if (kind < 12) {
            c.overflow_journal();
        } else if (kind < 20) {
            // "largeVoice" declared on a live connection, in place, as a
            // "clientCapabilities" does.
            if (const auto live = state.realtime.connections.find(c.connection_id()); live != state.realtime.connections.end()) {
                live->second.capabilities.large_voice = true;
                state.realtime.connections.touch(live->first);
            }
        } else if (kind < 28) {
            // A session joins or leaves a call.
            tw::VoiceSession session;
            session.user_id = c.person();
            session.device_id = session.user_id;
            session.room_id = calls[c.pick(2)];
            session.session_id = uid(2000 + step);
            session.joined = true;
            const tw::Id16 id = c.connection_id();
            state.voice.voice_sessions.erase(id);
            if (c.chance(50)) state.voice.voice_sessions.emplace(id, std::move(session));
        } else {
            c.change_connections();
        }

        // Each member's connections and who is online.
        std::map<std::string, std::vector<tw::Id16>> walked;
        for (const auto& [id, entry] : state.realtime.connections) walked[std::string(tw::str_field(entry.identity, "id"))].push_back(id);
        std::map<std::string, std::vector<tw::Id16>> indexed;
        for (const auto& [member_id, ids] : tw::member_connections(state.realtime).connections_of)
            for (const tw::Id16& id : ids) indexed[member_id].push_back(id);
        for (auto* both : {&walked, &indexed})
            for (auto& [member_id, ids] : *both) std::sort(ids.begin(), ids.end());
        ASSERT_EQ(indexed, walked) << "step " << step;
        for (const auto& [member_id, ids] : walked) {
            std::vector<tw::Id16> visited;
            tw::for_each_member_connection(state.realtime, member_id,
                                           [&](const tw::Id16& id, tw::ConnectionEntry&) { visited.push_back(id); });
            std::sort(visited.begin(), visited.end());
            ASSERT_EQ(visited, ids) << "step " << step << " member " << member_id;
            member_connections_seen += ids.size();
        }

        // Who hears what of the calls: what each connection is shown, by
        // the full check of the document.
        const Json document = state.store.document().state_json();
        std::map<tw::Id16, std::string> expected;
        for (const auto& [id, entry] : state.realtime.connections) {
            const std::string_view user = tw::str_field(entry.identity, "id");
            if (!tw::fixture::access_by_scan(document, user)) continue;
            std::string shown(1, entry.capabilities.large_voice ? 'L' : 'S');
            for (const Json& room : tw::array_field(document, "rooms"))
                if (tw::is_text(tw::field(room, "type"), "call"))
                    shown +=
                        tw::has_permission(tw::StateRef(document), user, "viewChannel", tw::id_of(room)) ? '1' : '0';
            expected.emplace(id, std::move(shown));
        }
        tw::broadcast_voice_presence(state, kNow);
        state.outbox->hand_over();
        std::map<tw::Id16, std::string> grouped;
        for (const tw::PresenceGroup& group : state.voice.presence.groups)
            for (const tw::PresenceListener& listener : group.listeners)
                grouped.emplace(listener.id, (group.large_voice ? "L" : "S") + group.rooms);
        ASSERT_EQ(grouped, expected) << "step " << step;
        listeners_seen += grouped.size();
        // Every connection in a group was sent its presence.
        for (const auto& [id, entry] : state.realtime.connections) {
            std::size_t presences = 0;
            while (auto message = entry.sender.queue->try_pop())
                if (const auto* text = std::get_if<tw::OutboundText>(&*message))
                    presences += text->text->flat().find("\"voicePresence\"") != std::string::npos;
            ASSERT_EQ(presences, expected.contains(id) ? 1u : 0u) << "step " << step;
        }
    }
    EXPECT_GT(listeners_seen, 2000u);
    EXPECT_GT(member_connections_seen, 2000u);
}

}  // namespace
