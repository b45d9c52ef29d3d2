#include "activities/room_game_messages.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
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

Result<void> act(RoomGame& game, const Id16& connection_id, std::string_view member_id,
                 const RoomGameRequest& request, std::int64_t now_ms) {
    if (request.party_id != game.id) return fail("The game session changed");
    const std::string_view session_id = request.session_id;
    const bool playing = std::any_of(game.players.begin(), game.players.end(), [&](const GamePlayer& p) {
        return p.connection_id == connection_id && p.session_id == session_id;
    });
    if (!playing) return fail("Join this game first");
    if (request.action->stage != GameStage::session) return apply_room_game_action(game, member_id, request, now_ms);
    RoomGameCall call{.game = &game,
                      .connection_id = connection_id,
                      .session_id = session_id,
                      .member_id = member_id,
                      .now_ms = now_ms};
    return request.apply(call);
}

}  // namespace

// What every view of one revision of a game holds alike, and what each kind
// of viewer holds of its own. A view is, in order: {"answered": own,
// parts[0] ("answers" to "hand"), own hand, parts[1] ("hostId" to "joined"),
// own "joined", parts[2] ("leaderId" to "remainingMs"), the time left,
// parts[3] ("revision" to "word"), own word: the keys in the order the
// compact JSON writer gives them.
struct RoomGameViews {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::string> shared;
    std::array<std::string_view, 4> parts;
    struct Own {
        // The player's connection; none for the viewer who plays no part.
        std::optional<Id16> connection;
        bool answered = false;
        // The hand, "joined", then the word and the end of the message.
        std::shared_ptr<const std::string> text;
        std::size_t hand_end = 0;
        std::size_t joined_end = 0;
    };
    // One per player, in player order, then the one of everybody else.
    std::vector<Own> own;
};

