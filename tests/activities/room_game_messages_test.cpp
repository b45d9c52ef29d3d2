/*
 * Drives the room game messages from request to queued text, against a real store and server
 * state. The Call fixture puts connections and voice sessions into the state by hand, send()
 * passes a request to the handler, and texts() and its callers read back what reached a
 * connection's queue. A connection must be entered before it sends, and looking at a queue empties
 * it, so what a check sees depends on the looks before it. Time is a plain argument, so deadlines
 * pass by adding milliseconds and not by waiting.
 */
#include "activities/room_game_messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "activities/room_games.hpp"
#include "community/roles.hpp"
#include "game_view.hpp"
#include "platform/file_lock.hpp"
#include "server/outbound.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "voice/voice.hpp"

namespace {

using tw::Json;

// The default room of enter(), send() and game(); the other call is there to show that its
// connections are left out.
constexpr const char* kCall = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOtherCall = "22222222-2222-4222-8222-222222222222";
constexpr std::int64_t kNow = 1'765'000'000'000;

// A distinct id for each small n: member(1) is "tw_" and 64 times 'b', member(9) the same with
// 'j'.
std::string member(int n) { return "tw_" + std::string(64, static_cast<char>('a' + n)); }

// Members 1 to 9 exist, without roles of their own, so what they may do in the two calls comes
// from the everyone role or, for member 1, from being the owner. A test that enters a connection
// above 9 needs `as` to name one of these members.
Json call_community() {
    Json members = Json::array();
    for (int n = 1; n <= 9; ++n) members.push_back({{"id", member(n)}, {"roleIds", Json::array()}});
    return {{"id", "00000000-0000-4000-8000-000000001234"},
            {"ownerId", member(1)},
            {"roles", Json::array({{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "connect"}}}})},
            {"members", members},
            {"rooms", Json::array({{{"id", kCall}, {"type", "call"}, {"creatorId", member(1)}},
                                   {{"id", kOtherCall}, {"type", "call"}, {"creatorId", member(1)}}})}};
}

// A server state with connections in calls; the real voice check decides
// who takes part.
struct Call {
    // Declared before the state so that it is destroyed after it: the store held there was opened
    // on files in this directory.
    twtest::TempDir dir;
    // Optional because the state can only be built in the constructor's body, once the store is
    // open.
    std::optional<tw::ServerState> state;
    // Copies that share their queue with the connection's entry, so a test can still read or drain
    // a queue after erasing the connection from the state.
    std::vector<std::pair<int, tw::ConnectionSender>> senders;

