#pragma once
// The activities' live tables: room games, watch-together parties and their
// budgets. Part of the running server's tables (see server/tables.hpp),
// under the same lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "server/counting_window.hpp"

namespace tw {

// Where a room game's shuffles and draws take their bytes: the system's
// cryptographic source, except in tests that need a fixed order.
using GameRandomFill = void (*)(std::uint8_t* out, std::size_t len);

enum class GamePhase : std::uint8_t { lobby, playing, judging, result, finished };

struct GameCard {
    std::string id;
    std::string text;
};

// A submitted card under a fresh id of its own, so that the judge cannot
// tell its author from the card's id.
struct GameAnswer {
    std::string id;
    std::string member_id;
    std::string text;
};

struct GamePlayer {
    std::string session_id;
    std::string member_id;
    std::vector<GameCard> hand;
    Id16 connection_id{};
    std::uint32_t score = 0;
};

// What the views of one revision of a room game share (room_game_messages.cpp).
struct RoomGameViews;

// A room's game, in memory only. The first player is the host.
struct RoomGame {
    std::string id;
    // "trivia", "cards" or "draw".
    std::string game;
    GamePhase phase = GamePhase::lobby;
    std::vector<GamePlayer> players;
    // The round's judge or artist; empty before the first round.
    std::string leader;
    std::string prompt;
    std::string word;
    std::vector<std::string> options;
    std::vector<GameAnswer> answers;
    // {"points","color","width"} objects, as stored.
    std::vector<Json> strokes;
    // Dealt and drawn from the end.
    std::vector<std::string> response_pool;
    std::vector<Json> trivia_questions;
    std::vector<std::string> word_pool;
    std::optional<std::string> winner;
    TextSet answered;
    std::uint64_t revision = 0;
    std::uint64_t round = 0;
    std::uint64_t correct_choice = 0;
    // Unix milliseconds at which the phase times out; 0 for none.
    std::int64_t deadline = 0;
    GameRandomFill random = nullptr;
    // Written at the first broadcast of a revision, shared by every view
    // sent until the next: each change is written once, not once a viewer.
    std::shared_ptr<const RoomGameViews> views;
};

// A connection's fixed window of room-game messages, in Unix milliseconds.
struct GameActionWindow {
    std::int64_t start = 0;
    std::uint32_t count = 0;
};

// One viewer of a watch-together party: a connection and the voice session
// it watches from; the pair identifies the viewer.
struct WatchViewer {
    Id16 connection_id{};
    std::string session_id;
};

// A room's watch-together party, in memory only. The first viewer is the
// host; the first queue item is the current video.
struct WatchParty {
    std::string party_id;
    std::vector<WatchViewer> viewers;
    // Objects {"id", "url", "kind", "title", "addedBy"}.
    std::vector<Json> queue;
    std::uint64_t revision = 0;
    // Seconds into the current video at `updated_at`.
    double position = 0;
    // Unix milliseconds.
    std::int64_t updated_at = 0;
    bool clock_running = false;
    bool playing = false;
};

// A connection's window of watch-together changes, in Unix milliseconds.
struct WatchChangeWindow {
    std::int64_t start = 0;
    std::uint32_t count = 0;
};

// Shared activities: when each room's and each member's sound cooldown ends,
// in Unix milliseconds, under "room:{id}" and "user:{id}"; each room's game
// and each connection's game-action window; the watch-together parties by
// room id and their change windows by connection.
struct ActivitiesTables {
    TextMap<std::int64_t> soundboard_cooldowns;
    TextMap<RoomGame> games_by_room;
    Id16Map<GameActionWindow> game_action_windows;
    TextMap<WatchParty> watch_parties;
    Id16Map<WatchChangeWindow> watch_change_windows;
};

}  // namespace tw
