/*
 * Rebuilds from the full game record the view that one viewer is due, so that a test can hold the
 * server's text against a result worked out separately. It first looks for the viewer's own player
 * by connection, then settles whether the phase has revealed the round, and fills in or blanks the
 * guarded keys from those two facts. It changes nothing, so equal arguments give equal views.
 */
#pragma once
// What one viewer may see of a room game, key by key as the view's rules
// give it: the model the server's "gameState" texts are held against, and a
// picture of the game that tests compare before and after an action.

#include <cstdint>

#include "activities/room_games.hpp"
#include "base/json.hpp"

namespace twtest {

inline tw::Json expected_game_view(const tw::RoomGame& game, const tw::Id16& viewer, std::int64_t now_ms) {
    using tw::Json;
    // Stays null for a spectator, who then gets an empty hand, and false for both "joined" and
    // "answered".
    const tw::GamePlayer* own = nullptr;
    for (const tw::GamePlayer& p : game.players)
        if (p.connection_id == viewer) own = &p;
    const bool revealed = game.phase == tw::GamePhase::result || game.phase == tw::GamePhase::finished;
    const bool trivia = game.game == "trivia";

    Json answers = Json::array();
    // During judging the answers are listed with a null "userId"; the author's id follows once the
    // round is revealed.
    if (game.phase == tw::GamePhase::judging || revealed) {
        for (const tw::GameAnswer& a : game.answers)
            answers.push_back(
                Json{{"id", a.id}, {"text", a.text}, {"userId", revealed ? Json(a.member_id) : Json(nullptr)}});
    }
    Json hand = Json::array();
    if (own != nullptr && game.game == "cards")
        for (const tw::GameCard& card : own->hand) hand.push_back(Json{{"id", card.id}, {"text", card.text}});
    Json players = Json::array();
    for (const tw::GamePlayer& p : game.players)
        players.push_back(Json{{"id", p.member_id}, {"score", trivia && !revealed ? Json(nullptr) : Json(p.score)}});
    const bool sees_word = game.game == "draw" && (revealed || (own != nullptr && own->member_id == game.leader));

    // The host is simply the first player in the list. A deadline at or before now_ms gives 0 for
    // "remainingMs", so an old deadline cannot turn into a huge unsigned number.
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
        {"phase", tw::game_phase_name(game.phase)},
        {"players", std::move(players)},
        {"prompt", game.prompt},
        {"remainingMs", game.deadline - now_ms >= 1 ? static_cast<std::uint64_t>(game.deadline - now_ms) : 0},
        {"revision", game.revision},
        {"round", game.round},
        {"rounds", tw::kGameRounds},
        {"strokes", game.strokes},
        {"submitted", static_cast<std::uint64_t>(game.answered.size())},
        {"winnerId", game.winner ? Json(*game.winner) : Json(nullptr)},
        {"word", sees_word ? Json(game.word) : Json(nullptr)},
    };
}

}  // namespace twtest