    Call() {
        // The lock comes first because open_store takes it over together with the path and the
        // first community.
        auto lock = tw::FileLock::try_lock(dir.path() / "community.lock");
        EXPECT_TRUE(lock.has_value());
        auto store = tw::open_store(dir.path() / "community.enc", tw::Bytes(32, 3), call_community(), std::move(*lock));
        EXPECT_TRUE(store.has_value());
        state.emplace(std::move(*store), std::make_shared<std::atomic<bool>>(false), std::nullopt);
    }
    // Only the first byte differs, so ids are distinct for n from 0 to 255; 256 would wrap round
    // to the id of 0.
    static tw::Id16 id(int n) {
        tw::Id16 out{};
        out[0] = static_cast<std::uint8_t>(n);
        return out;
    }
    static std::string session(int n) { return "session-" + std::to_string(n); }
    // Connection n of member `as` (n when 0) in `room`'s call.
    void enter(int n, const std::string& room = kCall, bool games = true, int as = 0) {
        // One sender goes to two places: the server writes through the entry's copy, and texts()
        // reads the same queue through the copy in `senders`.
        tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
        tw::ConnectionEntry entry;
        entry.identity = Json{{"id", member(as == 0 ? n : as)}};
        entry.sender = sender;
        entry.capabilities.room_games = games;
        state->realtime.connections.emplace(id(n), std::move(entry));
        // The voice session is set up directly and not through a join message, so entering queues
        // no text. Use each n once per Call: a second emplace would keep the old entry, while
        // `senders` would gain a queue that nothing writes to.
        tw::VoiceSession voice;
        voice.user_id = member(as == 0 ? n : as);
        voice.room_id = room;
        voice.session_id = session(n);
        voice.joined = true;
        state->voice.voice_sessions.emplace(id(n), std::move(voice));
        senders.emplace_back(n, sender);
    }
    // Fills in the fields a request leaves out from the current state, so that a test names only
    // what it wants to bend. Returns "ok" or the text of the refusal. The request must be one that
    // read_room_game accepts, as its result is used at once, and `as` must be the same as in
    // enter(), or the member passed along differs from the connection's.
    std::string send(int n, Json request, std::int64_t now = kNow, int as = 0) {
        // Only a missing key is filled in. A value given on purpose, even null or of the wrong
        // type, goes through as it is; "partyId" and "round" also stay absent while the room has
        // no game.
        if (!request.contains("roomId")) request["roomId"] = kCall;
        if (!request.contains("sessionId")) request["sessionId"] = session(n);
        if (!request.contains("partyId") && game()) request["partyId"] = game()->id;
        if (!request.contains("round") && game()) request["round"] = game()->round;
        request["type"] = "roomGame";
        auto handled = tw::handle_room_game_message(*state, tw::voice_session_active, id(n), member(as == 0 ? n : as),
                                                    *tw::read_room_game(request), now);
        return handled ? "ok" : handled.error().message;
    }
    // Null when the room has no game. The pointer leads into the state's own map, so it must not
    // be used once the game has ended or its last player has gone.
    tw::RoomGame* game(const std::string& room = kCall) {
        auto found = state->activities.games_by_room.find(room);
        return found == state->activities.games_by_room.end() ? nullptr : &found->second;
    }
    // Every text queued for connection n since the last look, once what
    // waited for the lock's release has been handed over.
    std::vector<tw::SharedTextPtr> texts(int n) {
        // Actions leave their texts in the outbox, so without this step the queues would look
        // empty after a successful send.
        state->outbox->hand_over();
        // Keeps the shared texts and not flat strings, because one test compares which strings the
        // texts are made of.
        std::vector<tw::SharedTextPtr> out;
        for (auto& [k, sender] : senders) {
            if (k != n) continue;
            while (auto message = sender.queue->try_pop()) out.push_back(std::get<tw::OutboundText>(*message).text);
        }
        return out;
    }
    // Empties the queue like texts(), but gives parsed messages, so exact spelling and key order
    // are lost; tests of those read the texts themselves.
    std::vector<Json> received(int n) {
        std::vector<Json> out;
        for (const auto& text : texts(n)) out.push_back(Json::parse(text->flat()));
        return out;
    }
    // The last "gameState" of connection n since the last look; absent when none came.
    std::optional<Json> last_state(int n) {
        // Returns the whole message, with the view under "state", which is null once the game is
        // gone. The other messages of this look, such as a "success", are thrown away, so a test
        // that needs them must call received() instead.
        std::optional<Json> last;
        for (Json& m : received(n))
            if (m["type"] == "gameState") last = std::move(m);
        return last;
    }
    // Forgets what is queued so far, so that the next look shows only what later steps caused.
    void drain() {
        for (auto& [k, sender] : senders) received(k);
    }
};

