#pragma once
// Room games: the party games members in a call play together ("trivia",
// "cards", "draw"). This is the engine: the built-in deck, creating a game,
// joining, leaving and ending it, the in-game actions and rounds, and the
// table of the actions a "roomGame" message names. Every operation changes
// only the game it is given (a "join" in a room without one opens a game and
// hands it over), runs under the `server_state` lock and never waits; a
// failing one leaves the game as it was, because every check comes before
// the first change.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "server/tables.hpp"

namespace tw {

inline constexpr std::size_t kMaxGamePlayers = 6;
inline constexpr std::uint64_t kGameRounds = 5;
inline constexpr std::size_t kGameHandSize = 7;
inline constexpr std::size_t kMaxCanvasStrokes = 250;
inline constexpr std::size_t kMaxCanvasPoints = 5'000;
inline constexpr std::size_t kMaxStrokePoints = 96;
inline constexpr std::size_t kMaxGuessChars = 60;
inline constexpr std::int64_t kTriviaAnswerMs = 25'000;
inline constexpr std::int64_t kCardsSubmitMs = 120'000;
inline constexpr std::int64_t kDrawRoundMs = 90'000;
inline constexpr std::int64_t kCardsJudgingMs = 60'000;
inline constexpr std::string_view kFallbackWord = "spaceship";
inline constexpr std::string_view kDrawPrompt = "Guess the drawing";

// The built-in deck, read once from the text built into the program.
struct GameDeck {
    std::vector<std::string> prompts;
    std::vector<std::string> responses;
    std::vector<std::string> words;
    // {"question", "options" (4 texts), "answer" (index of the right one)}.
    std::vector<Json> trivia;
};
const GameDeck& game_deck();
// The deck's document as built in.
std::string_view game_deck_text();

std::string_view game_phase_name(GamePhase phase);

// A uniformly drawn index below `n` (which must be above 0), from `fill`'s bytes.
std::uint64_t random_below(GameRandomFill fill, std::uint64_t n);

// A uniform Fisher–Yates shuffle drawing from `fill`.
template <typename T>
void shuffle_uniformly(std::vector<T>& items, GameRandomFill fill) {
    for (std::size_t i = items.size(); i > 1; --i) {
        const auto j = static_cast<std::size_t>(random_below(fill, i));
        if (j != i - 1) std::swap(items[i - 1], items[j]);
    }
}

// A new game of `mode` in the lobby, with its own shuffled copies of the
// deck. `random` is the system's cryptographic source except in tests.
Result<RoomGame> create_room_game(std::string_view mode, GameRandomFill random = random_fill);

Result<void> join_room_game(RoomGame& game, std::string_view mode, const Id16& connection_id,
                            std::string_view session_id, std::string_view member_id);

// Removes the connection's player and puts the game back into the lobby.
void leave_room_game(RoomGame& game, const Id16& connection_id);

// The host removes every player.
Result<void> end_room_game(RoomGame& game, const Id16& connection_id);

// Where an action of a "roomGame" message runs, in the order of the checks.
enum class GameStage : std::uint8_t {
    // Before the room's game is looked up, since it may open it ("join").
    opens,
    // Once the game session and the sender's place in it are judged ("end",
    // "leave").
    session,
    // Then by the member's player, whatever round the request names ("start").
    any_round,
    // Then by the member's player, in the round the request names.
    round,
};

// What an action's handler is given, as far as its stage has judged it.
struct RoomGameCall {
    // The room's game; for "join", null while the room has none.
    RoomGame* game = nullptr;
    // The sender; an in-game action asks only for its player.
    Id16 connection_id{};
    std::string_view session_id{};
    std::string_view member_id{};
    std::int64_t now_ms = 0;
    // The member's player, found before an in-game action.
    GamePlayer* player = nullptr;
    // The game a "join" opened in a room that had none, for the caller to keep.
    std::optional<RoomGame> opened{};
};

// One action: its name, where it runs, and the reader of its request bound
// to its handler (room_games.cpp holds the table).
struct RoomGameActionRow {
    std::string_view name;
    GameStage stage = GameStage::round;
    std::function<Result<void>(RoomGameCall&)> (*read)(const Json& message) = nullptr;
};

// A "roomGame" message. Nothing is refused before the call and the game
// are judged; what an action reads is checked by that action, so it
// carries its refusal. Ids are matched only when they are text.
struct RoomGameRequest {
    std::string room_id;
    std::string session_id;
    std::optional<std::string> party_id;
    std::optional<std::uint64_t> round;
    // A UUID text, to be answered with a "success"; none otherwise.
    std::optional<std::string> request_id;
    // The row of the action the message names (an unknown one's when no
    // row does), and the action's own request bound to its handler.
    const RoomGameActionRow* action = nullptr;
    std::function<Result<void>(RoomGameCall&)> apply;
};
Result<RoomGameRequest> read_room_game(const Json& message);

// One in-game action of a "roomGame" request ("start", "next", "submit",
// "choose", "stroke", "clear", "guess") by `member_id` at `now_ms`; the
// actions of the other stages are as unknown here as a name no row has.
Result<void> apply_room_game_action(RoomGame& game, std::string_view member_id, const RoomGameRequest& request,
                                    std::int64_t now_ms);

void start_game_round(RoomGame& game, std::int64_t now_ms);
// Everyone who may answer did, or the time to answer is up.
void close_answering(RoomGame& game, std::int64_t now_ms);
void return_to_lobby(RoomGame& game);

}  // namespace tw
