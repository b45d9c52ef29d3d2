// Typing marks between real clients: one member types from one of two
// connections while another member, a member who cannot see the rooms and
// the typer's second connection listen.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "realtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using twtest::PeerKind;
using twtest::RealtimeCommunity;
using twtest::Server;
namespace dev = tw::dev_issuer;

// The position in this list is the room number used throughout the test: typing() takes it as an
// argument and the marks at the end are spelled with it. kRoomNames runs parallel, so a room added
// here needs a name there too, or the lookup with at() throws while seeding.
const std::vector<std::string> kRooms = {"5d0c1a2b-0000-4000-8000-000000000001", "5d0c1a2b-0000-4000-8000-000000000002",
                                         "5d0c1a2b-0000-4000-8000-000000000003"};
const std::vector<std::string> kRoomNames = {"first", "second", "third"};

using twtest::expect;
using twtest::send;
// An index outside kRooms throws from at(), so a mistyped room number can't turn into a message
// for some other room.
Json typing(std::size_t room, bool active) {
    return send({{"type", "typing"}, {"roomId", kRooms.at(room)}, {"active", active}});
}

// Narrows a peer's raw output step by step, from text to events, then to messages, then to those
// of type "typing". An empty result therefore means that no typing message was recorded, whatever
// else the peer received.
std::vector<Json> typing_messages(const std::string& out) {
    return twtest::of_type(twtest::messages_of(twtest::events_of(out)), "typing");
}

TEST(RealtimeTyping, MarksReachOtherMembersWhoSeeTheRoomWithinTheBudget) {
    RealtimeCommunity community;
    const auto typer = dev::new_signing_key_pair();
    const auto viewer = dev::new_signing_key_pair();
    const auto blind = dev::new_signing_key_pair();
    const std::string typer_id = dev::key_id(typer);
    community.seed([&](Json& state) {
        state["ownerId"] = typer_id;
        state["setupHash"] = nullptr;
        // The same denial is put on every room, so the blind member still connects and gets a
        // snapshot but has no room in which a mark could be visible.
        const Json hidden{{"type", "member"}, {"targetId", dev::key_id(blind)}, {"deny", {"viewChannel"}}};
        state["rooms"] = Json::array();
        for (std::size_t i = 0; i < kRooms.size(); ++i)
            state["rooms"].push_back(Json{{"id", kRooms[i]},
                                          {"name", kRoomNames.at(i)},
                                          {"type", i == 1 ? "call" : "chat"},
                                          {"overwrites", {hidden}}});
        state["members"] = Json::array();
        for (const auto* keys : {&typer, &viewer, &blind})
            state["members"].push_back(Json{{"id", dev::key_id(*keys)}, {"roleIds", Json::array()}});
    });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // Each listener stays until the server is renamed, which happens once
    // everything about typing has been said.
    const Json listen = Json::array({expect("snapshot"), expect("Finished", 60)});
    auto typer_elsewhere =
        twtest::start_peer(PeerKind::node, twtest::peer_script(server, community.protocols(typer), listen));
    auto viewer_peer =
        twtest::start_peer(PeerKind::python, twtest::peer_script(server, community.protocols(viewer), listen));
    auto blind_peer =
        twtest::start_peer(PeerKind::node, twtest::peer_script(server, community.protocols(blind), listen));
    // Typing may start only after every listener has its snapshot. A mark sent before a listener
    // was connected would be missing from its output and the comparison below would fail.
    for (auto* peer : {typer_elsewhere.get(), viewer_peer.get(), blind_peer.get()})
        ASSERT_TRUE(peer->wait_for_stdout("snapshot", 20s)) << peer->err();

    // Eleven messages: the last is over the budget of ten and is dropped.
    // The mark in the third room then ends with the connection.
    const auto typer_events = twtest::run_peer(
        PeerKind::python,
        twtest::peer_script(server, community.protocols(typer),
                            Json::array({expect("snapshot"), typing(0, true), typing(0, true), typing(0, false),
                                         typing(1, true), typing(0, true), typing(1, false), typing(2, true),
                                         typing(2, true), typing(2, true), typing(2, true), typing(1, true),
                                         Json{{"ping", "done"}}})));
    // The message over the budget is dropped silently: the sender gets no error, and none of its
    // own marks come back to it.
    EXPECT_TRUE(twtest::of_type(twtest::messages_of(typer_events), "error").empty());
    EXPECT_TRUE(twtest::of_type(twtest::messages_of(typer_events), "typing").empty());
    // The ping goes out after the eleventh typing message, so its pong shows that the connection
    // survived going over the budget.
    EXPECT_EQ(std::count_if(typer_events.begin(), typer_events.end(), [](const Json& e) { return e["event"] == "pong"; }),
              1);

    // The peer prints each message as a string inside a JSON event, which is why the quotes are
    // searched for with backslashes. The script never stops typing in the third room, so this text
    // can only come from the connection's end.
    const std::string last_stop = R"(false,\"roomId\":\")" + kRooms[2];
    ASSERT_TRUE(viewer_peer->wait_for_stdout(last_stop, 20s)) << viewer_peer->out();
    twtest::run_peer(PeerKind::python,
                     twtest::peer_script(server, community.protocols(typer),
                                         Json::array({expect("snapshot"),
                                                      send({{"type", "updateServer"}, {"name", "Finished"}}),
                                                      expect("success")})));
    // Output is read only after the peers have exited, so the checks for silence below cover
    // everything they received up to the rename.
    for (auto* peer : {typer_elsewhere.get(), viewer_peer.get(), blind_peer.get()}) ASSERT_EQ(peer->wait(30s), 0);

    const auto heard = typing_messages(viewer_peer->out());
    std::vector<std::string> marks;
    for (const auto& m : heard) {
        // A room that isn't in the list gives index 3, which shows up as a wrong mark instead of
        // reading past the end.
        const std::size_t room = std::find(kRooms.begin(), kRooms.end(), m["roomId"]) - kRooms.begin();
        marks.push_back(std::to_string(room) + (m["active"] == true ? "+" : "-"));
        EXPECT_EQ(m["userId"], typer_id);
        EXPECT_EQ(m["sourceId"], heard.front()["sourceId"]);
    }
    // Repeats add nothing, and typing in another room first stops the previous one. After "0+",
    // "0-" and "1+", the message for room 0 yields "1-", "0+"; the later stop for room 1 finds
    // nothing to end. Room 2 then yields "0-", "2+", its three repeats are silent, the eleventh
    // message is dropped, and closing gives "2-".
    EXPECT_EQ(marks, (std::vector<std::string>{"0+", "0-", "1+", "1-", "0+", "0-", "2+", "2-"}));
    ASSERT_FALSE(heard.empty());
    const std::string source = heard.front()["sourceId"];
    EXPECT_TRUE(tw::is_hyphenated_uuid(source) && source == tw::normalize_uuid(source)) << source;
    EXPECT_TRUE(typing_messages(typer_elsewhere->out()).empty());
    EXPECT_TRUE(typing_messages(blind_peer->out()).empty());
    ASSERT_EQ(server.interrupt(), 0);
}

}  // namespace