TEST(RoomGameMessages, JoinCreatesBroadcastsAndAnswers) {
    Call c;
    c.enter(1);
    c.enter(2);
    c.enter(3, kCall, false);  // in the call, without the capability
    c.enter(4, kOtherCall);
    c.enter(5);                 // watches without joining

    // A connection without the capability and one with a wrong session id get the same refusal as
    // somebody outside the call.
    EXPECT_EQ(c.send(3, {{"action", "join"}, {"game", "draw"}}), "Join this voice call first");
    EXPECT_EQ(c.send(1, {{"action", "join"}, {"game", "draw"}, {"sessionId", "other"}}), "Join this voice call first");
    EXPECT_EQ(c.send(1, {{"action", "join"}, {"game", "chess"}}), "Choose an available game");
    EXPECT_EQ(c.send(1, {{"action", "start"}}), "The game has ended");
    EXPECT_EQ(c.game(), nullptr);
    // A refusal is only returned to the caller: none of the five connections gets a text, and no
    // game was left behind.
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(c.received(n).empty()) << n;

    const std::string request_id = "0e0e0e0e-0000-4000-8000-000000000002";
    ASSERT_EQ(c.send(1, {{"action", "join"}, {"game", "draw"}, {"requestId", request_id}}), "ok");
    ASSERT_NE(c.game(), nullptr);
    EXPECT_EQ(c.game()->revision, 1u);
    const auto to_host = c.received(1);
    // The view comes first and the success behind it, so a client has the new state by the time it
    // learns that its request went through.
    ASSERT_EQ(to_host.size(), 2u);
    EXPECT_EQ(to_host[0]["type"], "gameState");
    EXPECT_EQ(to_host[0]["roomId"], kCall);
    EXPECT_EQ(to_host[0]["sessionId"], Call::session(1));
    const Json& view = to_host[0]["state"];
    EXPECT_EQ(view["phase"], "lobby");
    EXPECT_EQ(view["round"], 0);
    EXPECT_EQ(view["rounds"], 5);
    EXPECT_EQ(view["hostId"], member(1));
    EXPECT_EQ(view["joined"], true);
    EXPECT_EQ(view["revision"], 1);
    EXPECT_EQ(view["remainingMs"], 0);
    EXPECT_EQ(view["players"], Json::parse(R"([{"id":")" + member(1) + R"(","score":0}])"));
    std::vector<std::string> keys;
    // Holds the exact set of keys. A key added to the view fails here until it is listed, so
    // nothing new reaches the viewers unnoticed.
    for (auto& [k, v] : view.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"answered", "answers", "correctChoice", "game", "hand", "hostId", "id",
                                              "joined", "leaderId", "options", "phase", "players", "prompt",
                                              "remainingMs", "revision", "round", "rounds", "strokes", "submitted",
                                              "winnerId", "word"}));
    EXPECT_EQ(to_host[1], Json({{"type", "success"}, {"requestId", request_id}}));
    const auto spectator = c.last_state(5);
    ASSERT_TRUE(spectator);
    EXPECT_EQ((*spectator)["state"]["joined"], false);
    EXPECT_EQ((*spectator)["state"]["id"], c.game()->id);
    EXPECT_TRUE(c.received(3).empty());  // no capability, no view
    EXPECT_TRUE(c.received(4).empty());  // another room's call

    // A success only for a request id in one of the usual UUID forms.
    const struct {
        Json request_id;
        bool answered;
    } ids[] = {{"{0E0E0E0E-0000-4000-8000-000000000002}", true},
               {"urn:uuid:0e0e0e0e-0000-4000-8000-000000000002", true},
               {"0e0e0e0e000040008000000000000002", true},
               {"abc", false},
               {7, false}};
    // The first round makes 2 a player; the other four repeat a join already made. They are
    // accepted and answered with a view, but change nothing, which is why two players and revision
    // 2 are expected after five joins.
    for (const auto& r : ids) {
        ASSERT_EQ(c.send(2, {{"action", "join"}, {"game", "draw"}, {"requestId", r.request_id}}), "ok");
        const auto got = c.received(2);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front()["type"], "gameState");
        EXPECT_EQ(got.back()["type"] == "success", r.answered) << r.request_id;
    }
    EXPECT_EQ(c.game()->players.size(), 2u);
    EXPECT_EQ(c.game()->revision, 2u);

    EXPECT_EQ(c.send(5, {{"action", "join"}, {"game", "cards"}}), "Another game is already open");
    EXPECT_EQ(c.send(5, {{"action", "start"}}), "Join this game first");
    // An id of the wrong type is treated like one of another game, not as a missing one.
    EXPECT_EQ(c.send(1, {{"action", "start"}, {"partyId", "stale"}}), "The game session changed");
    EXPECT_EQ(c.send(1, {{"action", "start"}, {"partyId", 5}}), "The game session changed");
    c.drain();
    EXPECT_EQ(c.send(2, {{"action", "end"}}), "Only the host can end the game");
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(c.received(n).empty()) << n;  // refusals send nothing

    // The host ends it: everyone in the call hears "state": null; an action
    // with the old id then finds no game, and a new game has a new id.
    const std::string old_id = c.game()->id;
    // Connection 3 is not among those asked below, since without the capability it is not told of
    // the end either.
    ASSERT_EQ(c.send(1, {{"action", "end"}}), "ok");
    EXPECT_EQ(c.game(), nullptr);
    for (int n : {1, 2, 5}) {
        const auto last = c.last_state(n);
        ASSERT_TRUE(last) << n;
        EXPECT_TRUE((*last)["state"].is_null());
    }
    EXPECT_EQ(c.send(1, {{"action", "start"}, {"partyId", old_id}}), "The game has ended");
    ASSERT_EQ(c.send(2, {{"action", "join"}, {"game", "cards"}}), "ok");
    // The same old id now gets a different answer: with no game in the room "The game has ended",
    // with a new one there "The game session changed".
    EXPECT_EQ(c.send(2, {{"action", "start"}, {"partyId", old_id}}), "The game session changed");

    // The last player leaving removes the game.
    ASSERT_EQ(c.send(2, {{"action", "leave"}}), "ok");
    EXPECT_EQ(c.game(), nullptr);
    EXPECT_TRUE((*c.last_state(5))["state"].is_null());
}