namespace {

constexpr std::string_view kViewEnd = "},\"type\":\"gameState\"}";

void append_string(std::string_view text, std::string& out) { json_compact_append(Json(text), out); }

// The text, or null when there is none.
void append_string_or_null(const std::string* text, std::string& out) {
    if (text != nullptr)
        append_string(*text, out);
    else
        out += "null";
}

template <typename Number>
void append_number(Number value, std::string& out) {
    json_compact_append(Json(value), out);
}

// What a player (or, when null, anybody else) sees of its own.
RoomGameViews::Own own_view(const RoomGame& game, const GamePlayer* player, bool revealed) {
    RoomGameViews::Own own;
    std::string text = "[";
    if (player != nullptr && game.game == "cards") {
        for (const GameCard& card : player->hand) {
            text += text.size() == 1 ? "{\"id\":" : ",{\"id\":";
            append_string(card.id, text);
            text += ",\"text\":";
            append_string(card.text, text);
            text.push_back('}');
        }
    }
    text.push_back(']');
    own.hand_end = text.size();
    text += player != nullptr ? "true" : "false";
    own.joined_end = text.size();
    // The word goes to the artist during the round and to everyone after.
    const bool sees_word =
        game.game == "draw" && (revealed || (player != nullptr && player->member_id == game.leader));
    append_string_or_null(sees_word ? &game.word : nullptr, text);
    text += kViewEnd;
    if (player != nullptr) {
        own.connection = player->connection_id;
        own.answered = game.answered.contains(player->member_id);
    }
    own.text = std::make_shared<const std::string>(std::move(text));
    return own;
}

std::shared_ptr<const RoomGameViews> write_views(const RoomGame& game) {
    const bool revealed = game.phase == GamePhase::result || game.phase == GamePhase::finished;
    const bool trivia = game.game == "trivia";
    std::string text;
    std::array<std::size_t, 5> cut{};

    // Answers once judging starts, their authors once revealed.
    text += ",\"answers\":[";
    if (game.phase == GamePhase::judging || revealed) {
        for (std::size_t i = 0; i < game.answers.size(); ++i) {
            const GameAnswer& answer = game.answers[i];
            text += i > 0 ? ",{\"id\":" : "{\"id\":";
            append_string(answer.id, text);
            text += ",\"text\":";
            append_string(answer.text, text);
            text += ",\"userId\":";
            append_string_or_null(revealed ? &answer.member_id : nullptr, text);
            text.push_back('}');
        }
    }
    text += "],\"correctChoice\":";
    if (trivia && revealed)
        append_number(game.correct_choice, text);
    else
        text += "null";
    text += ",\"game\":";
    append_string(game.game, text);
    text += ",\"hand\":";
    cut[1] = text.size();

    text += ",\"hostId\":";
    append_string_or_null(game.players.empty() ? nullptr : &game.players.front().member_id, text);
    text += ",\"id\":";
    append_string(game.id, text);
    text += ",\"joined\":";
    cut[2] = text.size();

    text += ",\"leaderId\":";
    append_string(game.leader, text);
    text += ",\"options\":[";
    for (std::size_t i = 0; i < game.options.size(); ++i) {
        if (i > 0) text.push_back(',');
        append_string(game.options[i], text);
    }
    text += "],\"phase\":";
    append_string(game_phase_name(game.phase), text);
    // Trivia scores only once revealed.
    text += ",\"players\":[";
    for (std::size_t i = 0; i < game.players.size(); ++i) {
        text += i > 0 ? ",{\"id\":" : "{\"id\":";
        append_string(game.players[i].member_id, text);
        text += ",\"score\":";
        if (trivia && !revealed)
            text += "null";
        else
            append_number(game.players[i].score, text);
        text.push_back('}');
    }
    text += "],\"prompt\":";
    append_string(game.prompt, text);
    text += ",\"remainingMs\":";
    cut[3] = text.size();

    text += ",\"revision\":";
    append_number(game.revision, text);
    text += ",\"round\":";
    append_number(game.round, text);
    text += ",\"rounds\":";
    append_number(kGameRounds, text);
    text += ",\"strokes\":[";
    for (std::size_t i = 0; i < game.strokes.size(); ++i) {
        if (i > 0) text.push_back(',');
        json_compact_append(game.strokes[i], text);
    }
    text += "],\"submitted\":";
    append_number(static_cast<std::uint64_t>(game.answered.size()), text);
    text += ",\"winnerId\":";
    append_string_or_null(game.winner ? &*game.winner : nullptr, text);
    text += ",\"word\":";
    cut[4] = text.size();

    auto views = std::make_shared<RoomGameViews>();
    views->revision = game.revision;
    views->shared = std::make_shared<const std::string>(std::move(text));
    const std::string_view shared = *views->shared;
    for (std::size_t i = 0; i < views->parts.size(); ++i) views->parts[i] = shared.substr(cut[i], cut[i + 1] - cut[i]);
    views->own.reserve(game.players.size() + 1);
    for (const GamePlayer& player : game.players) views->own.push_back(own_view(game, &player, revealed));
    views->own.push_back(own_view(game, nullptr, revealed));
    return views;
}

// The game's views as of its revision, written when the revision is new:
// every change raises it.
const std::shared_ptr<const RoomGameViews>& views_of(RoomGame& game) {
    if (!game.views || game.views->revision != game.revision) game.views = write_views(game);
    return game.views;
}

// What the receivers in one room share during one broadcast.
struct RoomViews {
    std::string room_id;
    // Null when the room has no game.
    std::shared_ptr<const RoomGameViews> views;
    std::shared_ptr<const std::string> remaining;
};

struct Viewer {
    ConnectionSender sender;
    std::size_t room = 0;
    std::string session_id;
    // Its own parts among the views.
    std::size_t own = 0;
};

std::size_t own_index(const RoomGameViews& views, const Id16& connection_id) {
    for (std::size_t i = 0; i + 1 < views.own.size(); ++i)
        if (views.own[i].connection == connection_id) return i;
    return views.own.size() - 1;
}

SharedTextPtr view_text(const RoomViews& room, const Viewer& viewer) {
    std::string head = "{\"roomId\":";
    append_string(room.room_id, head);
    head += ",\"sessionId\":";
    append_string(viewer.session_id, head);
    head += ",\"state\":";
    if (!room.views) {
        head += "null,\"type\":\"gameState\"}";
        return std::make_shared<const SharedText>(std::move(head));
    }
    const RoomGameViews& views = *room.views;
    const RoomGameViews::Own& own = views.own[viewer.own];
    head += own.answered ? "{\"answered\":true" : "{\"answered\":false";
    const std::string_view own_text = *own.text;
    auto text = std::make_shared<SharedText>(std::move(head));
    text->append(views.shared, views.parts[0]);
    text->append(own.text, own_text.substr(0, own.hand_end));
    text->append(views.shared, views.parts[1]);
    text->append(own.text, own_text.substr(own.hand_end, own.joined_end - own.hand_end));
    text->append(views.shared, views.parts[2]);
    text->append(room.remaining);
    text->append(views.shared, views.parts[3]);
    text->append(own.text, own_text.substr(own.joined_end));
    return text;
}

}  // namespace

