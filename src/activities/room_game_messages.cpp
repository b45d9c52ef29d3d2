#include "activities/room_game_messages.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "activities/room_games.hpp"
#include "base/uuid.hpp"
#include "server/outbound.hpp"

namespace tw {

namespace {

// Applies what is due to one game: players whose call ended leave it (back
// to the lobby), or else an overdue phase moves on. True when it changed.
bool sweep_game(const ServerState& state, VoiceSessionCheck active, std::string_view room_id, RoomGame& game,
                std::int64_t now_ms) {
    const std::size_t before = game.players.size();
    std::erase_if(game.players, [&](const GamePlayer& p) {
        return !active(state, p.connection_id, room_id, p.session_id, now_ms);
    });
    if (game.players.size() != before) {
        ++game.revision;
        return_to_lobby(game);
        return true;
    }
    if (game.deadline <= 0 || now_ms < game.deadline) return false;
    if (game.phase == GamePhase::playing) {
        close_answering(game, now_ms);
    } else {
        game.phase = GamePhase::result;
        game.winner.reset();
        game.deadline = 0;
    }
    ++game.revision;
    return true;
}

// The one room's game swept before a message of that room is judged.
void sweep_room(ServerState& state, VoiceSessionCheck active, std::string_view room_id, std::int64_t now_ms) {
    auto& games = state.activities.games_by_room;
    const auto found = games.find(room_id);
    if (found == games.end() || !sweep_game(state, active, room_id, found->second, now_ms)) return;
    if (found->second.players.empty()) games.erase(found);
    broadcast_game_state(state, active, room_id, now_ms);
}

// Counts the message in the connection's window; false past the limit.
bool admit_action(ServerState& state, const Id16& connection_id, std::int64_t now_ms) {
    auto [window, fresh] =
        state.activities.game_action_windows.try_emplace(connection_id, GameActionWindow{now_ms, 0});
    if (now_ms - window->second.start >= kGameActionWindowMs) {
        window->second = GameActionWindow{now_ms, 1};
        return true;
    }
    return ++window->second.count <= kGameActionsPerWindow;
}

const GamePlayer* player_of_connection(const RoomGame& game, const Id16& connection_id) {
    const auto found = std::find_if(game.players.begin(), game.players.end(),
                                    [&](const GamePlayer& p) { return p.connection_id == connection_id; });
    return found == game.players.end() ? nullptr : &*found;
}

Result<void> act(RoomGame& game, const Id16& connection_id, std::string_view member_id, const Json& request,
                 std::int64_t now_ms) {
    if (!is_text(field(request, "partyId"), game.id)) return fail("The game session changed");
    const std::string_view session_id = str_field(request, "sessionId");
    const bool playing = std::any_of(game.players.begin(), game.players.end(), [&](const GamePlayer& p) {
        return p.connection_id == connection_id && p.session_id == session_id;
    });
    if (!playing) return fail("Join this game first");
    const std::string_view action = str_field(request, "action");
    if (action == "end") return end_room_game(game, connection_id);
    if (action == "leave") {
        leave_room_game(game, connection_id);
        return {};
    }
    return apply_room_game_action(game, member_id, request, now_ms);
}

void send_to(const ServerState& state, const Id16& connection_id, const Json& message) {
    const auto found = state.realtime.connections.find(connection_id);
    if (found != state.realtime.connections.end()) send_to_connection(found->second.sender, message);
}

}  // namespace

Json room_game_view(const RoomGame& game, const Id16& viewer, std::int64_t now_ms) {
    const GamePlayer* own = player_of_connection(game, viewer);
    const bool revealed = game.phase == GamePhase::result || game.phase == GamePhase::finished;
    const bool trivia = game.game == "trivia";

    Json answers = Json::array();
    if (game.phase == GamePhase::judging || revealed) {
        for (const GameAnswer& a : game.answers)
            answers.push_back(
                Json{{"id", a.id}, {"text", a.text}, {"userId", revealed ? Json(a.member_id) : Json(nullptr)}});
    }
    Json hand = Json::array();
    if (own != nullptr && game.game == "cards")
        for (const GameCard& card : own->hand) hand.push_back(Json{{"id", card.id}, {"text", card.text}});
    Json players = Json::array();
    for (const GamePlayer& p : game.players)
        players.push_back(Json{{"id", p.member_id}, {"score", trivia && !revealed ? Json(nullptr) : Json(p.score)}});
    const bool sees_word =
        game.game == "draw" && (revealed || (own != nullptr && own->member_id == game.leader));

    return Json{
        {"answered", own != nullptr && game.answered.contains(own->member_id)},
        {"answers", std::move(answers)},
        {"correctChoice", trivia && revealed ? Json(game.correct_choice) : Json(nullptr)},
        {"game", game.game},
        {"hand", std::move(hand)},
        {"hostId", game.players.empty() ? Json(nullptr) : Json(game.players.front().member_id)},
        {"id", game.id},
        {"joined", own != nullptr},
        {"leaderId", game.leader},
        {"options", game.options},
        {"phase", game_phase_name(game.phase)},
        {"players", std::move(players)},
        {"prompt", game.prompt},
        {"remainingMs", game.deadline - now_ms >= 1 ? static_cast<std::uint64_t>(game.deadline - now_ms) : 0},
        {"revision", game.revision},
        {"round", game.round},
        {"rounds", kGameRounds},
        {"strokes", game.strokes},
        {"submitted", static_cast<std::uint64_t>(game.answered.size())},
        {"winnerId", game.winner ? Json(*game.winner) : Json(nullptr)},
        {"word", sees_word ? Json(game.word) : Json(nullptr)},
    };
}

Result<void> handle_room_game_message(ServerState& state, VoiceSessionCheck active, const Id16& connection_id,
                                      std::string_view member_id, const Json& request, std::int64_t now_ms) {
    const std::string room_id(str_field(request, "roomId"));
    const std::string_view session_id = str_field(request, "sessionId");
    sweep_room(state, active, room_id, now_ms);
    if (!active(state, connection_id, room_id, session_id, now_ms)) return fail("Join this voice call first");
    if (!admit_action(state, connection_id, now_ms)) return fail("Too many game actions. Wait a moment.");

    auto& games = state.activities.games_by_room;
    auto game = games.find(room_id);
    if (is_text(field(request, "action"), "join")) {
        const std::string_view mode = str_field(request, "game");
        if (game == games.end()) {
            auto created = create_room_game(mode);
            if (!created) return fail(std::move(created.error()));
            game = games.emplace(room_id, std::move(*created)).first;
        }
        if (auto joined = join_room_game(game->second, mode, connection_id, session_id, member_id); !joined)
            return joined;
    } else {
        if (game == games.end()) return fail("The game has ended");
        if (auto acted = act(game->second, connection_id, member_id, request, now_ms); !acted) return acted;
    }
    if (game->second.players.empty()) games.erase(game);
    broadcast_game_state(state, active, room_id, now_ms);

    const Json& request_id = field(request, "requestId");
    if (request_id.is_string() && parse_uuid_text(text_of(request_id)))
        send_to(state, connection_id, Json{{"type", "success"}, {"requestId", request_id}});
    return {};
}

void broadcast_game_state(ServerState& state, VoiceSessionCheck active, std::optional<std::string_view> room,
                          std::int64_t now_ms) {
    const auto& games = state.activities.games_by_room;
    // The voice sessions have no index by room; the action window and the
    // sweep's pace bound how often this walk runs.
    for (const auto& [connection_id, session] : state.voice.voice_sessions) {
        if (room && session.room_id != *room) continue;
        if (!active(state, connection_id, session.room_id, session.session_id, now_ms)) continue;
        const auto game = games.find(session.room_id);
        send_to(state, connection_id,
                Json{{"type", "gameState"},
                     {"roomId", session.room_id},
                     {"sessionId", session.session_id},
                     {"state", game == games.end() ? Json(nullptr) : room_game_view(game->second, connection_id, now_ms)}});
    }
}

void sweep_room_games(ServerState& state, VoiceSessionCheck active, std::int64_t now_ms, bool broadcast_changes) {
    std::erase_if(state.activities.game_action_windows,
                  [&](const auto& entry) { return !state.realtime.connections.contains(entry.first); });
    auto& games = state.activities.games_by_room;
    std::vector<std::string> changed;
    for (auto it = games.begin(); it != games.end();) {
        if (!sweep_game(state, active, it->first, it->second, now_ms)) {
            ++it;
            continue;
        }
        changed.push_back(it->first);
        it = it->second.players.empty() ? games.erase(it) : std::next(it);
    }
    if (!broadcast_changes) return;
    for (const std::string& room_id : changed) broadcast_game_state(state, active, room_id, now_ms);
}

}  // namespace tw