TEST(RoomGameMessages, EachActionIsJudgedWhereItRuns) {
    Call c;
    for (int n = 1; n <= 3; ++n) c.enter(n);
    for (int n = 1; n <= 2; ++n) ASSERT_EQ(c.send(n, {{"action", "join"}, {"game", "trivia"}}), "ok");
    ASSERT_EQ(c.send(1, {{"action", "start"}}), "ok");
    // Compared after the table of cases, to show that neither the refusals nor the repeated join
    // counted as a change.
    const auto revision = c.game()->revision;
    // A "join" comes before the game session is judged; "end" and "leave"
    // after it, without the round's check; the rest also meet that check.
    const struct {
        int connection;
        Json request;
        const char* answer;
    } cases[] = {
        {2, {{"action", "join"}, {"game", "trivia"}, {"partyId", "stale"}, {"round", 7}}, "ok"},
        {3, {{"action", "join"}, {"game", "trivia"}, {"partyId", "stale"}}, "Join between rounds"},
        {2, {{"action", "end"}, {"round", 7}}, "Only the host can end the game"},
        {2, {{"action", "leave"}, {"partyId", "stale"}}, "The game session changed"},
        {3, {{"action", "leave"}}, "Join this game first"},
        {2, {{"action", "dance"}, {"partyId", "stale"}}, "The game session changed"},
        {3, {{"action", "dance"}}, "Join this game first"},
        {2, {{"action", "dance"}, {"round", 7}}, "This round has ended"},
        {2, {{"action", "dance"}}, "Unknown game action"},
        {1, {{"action", "start"}, {"round", 7}}, "A round is in progress"},
    };
    // Together the rows fix the order of the checks: the game session, then being a player, then
    // the round, then the action's name. So "dance" is called unknown only when the first three
    // hold. A "start" with round 7 is refused because a round is running, not for its number.
    for (const auto& k : cases) EXPECT_EQ(c.send(k.connection, k.request), k.answer) << k.request;
    EXPECT_EQ(c.game()->revision, revision);
    EXPECT_EQ(c.game()->players.size(), 2u);

    // Leaving works with a wrong round number, and a trivia game with one player left falls back
    // to the lobby.
    ASSERT_EQ(c.send(2, {{"action", "leave"}, {"round", 7}}), "ok");
    EXPECT_EQ(c.game()->players.size(), 1u);
    EXPECT_EQ(c.game()->phase, tw::GamePhase::lobby);
    // The explicit null keeps send() from filling in the round, so this also shows that "end" does
    // without one.
    ASSERT_EQ(c.send(1, {{"action", "end"}, {"round", nullptr}}), "ok");
    EXPECT_EQ(c.game(), nullptr);
}

