// Room games over "/socket": scripted python3-websockets players join a call
// on the real server and play one whole game of each mode to its end, while
// a member in the same call watches; nobody's view holds another player's
// hand, and only the artist's holds the word during a drawing round.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "community/roles.hpp"
#include "realtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
namespace dev = tw::dev_issuer;

const std::string kCall = "5d0c1a2b-0000-4000-8000-0000000000c2";

struct Seen {
    std::string name;
    std::vector<Json> states;
    std::vector<Json> errors;
};

// A call room on a running server with four members: three players and an
// observer.
struct GameCall {
    twtest::RealtimeCommunity community;
    std::vector<dev::SigningKeyPair> keys;
    std::optional<twtest::Server> server;

    GameCall() {
        community.config["iceServers"] = Json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
        community.rewrite();
        for (int i = 0; i < 4; ++i) keys.push_back(dev::new_signing_key_pair());
        community.seed([&](Json& state) {
            state["ownerId"] = dev::key_id(keys[0]);
            state["setupHash"] = nullptr;
            state["roles"] = Json::array(
                {{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "connect"}}}});
            state["rooms"] = Json::array({{{"id", kCall}, {"name", "games"}, {"type", "call"}}});
            state["members"] = Json::array();
            for (const auto& key : keys)
                state["members"].push_back({{"id", dev::key_id(key)}, {"roleIds", Json::array()}});
        });
        server.emplace(community);
    }

    // Runs the scripted players; what each client saw, by name.
    std::map<std::string, Seen> play(const std::string& mode, bool depart = false) {
        Json players = Json::array();
        for (int i = 0; i < 3; ++i) players.push_back(community.protocols(keys[i]));
        const Json script = {{"url", twtest::socket_url(*server)}, {"room", kCall},
                             {"mode", mode},                        {"players", players},
                             {"observer", community.protocols(keys[3])}, {"depart", depart}};
        const auto run = twtest::run_process(
            {"/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/game_players.py", script.dump()}, {}, {},
            90s);
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        std::map<std::string, Seen> seen;
        for (const Json& line : twtest::events_of(run.out))
            seen[line["name"]] = {line["name"], line["states"], line["errors"]};
        EXPECT_EQ(seen.size(), 4u) << run.out;
        return seen;
    }
};

TEST(RealtimeRoomGames, ScriptedPlayersFinishEveryModeWhileAnObserverSeesNoSecret) {
    GameCall call;
    ASSERT_TRUE(call.server->start()) << call.server->process().err();
    const auto& keys = call.keys;

    const struct {
        const char* mode;
        std::uint64_t total_score;  // every point the scripted play gives
    } modes[] = {{"trivia", 0}, {"cards", 5}, {"draw", 5 * (2 + 2 + 2)}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.mode);
        auto seen = call.play(mode.mode);
        ASSERT_EQ(seen.size(), 4u);
        std::map<std::string, std::string> member_of = {{"observer", dev::key_id(keys[3])}};
        for (int i = 0; i < 3; ++i) member_of["player" + std::to_string(i)] = dev::key_id(keys[i]);

        // Every card ever dealt, by the player it was dealt to.
        std::map<std::string, std::string> card_owner;
        for (const auto& [name, s] : seen)
            for (const Json& state : s.states)
                if (!state.is_null())
                    for (const Json& card : state["hand"]) card_owner[card["id"]] = name;
        if (std::string(mode.mode) == "cards") {
            EXPECT_GE(card_owner.size(), 21u);
        }

        for (const auto& [name, s] : seen) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(s.errors.empty()) << Json(s.errors);
            ASSERT_FALSE(s.states.empty());
            EXPECT_TRUE(s.states.back().is_null());  // the host ended it
            std::set<std::string> phases;
            for (const Json& state : s.states) {
                if (state.is_null()) continue;
                phases.insert(state["phase"]);
                EXPECT_EQ(state["game"], mode.mode);
                if (name == "observer") {
                    EXPECT_EQ(state["joined"], false);
                    EXPECT_EQ(state["hand"], Json::array());
                }
                for (const Json& card : state["hand"]) EXPECT_EQ(card_owner[card["id"]], name);
                const bool open_round = state["phase"] == "playing" || state["phase"] == "judging";
                if (open_round) {
                    const bool artist = mode.mode == std::string("draw") && state["leaderId"] == member_of[name];
                    EXPECT_EQ(state["word"].is_string(), artist) << state;
                }
                if (state["phase"] == "judging") {
                    for (const Json& a : state["answers"]) EXPECT_TRUE(a["userId"].is_null());
                }
                if (mode.mode == std::string("trivia") && state["phase"] == "playing") {
                    for (const Json& p : state["players"]) EXPECT_TRUE(p["score"].is_null());
                }
                EXPECT_GE(state["remainingMs"].get<std::int64_t>(), 0);
            }
            EXPECT_TRUE(phases.contains("playing"));
            EXPECT_TRUE(phases.contains("result"));
            EXPECT_TRUE(phases.contains("finished"));
            if (mode.mode == std::string("cards")) {
                EXPECT_TRUE(phases.contains("judging"));
            }
        }

        // The last view before the end: five rounds played, every point given.
        const auto& host = seen["player0"].states;
        ASSERT_GE(host.size(), 2u);
        const Json& last = host[host.size() - 2];
        EXPECT_EQ(last["phase"], "finished");
        EXPECT_EQ(last["round"], 5);
        std::uint64_t total = 0;
        for (const Json& p : last["players"]) total += p["score"].get<std::uint64_t>();
        if (std::string(mode.mode) == "trivia") {
            EXPECT_LE(total, 15u);  // one point per right answer
        } else {
            EXPECT_EQ(total, mode.total_score);
        }
        if (std::string(mode.mode) == "draw") {
            // The last word is shown to everyone once the game is finished.
            EXPECT_TRUE(last["word"].is_string());
            EXPECT_EQ(last["strokes"].size(), 1u);
        }
    }
}

TEST(RealtimeRoomGames, APlayerWhoseConnectionClosesIsDroppedAndTheOthersReturnToTheLobby) {
    GameCall call;
    ASSERT_TRUE(call.server->start()) << call.server->process().err();
    auto seen = call.play("draw", true);
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& [name, s] : seen) EXPECT_TRUE(s.errors.empty()) << name << Json(s.errors);
    // The host saw round 1 begin with three players, then the lobby of the
    // two who stayed, with round and revision kept and raised.
    const auto& host = seen["player0"].states;
    std::optional<Json> playing, back;
    for (const Json& state : host) {
        if (state.is_null()) continue;
        if (state["phase"] == "playing") playing = state;
        if (playing && state["phase"] == "lobby") back = state;
    }
    ASSERT_TRUE(playing && back);
    EXPECT_EQ((*playing)["players"].size(), 3u);
    EXPECT_EQ((*back)["players"].size(), 2u);
    EXPECT_EQ((*back)["round"], 1);
    EXPECT_EQ((*back)["strokes"], Json::array());
    EXPECT_GT((*back)["revision"].get<std::uint64_t>(), (*playing)["revision"].get<std::uint64_t>());
    EXPECT_EQ((*back)["remainingMs"], 0);
    EXPECT_TRUE(host.back().is_null());
    EXPECT_TRUE(seen["observer"].states.back().is_null());
}

}  // namespace
