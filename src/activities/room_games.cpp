/*
 * Turns a "roomGame" message into a change of one game's state. read_room_game picks a row of the
 * action table and binds the parsed fields to that row's handler, and apply_room_game_action later
 * finds the player, checks the round and runs the bound handler. A round goes from playing to
 * result, in "cards" through judging when there are answers, and the host then moves on to another
 * round or to finished. A player leaving puts the game back into the lobby, and nobody new is
 * seated during playing or judging, so the handlers can compare answers with the number of
 * players. The order of the player list matters: its front is the host, and the round number picks
 * the leader from it.
 */
#include "activities/room_games.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tw {

// The deck's document, written into the program by the build.
extern const std::string_view kGameDeckJson;

namespace {

// Matched as exact text, so "#FFFFFF" is refused although "#ffffff" is a pen color.
constexpr std::array<std::string_view, 7> kPenColors = {"#17202a", "#ffffff", "#ef6b73", "#56b9ed",
                                                        "#65c394", "#f1c761", "#b396ec"};
constexpr std::array<std::uint64_t, 3> kPenWidths = {2, 4, 8};

// Keeps the order of the array. For trivia options this matters, since the question's "answer" is
// an index into them.
std::vector<std::string> deck_strings(const Json& deck, std::string_view key) {
    std::vector<std::string> out;
    for (const Json& entry : array_field(deck, key)) out.emplace_back(text_of(entry));
    return out;
}

GameDeck read_deck() {
    // Exceptions are off, so text that does not parse gives a discarded value instead of throwing.
    const Json deck = Json::parse(kGameDeckJson, nullptr, false);
    GameDeck out;
    out.prompts = deck_strings(deck, "prompts");
    out.responses = deck_strings(deck, "responses");
    out.words = deck_strings(deck, "words");
    // Trivia entries stay JSON; start_game_round takes the question, options and answer out of one
    // when its round begins.
    const auto trivia = array_field(deck, "trivia");
    out.trivia.assign(trivia.begin(), trivia.end());
    return out;
}

// Takes the items by value, so passing a list of the shared deck shuffles a copy and leaves the
// deck in its order for other games.
template <typename T>
std::vector<T> shuffled(std::vector<T> items, GameRandomFill fill) {
    shuffle_uniformly(items, fill);
    return items;
}

// The time for the first phase of a round; the judging time of "cards" is set in close_answering.
// Every mode other than the two named gets the drawing time.
std::int64_t answer_time_ms(std::string_view mode) {
    if (mode == "trivia") return kTriviaAnswerMs;
    if (mode == "cards") return kCardsSubmitMs;
    return kDrawRoundMs;
}

// The pointer leads into the player list, so adding or removing a player makes it invalid. Null
// when the member has no place in the game.
GamePlayer* player_of_member(RoomGame& game, std::string_view member_id) {
    const auto found = std::find_if(game.players.begin(), game.players.end(),
                                    [&](const GamePlayer& p) { return p.member_id == member_id; });
    return found == game.players.end() ? nullptr : &*found;
}

// The host is whoever has been in the list longest. Removal keeps the order, so when the host
// leaves, the next player takes over without any further step.
bool is_host(const RoomGame& game, std::string_view member_id) {
    return !game.players.empty() && game.players.front().member_id == member_id;
}

// Folds only A to Z; other bytes must match exactly, so "Ship" equals "ship" but "É" does not
// equal "é".
bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A coordinate as stored: three decimals, half away from zero, and never
// negative zero.
double rounded_coordinate(double value) { return std::round(value * 1000.0) / 1000.0 + 0.0; }

// The type is tested before the value is read as a number. Both edges of the canvas, 0 and 1, are
// allowed.
bool valid_coordinate(const Json& value) {
    if (!value.is_number()) return false;
    const double v = value.get<double>();
    return std::isfinite(v) && v >= 0.0 && v <= 1.0;
}

// The value of `key` when it is text; none otherwise.
std::optional<std::string> text_field(const Json& message, std::string_view key) {
    const Json& value = field(message, key);
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The requests of the actions: each reads only its own fields, and what an
// action checks after the game is judged is held with its refusal.
struct GameNothing {};
GameNothing read_nothing(const Json&) { return {}; }

// "join": the game to open or join ("game").
struct GameJoinRequest {
    std::string mode;
};
GameJoinRequest read_join(const Json& message) { return {std::string(str_field(message, "game"))}; }

// "submit": a card of the player's hand, or the index of a trivia answer.
struct GameSubmitRequest {
    std::optional<std::string> card_id;
    std::optional<std::uint64_t> choice;
};
// Both fields are read whatever the game is, because the mode is not known here; submit looks at
// the one its game needs.
GameSubmitRequest read_submit(const Json& message) {
    return {text_field(message, "cardId"), unsigned_integer(field(message, "choice"))};
}

// "choose": the submitted answer the judge picks.
struct GameChooseRequest {
    std::optional<std::string> answer_id;
};
GameChooseRequest read_choose(const Json& message) { return {text_field(message, "answerId")}; }

// "stroke": its fields in the order they are checked, each after the
// canvas is judged: "points" (an array, then of 1 to the stroke's limit of
// points), each point (two coordinates within the canvas, rounded), "color"
// (a pen color) and "width" (a pen width).
struct StrokeRequest {
    // Kept apart from the points because stroke checks the room left on the canvas between the
    // refusal for the count and the one for a bad point.
    Result<std::size_t> count;
    Result<Json> points;
    Result<std::string> color;
    Result<std::uint64_t> width;
};
// Nothing is refused here: each field stores its own refusal, and stroke reports the first one in
// its order of checks. A message with a bad color and a bad width is therefore answered with the
// color's refusal.
StrokeRequest read_stroke(const Json& message) {
    StrokeRequest fields{std::size_t{0}, Json::array(), std::string(), std::uint64_t{0}};
    const Json& points = field(message, "points");
    if (!points.is_array())
        fields.count = fail("Invalid stroke");
    else if (points.empty() || points.size() > kMaxStrokePoints)
        fields.count = fail("Invalid stroke size");
    else
        fields.count = points.size();
    // Points are walked only once their number is known to be within the limit, which bounds the
    // work for an oversized array.
    if (fields.count) {
        for (const Json& point : points) {
            if (!point.is_array() || point.size() != 2 || !valid_coordinate(point[0]) || !valid_coordinate(point[1])) {
                // The refusal replaces the points collected so far, so the loop has to stop: there
                // is no array left to append to.
                fields.points = fail("Invalid point");
                break;
            }
            // Rounding keeps the stored strokes short: 0.98765 becomes 987.65, then 988, and is
            // stored as 0.988.
            fields.points->push_back(Json::array({rounded_coordinate(point[0].get<double>()),
                                                  rounded_coordinate(point[1].get<double>())}));
        }
    }
    const Json& color = field(message, "color");
    if (!color.is_string() || std::find(kPenColors.begin(), kPenColors.end(), text_of(color)) == kPenColors.end())
        fields.color = fail("Invalid pen color");
    else
        fields.color = color.get<std::string>();
    const auto width = unsigned_integer(field(message, "width"));
    if (!width || std::find(kPenWidths.begin(), kPenWidths.end(), *width) == kPenWidths.end())
        fields.width = fail("Invalid pen size");
    else
        fields.width = *width;
    return fields;
}

// "guess": trimmed, 1 to 60 characters.
struct GameGuessRequest {
    Result<std::string> guess;
};
GameGuessRequest read_guess(const Json& message) {
    // Parsed JSON text is well-formed UTF-8.
    const std::string_view guessed = trim_unicode(str_field(message, "guess"));
    // Length is counted in Unicode scalars after trimming, so 60 two-byte letters pass although
    // they take 120 bytes, and surrounding blanks do not count.
    if (guessed.empty() || count_scalars(guessed) > kMaxGuessChars) return {fail("Keep guesses under 60 characters")};
    return {std::string(guessed)};
}

// Reads the action's request with `Read` (`Request (const Json&)`) and binds
// `Handle` (`Result<void> (RoomGameCall&, const Request&)`) to it.
template <auto Read, auto Handle>
std::function<Result<void>(RoomGameCall&)> reads_game(const Json& message) {
    // The closure owns the parsed request, so it can run after the message is gone. With reader
    // and handler as template arguments, each instance is a plain function whose address fits the
    // constexpr table.
    return [request = Read(message)](RoomGameCall& call) { return Handle(call, request); };
}

Result<void> join_game(RoomGameCall& call, const GameJoinRequest& request) {
    if (call.game == nullptr) {
        auto created = create_room_game(request.mode);
        if (!created) return fail(std::move(created.error()));
        // From here call.game points into call.opened, so the call must not be copied or moved
        // until the new game has been taken out. The new game has the requested mode and no
        // players, so the mode, capacity and duplicate checks of the join below cannot refuse it.
        call.game = &call.opened.emplace(std::move(*created));
    }
    return join_room_game(*call.game, request.mode, call.connection_id, call.session_id, call.member_id);
}

Result<void> end_game(RoomGameCall& call, const GameNothing&) { return end_room_game(*call.game, call.connection_id); }

// Needs call.game to be set; the handler itself looks for neither a game nor a player.
Result<void> leave_game(RoomGameCall& call, const GameNothing&) {
    leave_room_game(*call.game, call.connection_id);
    return {};
}

Result<void> start_game(RoomGameCall& call, const GameNothing&) {
    RoomGame& game = *call.game;
    if (!is_host(game, call.member_id)) return fail("Only the host can start");
    // From the result phase the host goes on with "next" instead, which keeps scores and hands.
    if (game.phase != GamePhase::lobby && game.phase != GamePhase::finished) return fail("A round is in progress");
    // "cards" needs a judge and two players to choose between; the other games work with two.
    const std::size_t needed = game.game == "cards" ? 3 : 2;
    if (game.players.size() < needed) return fail("More players are needed");
    // A finished game still has round 5, and start_game_round would finish it again at once. From
    // 0 it counts up to round 1.
    game.round = 0;
    shuffle_uniformly(game.trivia_questions, game.random);
    // Words are moved out of the pool as they are used, so a new game needs a full copy. Trivia
    // questions are only indexed by round, so shuffling them in place is enough.
    game.word_pool = shuffled(game_deck().words, game.random);
    for (GamePlayer& player : game.players) {
        player.score = 0;
        // Emptied hands are dealt anew by start_game_round. The response pool is not reset here;
        // it goes on from where it was and is refilled when it runs out.
        player.hand.clear();
    }
    start_game_round(game, call.now_ms);
    return {};
}

// Also ends the game: after round 5, start_game_round sets finished instead of opening a sixth
// round. A repeated "next" still names the old round, so apply_room_game_action refuses it once
// the first has moved the game on.
Result<void> next_round(RoomGameCall& call, const GameNothing&) {
    RoomGame& game = *call.game;
    if (!is_host(game, call.member_id) || game.phase != GamePhase::result)
        return fail("Wait for the host to start the next round");
    start_game_round(game, call.now_ms);
    return {};
}

Result<void> submit(RoomGameCall& call, const GameSubmitRequest& request) {
    RoomGame& game = *call.game;
    GamePlayer& player = *call.player;
    // A member answers once per round; the set is emptied when the next round starts.
    if (game.phase != GamePhase::playing || game.answered.contains(player.member_id))
        return fail("Your answer is already locked or this round has ended");
    if (game.game == "draw") return fail("Guess the drawing instead");
    if (game.game == "cards") {
        if (game.leader == player.member_id) return fail("The judge chooses a winner, not an answer");
        const auto& card_id = request.card_id;
        // Without a card id the test fails for every card, so a missing id gets the same refusal
        // as a card the player does not hold.
        const auto card = std::find_if(player.hand.begin(), player.hand.end(),
                                       [&](const GameCard& c) { return card_id && c.id == *card_id; });
        if (card == player.hand.end()) return fail("Choose a card from your hand");
        // The answer gets a new id instead of the card's. The text is moved out before the erase,
        // which destroys the card.
        game.answers.push_back(GameAnswer{new_uuid_v4(), player.member_id, std::move(card->text)});
        player.hand.erase(card);
    } else {
        const auto choice = request.choice;
        if (!choice || *choice >= game.options.size()) return fail("Choose an answer");
        // The point is given at once, while other players may still be answering.
        if (*choice == game.correct_choice) ++player.score;
    }
    game.answered.insert(player.member_id);
    // The judge does not submit, so with four players the third card closes the phase, while
    // trivia waits for all four answers. This holds because joining is refused during play and
    // leaving resets the round.
    const std::size_t answering = game.players.size() - (game.game == "cards" ? 1 : 0);
    if (game.answered.size() >= answering) close_answering(game, call.now_ms);
    return {};
}

// Moving to the result phase is also what prevents a second choice, since the phase is checked
// first.
Result<void> choose(RoomGameCall& call, const GameChooseRequest& request) {
    RoomGame& game = *call.game;
    if (game.game != "cards" || game.phase != GamePhase::judging || game.leader != call.member_id)
        return fail("Only the judge can choose a winner");
    const auto& answer_id = request.answer_id;
    const auto answer = std::find_if(game.answers.begin(), game.answers.end(),
                                     [&](const GameAnswer& a) { return answer_id && a.id == *answer_id; });
    if (answer == game.answers.end()) return fail("Choose a submitted answer");
    if (GamePlayer* author = player_of_member(game, answer->member_id)) ++author->score;
    game.winner = answer->member_id;
    game.phase = GamePhase::result;
    // The result phase has no time limit of its own; it waits for the host.
    game.deadline = 0;
    return {};
}

// The canvas is the artist's during the drawing.
Result<void> check_artist(const RoomGameCall& call) {
    const RoomGame& game = *call.game;
    if (game.game != "draw" || game.phase != GamePhase::playing || game.leader != call.member_id)
        return fail("Only the artist can draw");
    return {};
}

// Refusals come in a fixed order: artist, number of strokes, count of points, room for points, the
// points themselves, color, width. The canvas changes only after the last one.
Result<void> stroke(RoomGameCall& call, const StrokeRequest& fields) {
    if (auto artist = check_artist(call); !artist) return artist;
    RoomGame& game = *call.game;
    if (game.strokes.size() >= kMaxCanvasStrokes) return fail("The canvas is full. Clear it to continue.");
    if (!fields.count) return fail(fields.count.error());
    std::size_t on_canvas = 0;
    // The total is added up from the stored strokes each time, so there is no counter that
    // clearing the canvas or starting a round would have to reset.
    for (const Json& s : game.strokes) on_canvas += array_field(s, "points").size();
    // With 4,950 points drawn, a stroke of 50 still fits and one of 51 is refused.
    if (on_canvas + *fields.count > kMaxCanvasPoints) return fail("The canvas is full. Clear it to continue.");
    if (!fields.points) return fail(fields.points.error());
    if (!fields.color) return fail(fields.color.error());
    if (!fields.width) return fail(fields.width.error());
    game.strokes.push_back(Json{{"points", *fields.points}, {"color", *fields.color}, {"width", *fields.width}});
    return {};
}

// Makes a full canvas usable again; the word, the deadline and those who already guessed stay as
// they are.
Result<void> clear_canvas(RoomGameCall& call, const GameNothing&) {
    if (auto artist = check_artist(call); !artist) return artist;
    call.game->strokes.clear();
    return {};
}

// A wrong guess counts as a successful action, so the player may try again until the round ends.
Result<void> guess(RoomGameCall& call, const GameGuessRequest& request) {
    RoomGame& game = *call.game;
    GamePlayer& player = *call.player;
    if (game.game != "draw" || game.phase != GamePhase::playing || game.leader == player.member_id ||
        game.answered.contains(player.member_id))
        return fail("Wait for the next drawing");
    if (!request.guess) return fail(request.guess.error());
    const std::string_view trimmed = *request.guess;
    // A wrong guess is neither kept nor shown.
    if (!ascii_case_equal(trimmed, game.word)) return {};
    game.answered.insert(player.member_id);
    // Each right guess gives the guesser two points and the artist one, so an artist guessed by
    // three players earns three.
    player.score += 2;
    if (GamePlayer* artist = player_of_member(game, game.leader)) ++artist->score;
    // The added one stands for the artist, who cannot guess and so is not in the set. With four
    // players, the third right guess gives 3 + 1 and ends the round early.
    if (game.answered.size() + 1 >= game.players.size()) {
        game.phase = GamePhase::result;
        game.deadline = 0;
    }
    return {};
}

Result<void> refuse_unknown_action(RoomGameCall&, const GameNothing&) { return fail("Unknown game action"); }

// Rows without a stage take the default, GameStage::round. Handlers that use call.player belong in
// one of the two in-game stages, because apply_room_game_action sets it for those alone.
constexpr auto kGameActions = std::to_array<RoomGameActionRow>({
    {.name = "join", .stage = GameStage::opens, .read = reads_game<read_join, join_game>},
    {.name = "end", .stage = GameStage::session, .read = reads_game<read_nothing, end_game>},
    {.name = "leave", .stage = GameStage::session, .read = reads_game<read_nothing, leave_game>},
    {.name = "start", .stage = GameStage::any_round, .read = reads_game<read_nothing, start_game>},
    {.name = "next", .read = reads_game<read_nothing, next_round>},
    {.name = "submit", .read = reads_game<read_submit, submit>},
    {.name = "choose", .read = reads_game<read_choose, choose>},
    {.name = "stroke", .read = reads_game<read_stroke, stroke>},
    {.name = "clear", .read = reads_game<read_nothing, clear_canvas>},
    {.name = "guess", .read = reads_game<read_guess, guess>},
});

// An action no row names meets the round's check like an in-game one, then
// is refused.
constexpr RoomGameActionRow kUnknownGameAction{.name = "", .read = reads_game<read_nothing, refuse_unknown_action>};

bool runs_in_game(const RoomGameActionRow& action) {
    return action.stage == GameStage::any_round || action.stage == GameStage::round;
}

}  // namespace

std::string_view game_deck_text() { return kGameDeckJson; }

// Parsed on the first call and kept for the life of the program, so references into it stay valid.
// The language makes this first initialization happen once even with several threads.
const GameDeck& game_deck() {
    static const GameDeck deck = read_deck();
    return deck;
}

std::string_view game_phase_name(GamePhase phase) {
    switch (phase) {
        case GamePhase::lobby: return "lobby";
        case GamePhase::playing: return "playing";
        case GamePhase::judging: return "judging";
        case GamePhase::result: return "result";
        case GamePhase::finished: return "finished";
    }
    // Reached only by a value outside the enum.
    return "lobby";
}

// With n = 6, 2^64 mod 6 is 4, so draws 0 to 3 are thrown away and the rest divides evenly among
// the six indexes. For a power of two nothing is thrown away. Zero would divide by zero.
std::uint64_t random_below(GameRandomFill fill, std::uint64_t n) {
    // Values below 2^64 mod n would make the low indexes likelier.
    const std::uint64_t skip = (0 - n) % n;
    for (;;) {
        std::array<std::uint8_t, 8> bytes{};
        fill(bytes.data(), bytes.size());
        std::uint64_t v = 0;
        for (const std::uint8_t b : bytes) v = v << 8 | b;
        if (v >= skip) return v % n;
    }
}

Result<RoomGame> create_room_game(std::string_view mode, GameRandomFill random) {
    if (mode != "trivia" && mode != "cards" && mode != "draw") return fail("Choose an available game");
    const GameDeck& deck = game_deck();
    RoomGame game;
    // Stored in the game so that later shuffles, refills and prompts draw from the same source as
    // its creation.
    game.random = random;
    game.id = new_uuid_v4();
    game.game = std::string(mode);
    game.trivia_questions = shuffled(deck.trivia, random);
    game.word_pool = shuffled(deck.words, random);
    game.response_pool = shuffled(deck.responses, random);
    return game;
}

// The first to join becomes the host. A new player has no cards until start_game_round deals them.
Result<void> join_room_game(RoomGame& game, std::string_view mode, const Id16& connection_id,
                            std::string_view session_id, std::string_view member_id) {
    if (mode != game.game) return fail("Another game is already open");
    const auto same_connection = [&](const GamePlayer& p) { return p.connection_id == connection_id; };
    // Comes before the phase and capacity checks, so repeating a join on the same connection
    // succeeds even in mid-round or in a full game, and changes nothing.
    if (std::any_of(game.players.begin(), game.players.end(), same_connection)) return {};
    if (game.phase != GamePhase::lobby && game.phase != GamePhase::result && game.phase != GamePhase::finished)
        return fail("Join between rounds");
    if (game.players.size() >= kMaxGamePlayers) return fail("This game is full");
    // One place per member: a second one would break player_of_member, which returns the first
    // match, and the counts of answers, which are kept by member.
    if (player_of_member(game, member_id) != nullptr) return fail("You already joined from another device");
    game.players.push_back(GamePlayer{std::string(session_id), std::string(member_id), {}, connection_id, 0});
    ++game.revision;
    return {};
}

// The reset and the new revision happen even when no player matches, so the caller must first make
// sure the connection has a place. Scores and the round number survive until the next start.
void leave_room_game(RoomGame& game, const Id16& connection_id) {
    std::erase_if(game.players, [&](const GamePlayer& p) { return p.connection_id == connection_id; });
    return_to_lobby(game);
    ++game.revision;
}

// The host is matched by connection here, not by member, so the same account on another connection
// cannot end the game. Only the player list is emptied.
Result<void> end_room_game(RoomGame& game, const Id16& connection_id) {
    if (game.players.empty() || game.players.front().connection_id != connection_id)
        return fail("Only the host can end the game");
    game.players.clear();
    return {};
}

// Players, scores, hands, round number and pools are kept; start_game resets what a new game
// needs.
void return_to_lobby(RoomGame& game) {
    game.phase = GamePhase::lobby;
    game.deadline = 0;
    game.answers.clear();
    game.answered.clear();
    game.strokes.clear();
}

Result<RoomGameRequest> read_room_game(const Json& message) {
    const std::string_view name = str_field(message, "action");
    const auto row = std::find_if(kGameActions.begin(), kGameActions.end(),
                                  [&](const RoomGameActionRow& action) { return action.name == name; });
    // Both rows are constants that live as long as the program, so the request can keep a pointer
    // to either.
    const RoomGameActionRow& action = row == kGameActions.end() ? kUnknownGameAction : *row;
    RoomGameRequest request{.room_id = std::string(str_field(message, "roomId")),
                            .session_id = std::string(str_field(message, "sessionId")),
                            .party_id = text_field(message, "partyId"),
                            .round = unsigned_integer(field(message, "round")),
                            .request_id = text_field(message, "requestId"),
                            .action = &action,
                            .apply = action.read(message)};
    // A malformed request id is dropped, not refused: the action still runs, but there is no id to
    // answer to.
    if (request.request_id && !parse_uuid_text(*request.request_id)) request.request_id.reset();
    return request;
}

Result<void> apply_room_game_action(RoomGame& game, std::string_view member_id, const RoomGameRequest& request,
                                    std::int64_t now_ms) {
    GamePlayer* player = player_of_member(game, member_id);
    if (player == nullptr) return fail("Join this game first");
    const RoomGameActionRow& action = *request.action;
    // A missing round equals no number, so it is refused too. In round 3, an answer sent for round
    // 2 that arrives late does not count for the new one.
    if (action.stage != GameStage::any_round && request.round != game.round) return fail("This round has ended");
    // The connection and session stay empty here, so in-game handlers must work from the player
    // and the member id.
    RoomGameCall call{.game = &game, .member_id = member_id, .now_ms = now_ms, .player = player};
    // "join", "end" and "leave" are refused here even though their rows exist, since this call
    // lacks the connection they rely on.
    auto applied = runs_in_game(action) ? request.apply(call) : refuse_unknown_action(call, {});
    // A refused action leaves the revision alone, so text written for that revision still holds.
    if (applied) ++game.revision;
    return applied;
}

void start_game_round(RoomGame& game, std::int64_t now_ms) {
    // Tested before counting up: rounds 1 to 5 are played, and the next call finishes with the
    // round still at 5 and the last result in place.
    if (game.round >= kGameRounds) {
        game.phase = GamePhase::finished;
        game.deadline = 0;
        return;
    }
    ++game.round;
    game.phase = GamePhase::playing;
    game.answers.clear();
    game.answered.clear();
    game.strokes.clear();
    game.winner.reset();
    // The leader, judge or artist depending on the game, rotates in joining order: three players
    // lead rounds 1 to 5 as places 0, 1, 2, 0, 1.
    game.leader = game.players.empty() ? std::string()
                                       : game.players[(game.round - 1) % game.players.size()].member_id;
    game.deadline = now_ms + answer_time_ms(game.game);
    const GameDeck& deck = game_deck();
    if (game.game == "cards") {
        for (GamePlayer& player : game.players) {
            // Tops hands up instead of replacing them: a player who submitted one of seven cards
            // gets one new card, while the judge keeps all seven.
            while (player.hand.size() < kGameHandSize) {
                // A refill is a whole new copy of the responses, so a text may come up again while
                // an earlier copy is still in a hand. The deck must hold at least one response.
                if (game.response_pool.empty()) game.response_pool = shuffled(deck.responses, game.random);
                player.hand.push_back(GameCard{new_uuid_v4(), std::move(game.response_pool.back())});
                game.response_pool.pop_back();
            }
        }
        // Prompts are drawn independently each round, so one can repeat within a game.
        game.prompt = deck.prompts[random_below(game.random, deck.prompts.size())];
    } else if (game.game == "draw") {
        if (game.word_pool.empty()) {
            game.word = std::string(kFallbackWord);
        } else {
            // Moving the word out of the pool keeps that entry from being drawn again before the
            // next start.
            game.word = std::move(game.word_pool.back());
            game.word_pool.pop_back();
        }
        game.prompt = std::string(kDrawPrompt);
    } else if (!game.trivia_questions.empty()) {
        // Wraps around when there are fewer questions than rounds: with three questions, round 4
        // uses the first again.
        const Json& question = game.trivia_questions[(game.round - 1) % game.trivia_questions.size()];
        game.prompt = std::string(str_field(question, "question"));
        game.options = deck_strings(question, "options");
        game.correct_choice = unsigned_integer(field(question, "answer")).value_or(0);
    }
}

void close_answering(RoomGame& game, std::int64_t now_ms) {
    if (game.game == "cards" && !game.answers.empty()) {
        game.phase = GamePhase::judging;
        // Answers are stored in the order they were submitted; shuffling keeps their position from
        // telling the judge who wrote which.
        shuffle_uniformly(game.answers, game.random);
        game.deadline = now_ms + kCardsJudgingMs;
    } else {
        // "cards" without a single answer skips judging, as there is nothing to choose from; the
        // other games have no judging at all.
        game.phase = GamePhase::result;
        game.deadline = 0;
    }
}

}  // namespace tw