TEST(RoomGameMessages, EightyActionsPerWindowOfTenSeconds) {
    Call c;
    c.enter(1);
    c.enter(2, kCall, false);
    // Opens the window at kNow and is the first of the eighty. Repeated joins suit the count
    // because they succeed without changing the game.
    ASSERT_EQ(c.send(1, {{"action", "join"}, {"game", "trivia"}}), "ok");
    // Messages 2 to 80 come in the last millisecond of the window, 9'999 after its start; the next
    // one at that same moment is the 81st and is refused.
    for (int i = 2; i <= 80; ++i) ASSERT_EQ(c.send(1, {{"action", "join"}, {"game", "trivia"}}, kNow + 9'999), "ok") << i;
    EXPECT_EQ(c.send(1, {{"action", "join"}, {"game", "trivia"}}, kNow + 9'999), "Too many game actions. Wait a moment.");
    // A refused message counts too, and does not open a new window.
    EXPECT_EQ(c.state->activities.game_action_windows.at(Call::id(1)).count, 81u);
    // Exactly 10'000 after the start is already outside the old window, so a new one begins here
    // and this message is its first.
    EXPECT_EQ(c.send(1, {{"action", "join"}, {"game", "trivia"}}, kNow + 10'000), "ok");
    EXPECT_EQ(c.state->activities.game_action_windows.at(Call::id(1)).count, 1u);
    EXPECT_EQ(c.state->activities.game_action_windows.at(Call::id(1)).start, kNow + 10'000);
    // Outside the call nothing is counted.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.send(2, {{"action", "join"}, {"game", "trivia"}}), "Join this voice call first");
    EXPECT_FALSE(c.state->activities.game_action_windows.contains(Call::id(2)));
    // The window of a closed connection goes at the next sweep.
    c.state->realtime.connections.erase(Call::id(1));
    tw::sweep_room_games(*c.state, tw::voice_session_active, kNow + 10'001);
    EXPECT_TRUE(c.state->activities.game_action_windows.empty());
}

TEST(RoomGameMessages, EachViewerSeesOnlyWhatItMay) {
    Call c;
    for (int n = 1; n <= 4; ++n) c.enter(n);
    c.enter(9);  // a spectator
    for (int n = 1; n <= 4; ++n) ASSERT_EQ(c.send(n, {{"action", "join"}, {"game", "cards"}}), "ok");
    c.drain();
    ASSERT_EQ(c.send(1, {{"action", "start"}}), "ok");
    // The reference stays good throughout this part, because the game is neither ended nor left by
    // its players.
    tw::RoomGame& game = *c.game();
    // Indexed by connection number, so view 9 is the spectator's and the places of unused numbers
    // stay null.
    std::vector<Json> views(10);
    // Reads the newest view of all five and empties their queues. A failed ASSERT leaves only this
    // lambda, not the test around it.
    auto refresh = [&] {
        for (int n : {1, 2, 3, 4, 9}) {
            auto last = c.last_state(n);
            ASSERT_TRUE(last) << n;
            views[n] = (*last)["state"];
        }
    };
    refresh();
    for (int n = 1; n <= 4; ++n) {
        ASSERT_EQ(views[n]["hand"].size(), 7u);
        // Players stand in the order they joined, so connection n is player n - 1.
        EXPECT_EQ(views[n]["hand"][0]["id"], game.players[n - 1].hand[0].id);
        EXPECT_EQ(views[n]["remainingMs"], 120'000);
    }
    EXPECT_EQ(views[9]["hand"], Json::array());
    EXPECT_EQ(views[9]["joined"], false);
    // No view names a card of another player.
    for (int viewer : {1, 2, 3, 4, 9}) {
        const std::string text = views[viewer].dump();
        for (int n = 1; n <= 4; ++n) {
            if (n == viewer) continue;
            for (const auto& card : game.players[n - 1].hand) EXPECT_EQ(text.find(card.id), std::string::npos);
        }
    }
    // Connection 1 leads the round and plays no card, so the third submission is the last one
    // awaited and judging begins.
    for (int n = 2; n <= 4; ++n)
        ASSERT_EQ(c.send(n, {{"action", "submit"}, {"cardId", game.players[n - 1].hand[0].id}}, kNow + 1), "ok");
    refresh();
    EXPECT_EQ(game.phase, tw::GamePhase::judging);
    EXPECT_EQ(views[9]["answers"].size(), 3u);
    for (const Json& a : views[9]["answers"]) EXPECT_TRUE(a["userId"].is_null());
    EXPECT_EQ(views[2]["answered"], true);
    EXPECT_EQ(views[1]["answered"], false);
    EXPECT_EQ(views[9]["submitted"], 3);
    // The judging time runs from the last card, not from the start: sent at kNow + 1 it ends at
    // kNow + 60'001, which leaves 60'000 in the view made at kNow + 1.
    EXPECT_EQ(views[9]["remainingMs"], 60'000);
    ASSERT_EQ(c.send(1, {{"action", "choose"}, {"answerId", game.answers[0].id}}, kNow + 2), "ok");
    refresh();
    for (const Json& a : views[9]["answers"]) EXPECT_TRUE(a["userId"].is_string());
    EXPECT_EQ(views[9]["winnerId"], game.answers[0].member_id);
    EXPECT_EQ(views[9]["remainingMs"], 0);

    // Draw: the word reaches the artist alone until the result.
    Call d;
    for (int n = 1; n <= 3; ++n) d.enter(n);
    d.enter(9);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(d.send(n, {{"action", "join"}, {"game", "draw"}}), "ok");
    ASSERT_EQ(d.send(1, {{"action", "start"}}), "ok");
    ASSERT_EQ(d.send(1, {{"action", "stroke"}, {"points", Json::parse("[[0.1,0.2]]")}, {"color", "#ffffff"}, {"width", 2}}), "ok");
    // Copied so that it can be compared with the views that are fetched after it.
    const std::string word = d.game()->word;
    EXPECT_EQ((*d.last_state(1))["state"]["word"], word);
    for (int n : {2, 3, 9}) {
        const Json view = (*d.last_state(n))["state"];
        EXPECT_TRUE(view["word"].is_null()) << n;
        EXPECT_EQ(view["strokes"].size(), 1u);
        // With the quotes around it the search finds the word only as a string of its own, not as
        // a part of some longer text.
        EXPECT_EQ(view.dump().find("\"" + word + "\""), std::string::npos);
    }
    // The round goes on after the first right guess; the second is the last one missing, so the
    // word is then shown to all, the spectator included.
    ASSERT_EQ(d.send(2, {{"action", "guess"}, {"guess", word}}), "ok");
    ASSERT_EQ(d.send(3, {{"action", "guess"}, {"guess", word}}), "ok");
    for (int n : {1, 2, 3, 9}) EXPECT_EQ((*d.last_state(n))["state"]["word"], word) << n;

    // Trivia: scores and the right choice only once revealed.
    Call t;
    for (int n = 1; n <= 2; ++n) t.enter(n);
    for (int n = 1; n <= 2; ++n) ASSERT_EQ(t.send(n, {{"action", "join"}, {"game", "trivia"}}), "ok");
    ASSERT_EQ(t.send(1, {{"action", "start"}}), "ok");
    const auto right = t.game()->correct_choice;
    // Player 1 has chosen right but 2 has not answered yet. A visible score would tell 2 that the
    // choice was right, so it must read null until the round is over.
    ASSERT_EQ(t.send(1, {{"action", "submit"}, {"choice", right}}), "ok");
    Json view = (*t.last_state(2))["state"];
    EXPECT_TRUE(view["players"][0]["score"].is_null());
    EXPECT_TRUE(view["correctChoice"].is_null());
    EXPECT_EQ(view["options"].size(), 4u);
    ASSERT_EQ(t.send(2, {{"action", "submit"}, {"choice", right}}), "ok");
    view = (*t.last_state(2))["state"];
    EXPECT_EQ(view["phase"], "result");
    EXPECT_EQ(view["players"][0]["score"], 1);
    EXPECT_EQ(view["correctChoice"], right);
}

// The last "gameState" text of each viewer is exactly the compact JSON of
// what the view's rules let that viewer see at `now`.
void expect_views_as_described(Call& c, const std::vector<int>& viewers, std::int64_t now) {
    // Each viewer must have been sent a view since the last look, and `now` must be the time that
    // view was made with, or "remainingMs" differs.
    for (int n : viewers) {
        std::optional<std::string> last;
        // Picks out the views without parsing: in the compact text "type" is the last key. The raw
        // text is kept because the comparison is byte for byte.
        for (const auto& text : c.texts(n))
            if (const std::string flat = text->flat(); flat.ends_with(R"("type":"gameState"})")) last = flat;
        ASSERT_TRUE(last) << "viewer " << n;
        const tw::RoomGame* game = c.game();
        // The session id is read from the state, so a test that changes it there has the changed
        // one expected here.
        const Json expected = {{"roomId", kCall},
                               {"sessionId", c.state->voice.voice_sessions.at(Call::id(n)).session_id},
                               {"state", game ? twtest::expected_game_view(*game, Call::id(n), now) : Json(nullptr)},
                               {"type", "gameState"}};
        EXPECT_EQ(*last, tw::json_compact(expected)) << "viewer " << n;
    }
}

TEST(RoomGameMessages, EveryViewIsTheCompactTextOfWhatItsViewerMaySee) {
    {
        Call c;
        for (int n : {1, 2, 3, 4, 9}) c.enter(n);
        // A session id the writer must escape.
        c.state->voice.voice_sessions.at(Call::id(9)).session_id = "se\"ss\\ion\u00e9\n";
        const std::vector<int> all = {1, 2, 3, 4, 9};
        std::int64_t now = kNow;
        // Moves the clock on by one millisecond per action and checks all viewers after it, so a
        // wrong view is caught at the step that caused it.
        const auto step = [&](int n, Json request) {
            ASSERT_EQ(c.send(n, std::move(request), ++now), "ok");
            expect_views_as_described(c, all, now);
        };
        for (int n = 1; n <= 4; ++n) step(n, {{"action", "join"}, {"game", "cards"}});
        step(1, {{"action", "start"}});
        tw::RoomGame& game = *c.game();
        for (int n = 2; n <= 4; ++n) step(n, {{"action", "submit"}, {"cardId", game.players[n - 1].hand[0].id}});
        ASSERT_EQ(game.phase, tw::GamePhase::judging);
        step(1, {{"action", "choose"}, {"answerId", game.answers[1].id}});
        step(1, {{"action", "next"}});
        // One player leaving in the middle of a round, and then the end, where the expected state
        // is null for everybody.
        step(3, {{"action", "leave"}});
        step(1, {{"action", "end"}});
    }
    {
        Call d;
        for (int n : {1, 2, 3, 9}) d.enter(n);
        const std::vector<int> all = {1, 2, 3, 9};
        std::int64_t now = kNow;
        const auto step = [&](int n, Json request) {
            ASSERT_EQ(d.send(n, std::move(request), ++now), "ok");
            expect_views_as_described(d, all, now);
        };
        for (int n = 1; n <= 3; ++n) step(n, {{"action", "join"}, {"game", "draw"}});
        step(1, {{"action", "start"}});
        // Mixes whole and fractional coordinates, including both 0 and 1, since the written view
        // must spell the numbers just as Json does.
        step(1, {{"action", "stroke"}, {"points", Json::parse("[[0.12345,1],[0,0.5]]")}, {"color", "#ef6b73"}, {"width", 8}});
        step(1, {{"action", "stroke"}, {"points", Json::parse("[[1,0]]")}, {"color", "#ffffff"}, {"width", 2}});
        // A wrong guess is still accepted with "ok" and sends the views again, so it belongs in
        // the comparison.
        step(2, {{"action", "guess"}, {"guess", "not the word"}});
        const std::string word = d.game()->word;
        step(2, {{"action", "guess"}, {"guess", word}});
        step(3, {{"action", "guess"}, {"guess", word}});
        ASSERT_EQ(d.game()->phase, tw::GamePhase::result);
        step(1, {{"action", "next"}});
        step(2, {{"action", "clear"}});
    }
    {
        Call t;
        for (int n : {1, 2, 9}) t.enter(n);
        const std::vector<int> all = {1, 2, 9};
        std::int64_t now = kNow;
        const auto step = [&](int n, Json request) {
            ASSERT_EQ(t.send(n, std::move(request), ++now), "ok");
            expect_views_as_described(t, all, now);
        };
        for (int n = 1; n <= 2; ++n) step(n, {{"action", "join"}, {"game", "trivia"}});
        // Plays all five rounds: the first opens with "start", the others with "next". Player 1 is
        // right each time, while 2 sticks to choice 0, right or not.
        for (int round = 1; round <= 5; ++round) {
            if (round == 1)
                step(1, {{"action", "start"}});
            else
                step(1, {{"action", "next"}});
            step(1, {{"action", "submit"}, {"choice", t.game()->correct_choice}});
            step(2, {{"action", "submit"}, {"choice", 0}});
        }
        // A "next" after the fifth result finishes the game instead of opening a sixth round.
        step(1, {{"action", "next"}});
        ASSERT_EQ(t.game()->phase, tw::GamePhase::finished);
        // The time left as the broadcast finds it, also from the sweep.
        ASSERT_EQ(t.send(1, {{"action", "start"}}, now + 5), "ok");
        tw::sweep_room_games(*t.state, tw::voice_session_active, now + 24'000);
        // Called directly so that the viewers surely get a text, even if the sweep found nothing
        // to change. The time left must be counted from this call's `now`, not from when the round
        // began.
        tw::broadcast_game_state(*t.state, tw::voice_session_active, std::nullopt, now + 24'000);
        expect_views_as_described(t, all, now + 24'000);
    }
}

// The part of a view every viewer sees alike is written once for each
// change of the game and shared by all the views until the next; each
// viewer's text is put together only after the lock is let go, through the
// outbox, and the answer comes behind it.
TEST(RoomGameMessages, ViewsAreWrittenOncePerChangeAndPutTogetherAfterTheLock) {
    Call c;
    for (int n : {1, 2, 3, 8, 9}) c.enter(n);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(c.send(n, {{"action", "join"}, {"game", "draw"}}), "ok");
    ASSERT_EQ(c.send(1, {{"action", "start"}}), "ok");
    // Forty strokes make the canvas by far the largest part of a view, which is what shared_of
    // relies on to find the shared string.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(c.send(1, {{"action", "stroke"}, {"points", Json::parse("[[0.111,0.222],[0.333,0.444]]")},
                             {"color", "#17202a"}, {"width", 4}}),
                  "ok");
    c.drain();
    // The largest string a text holds: the shared part, with the canvas.
    const auto shared_of = [](const tw::SharedText& text) {
        const std::string* largest = nullptr;
        for (const auto& owner : text.owners())
            if (largest == nullptr || owner->size() > largest->size()) largest = owner.get();
        return largest;
    };
    const std::string request_id = "0e0e0e0e-0000-4000-8000-000000000007";
    ASSERT_EQ(c.send(2, {{"action", "guess"}, {"guess", "wrong"}, {"requestId", request_id}}), "ok");
    // The action has succeeded, yet nothing is queued: the texts wait in the outbox until texts()
    // hands them over.
    for (auto& [n, sender] : c.senders) EXPECT_TRUE(sender.queue->empty()) << n;
    // Holds addresses, since equal contents would not show that the string was written only once.
    // After the loop they are compared but not followed.
    std::vector<const std::string*> shared;
    for (int n : {1, 2, 3, 8, 9}) {
        const auto texts = c.texts(n);
        // Connection 2 made the request, so behind its view it also gets the success; the others
        // get the view alone.
        ASSERT_EQ(texts.size(), n == 2 ? 2u : 1u) << n;
        shared.push_back(shared_of(*texts.front()));
        EXPECT_GT(shared.back()->size(), 40 * 27u);
        if (n == 2) {
            EXPECT_EQ(Json::parse(texts.back()->flat())["type"], "success");
        }
    }
    for (const std::string* each : shared) EXPECT_EQ(each, shared.front());

    // Sent again without a change (a member joins the call again): the
    // same part; after a change, a new one.
    tw::broadcast_game_state(*c.state, tw::voice_session_active, std::nullopt, kNow + 1);
    // The loop above emptied this queue, so the front text is the one from the broadcast just
    // made. The same holds for the check after the next guess.
    EXPECT_EQ(shared_of(*c.texts(9).front()), shared.front());
    ASSERT_EQ(c.send(3, {{"action", "guess"}, {"guess", "still wrong"}}), "ok");
    EXPECT_NE(shared_of(*c.texts(9).front()), shared.front());
}

TEST(RoomGameMessages, TheSweepDropsDepartedPlayersAndAppliesDeadlines) {
    Call c;
    for (int n = 1; n <= 3; ++n) c.enter(n);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(c.send(n, {{"action", "join"}, {"game", "cards"}}), "ok");
    ASSERT_EQ(c.send(1, {{"action", "start"}}), "ok");
    // Used across several sweeps below; it stays valid because the game keeps at least one player
    // until the last of them.
    tw::RoomGame& game = *c.game();
    ASSERT_EQ(c.send(2, {{"action", "submit"}, {"cardId", game.players[1].hand[0].id}}), "ok");
    c.drain();

    // Nothing due: nothing sent.
    tw::sweep_room_games(*c.state, tw::voice_session_active, kNow + 119'999);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(c.received(n).empty());
    // The answering time is up with one card in: judging.
    tw::sweep_room_games(*c.state, tw::voice_session_active, kNow + 120'000);
    EXPECT_EQ(game.phase, tw::GamePhase::judging);
    // The judge gets 60'000 from the sweep's time: 120'000 + 60'000 = 180'000 after the start.
    EXPECT_EQ(game.deadline, kNow + 180'000);
    EXPECT_EQ((*c.last_state(3))["state"]["phase"], "judging");
    // The judge lets the time pass: a result without a winner.
    const auto revision = game.revision;
    tw::sweep_room_games(*c.state, tw::voice_session_active, kNow + 180'000);
    EXPECT_EQ(game.phase, tw::GamePhase::result);
    EXPECT_FALSE(game.winner.has_value());
    EXPECT_EQ(game.revision, revision + 1);
    EXPECT_TRUE((*c.last_state(3))["state"]["winnerId"].is_null());

    // A player's voice session ends (through the voice code): back to the
    // lobby for the others, at once.
    ASSERT_EQ(c.send(1, {{"action", "next"}}, kNow + 200'000), "ok");
    c.drain();
    const auto before = game.revision;
    // No sweep is run here: ending the voice session must itself drop the player, change the phase
    // and send the views, all counted as one change.
    tw::end_voice_session(*c.state, Call::id(3), kNow + 200'001);
    EXPECT_EQ(game.players.size(), 2u);
    EXPECT_EQ(game.phase, tw::GamePhase::lobby);
    EXPECT_EQ(game.revision, before + 1);
    EXPECT_EQ((*c.last_state(1))["state"]["phase"], "lobby");
    EXPECT_EQ(c.send(3, {{"action", "start"}}), "Join this voice call first");

    // The rest close their connections: the housekeeping sweep removes the
    // game, and whoever is still in the call hears "state": null.
    c.enter(7);
    // Only the connection goes; its voice session stays in the state. The sweep must still count
    // the player as departed.
    c.state->realtime.connections.erase(Call::id(1));
    tw::sweep_room_games(*c.state, tw::voice_session_active, kNow + 200'002);
    ASSERT_NE(c.game(), nullptr);
    EXPECT_EQ(c.game()->players.size(), 1u);
    c.state->realtime.connections.erase(Call::id(2));
    // Clears the views sent by the earlier sweep, so the null state below can only come from the
    // next one.
    c.drain();
    tw::sweep_room_games(*c.state, tw::voice_session_active, kNow + 200'003);
    EXPECT_EQ(c.game(), nullptr);
    EXPECT_TRUE((*c.last_state(7))["state"].is_null());

    // A "playing" round past its time goes through the close of answering.
    Call t;
    for (int n = 1; n <= 2; ++n) t.enter(n);
    for (int n = 1; n <= 2; ++n) ASSERT_EQ(t.send(n, {{"action", "join"}, {"game", "trivia"}}), "ok");
    ASSERT_EQ(t.send(1, {{"action", "start"}}), "ok");
    // The next message of the room sees the deadline first.
    EXPECT_EQ(t.send(2, {{"action", "submit"}, {"choice", 0}}, kNow + 25'000),
              "Your answer is already locked or this round has ended");
    EXPECT_EQ(t.game()->phase, tw::GamePhase::result);
}

}  // namespace