Result<void> handle_room_game_message(ServerState& state, VoiceSessionCheck active, const Id16& connection_id,
                                      std::string_view member_id, const RoomGameRequest& request,
                                      std::int64_t now_ms) {
    const std::string& room_id = request.room_id;
    const std::string_view session_id = request.session_id;
    sweep_room(state, active, room_id, now_ms);
    if (!active(state, connection_id, room_id, session_id, now_ms)) return fail("Join this voice call first");
    if (!admit_action(state, connection_id, now_ms)) return fail("Too many game actions. Wait a moment.");

    auto& games = state.activities.games_by_room;
    auto game = games.find(room_id);
    if (request.action->stage == GameStage::opens) {
        RoomGameCall call{.game = game == games.end() ? nullptr : &game->second,
                          .connection_id = connection_id,
                          .session_id = session_id,
                          .member_id = member_id,
                          .now_ms = now_ms};
        auto joined = request.apply(call);
        if (call.opened) game = games.emplace(room_id, std::move(*call.opened)).first;
        if (!joined) return joined;
    } else {
        if (game == games.end()) return fail("The game has ended");
        if (auto acted = act(game->second, connection_id, member_id, request, now_ms); !acted) return acted;
    }
    if (game->second.players.empty()) games.erase(game);
    broadcast_game_state(state, active, room_id, now_ms);

    // Behind the views in the outbox, so that the sender sees the game's
    // new state before the answer.
    const auto connection = state.realtime.connections.find(connection_id);
    if (request.request_id && connection != state.realtime.connections.end())
        state.outbox->add_answer(outbound_message_of(Json{{"type", "success"}, {"requestId", *request.request_id}}),
                                 connection->second.sender);
    return {};
}

void broadcast_game_state(ServerState& state, VoiceSessionCheck active, std::optional<std::string_view> room,
                          std::int64_t now_ms) {
    auto& games = state.activities.games_by_room;
    std::vector<RoomViews> rooms;
    TextMap<std::size_t> room_index;
    std::vector<Viewer> viewers;
    // The voice sessions have no index by room; the action window and the
    // sweep's pace bound how often this walk runs. A receiver costs a
    // look-up here; its text is put together after the lock is released.
    for (const auto& [connection_id, session] : state.voice.voice_sessions) {
        if (room && session.room_id != *room) continue;
        if (!active(state, connection_id, session.room_id, session.session_id, now_ms)) continue;
        const auto connection = state.realtime.connections.find(connection_id);
        if (connection == state.realtime.connections.end()) continue;
        const auto [at, fresh] = room_index.try_emplace(session.room_id, rooms.size());
        if (fresh) {
            RoomViews views{session.room_id, nullptr, nullptr};
            if (const auto game = games.find(session.room_id); game != games.end()) {
                views.views = views_of(game->second);
                const std::int64_t left = game->second.deadline - now_ms;
                views.remaining = std::make_shared<const std::string>(std::to_string(left >= 1 ? left : 0));
            }
            rooms.push_back(std::move(views));
        }
        const RoomViews& views = rooms[at->second];
        viewers.push_back(Viewer{connection->second.sender, at->second, session.session_id,
                                 views.views ? own_index(*views.views, connection_id) : 0});
    }
    if (viewers.empty()) return;
    state.outbox->add_built([rooms = std::move(rooms), viewers = std::move(viewers)](DeliveryBatch& batch) {
        for (const Viewer& viewer : viewers)
            batch.push(viewer.sender, OutboundText{view_text(rooms[viewer.room], viewer)});
    });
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
