/*
 * Plays trivia, cards and draw by calling the game rules directly, with no socket around them. A
 * test builds a Table, which creates a game from a seeded byte stream and seats numbered players;
 * its helpers turn a result into "ok" or the error's message, so an expectation reads like the
 * reply a player gets. Actions carry their own time, which makes deadlines exact sums. Where a
 * refusal must change nothing, the revision or a player's view is compared before and after. The
 * byte stream is shared, so building a Table restarts it for any other Table still drawing from
 * it.
 */
#include "activities/room_games.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "game_view.hpp"

namespace {

using tw::Json;

// The clock, in milliseconds, that actions get unless a test passes another time. A round of 25
// seconds started at this moment must therefore end at exactly kNow + 25'000.
constexpr std::int64_t kNow = 1'765'000'000'000;

// A fixed byte stream, so that a test can replay a game; production games
// draw from the system's source.
std::mt19937_64 seeded_stream;
// Takes the low byte of one generator output per byte asked for, so the same seed and the same
// sequence of requests give the same game. It is a plain function, as the game stores its source
// as something comparable with &tw::random_fill, and so the generator has to live outside it.
void seeded_fill(std::uint8_t* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(seeded_stream());
}

// Puts n in the first byte and leaves the rest zero, which keeps ids distinct for 1 to 255; 256
// would wrap round to the same id as 0.
tw::Id16 conn(int n) {
    tw::Id16 id{};
    id[0] = static_cast<std::uint8_t>(n);
    return id;
}
std::string member(int n) {
    std::string id = "tw_member";
    id += std::to_string(n);
    return id;
}
std::string session(int n) {
    std::string id = "s";
    id += std::to_string(n);
    return id;
}

struct Table {
    tw::RoomGame game;

    // Seeds before creating, because creation already shuffles the pools. Players are seated in
    // ascending order, and the tests rely on that: the first to join hosts the game and leads
    // round one, so player 1 has both parts.
    explicit Table(const std::string& mode, int players = 0, std::uint64_t seed = 7) {
        seeded_stream.seed(seed);
        auto created = tw::create_room_game(mode, seeded_fill);
        EXPECT_TRUE(created.has_value());
        game = std::move(*created);
        for (int n = 1; n <= players; ++n) EXPECT_EQ(join(n), "ok");
    }
    // An empty mode means the game this table already plays, and as_member 0 means the player's
    // own member. Thus join(2, "", 1) is connection 2 arriving as member 1, the case of one person
    // on two devices.
    std::string join(int n, const std::string& mode = "", int as_member = 0) {
        auto joined = tw::join_room_game(game, mode.empty() ? game.game : mode, conn(n), session(n),
                                         member(as_member == 0 ? n : as_member));
        return joined ? "ok" : joined.error().message;
    }
    // An action of player n; "round" is the current one unless given.
    std::string act(int n, Json request, std::int64_t now = kNow) {
        // The round is filled in only when it is absent, so a test can send a stale or badly typed
        // one and have it arrive untouched. The request is taken by value, which keeps the
        // caller's copy free of the added field.
        if (!request.contains("round")) request["round"] = game.round;
        // Reading comes first and lets values of the wrong type through in these tests; the
        // messages they compare are the answers of the action itself.
        auto applied = tw::apply_room_game_action(game, member(n), *tw::read_room_game(request), now);
        return applied ? "ok" : applied.error().message;
    }
    std::string start(int n = 1, std::int64_t now = kNow) { return act(n, {{"action", "start"}}, now); }
    // Looks the player up by member, not by position, since leaving shifts positions. Fetch the
    // reference again after a join or a leave, as both change the list it points into.
    tw::GamePlayer& player(int n) {
        for (auto& p : game.players)
            if (p.member_id == member(n)) return p;
        throw std::runtime_error("no player");
    }
    // The index of the player who leads the round.
    int leader() const {
        // Turns the leader's member id back into a player number. Nine is more than the six seats
        // a game has, and 0 is free to mean that no numbered player leads.
        for (int n = 1; n <= 9; ++n)
            if (game.leader == member(n)) return n;
        return 0;
    }
    std::string phase() const { return std::string(tw::game_phase_name(game.phase)); }
};

TEST(RoomGameDeck, HasItsShapeAndCounts) {
    const Json deck = Json::parse(tw::game_deck_text());
    ASSERT_TRUE(deck.is_object());
    // The exact count makes an additional top-level group in the deck text fail, not just a
    // missing one.
    EXPECT_EQ(deck.size(), 4u);
    const tw::GameDeck& d = tw::game_deck();
    // These are ASSERTs because the checks below, starting with words.front(), need filled lists.
    // Later tests also count on the sizes: 79 cards left after a deal and 39 words after a draw
    // both start from here.
    ASSERT_EQ(d.prompts.size(), 40u);
    ASSERT_EQ(d.responses.size(), 100u);
    ASSERT_EQ(d.words.size(), 40u);
    ASSERT_EQ(d.trivia.size(), 20u);
    EXPECT_EQ(d.words.front(), "spaceship");
    for (const auto& p : d.prompts) {
        // The second search starts right after the four underscores of the first hit, so "____ and
        // ____" fails while a single blank passes. A player submits one card per round, which fits
        // one blank.
        const auto blank = p.find("____");
        ASSERT_NE(blank, std::string::npos) << p;
        EXPECT_EQ(p.find("____", blank + 4), std::string::npos) << p;
    }
    for (const auto* list : {&d.prompts, &d.responses, &d.words}) {
        // A set drops duplicates, so its size equals the list's only when no text occurs twice.
        EXPECT_EQ(std::set<std::string>(list->begin(), list->end()).size(), list->size());
        for (const auto& text : *list) EXPECT_FALSE(text.empty());
    }
    for (const auto& word : d.words) EXPECT_EQ(word.find(' '), std::string::npos) << word;
    for (const Json& q : d.trivia) {
        ASSERT_TRUE(q["question"].is_string());
        ASSERT_EQ(q["options"].size(), 4u) << q;
        for (const Json& o : q["options"]) EXPECT_TRUE(o.is_string());
        // The type is checked before the value is read as unsigned, where a negative answer would
        // turn into a huge number. Below 4 means it points at one of the four options counted
        // above.
        ASSERT_TRUE(q["answer"].is_number_unsigned());
        EXPECT_LT(q["answer"].get<std::uint64_t>(), 4u);
    }
}

// The values the next draws will give, oldest first. A test must queue one for each draw it
// expects, since taking the front of an empty vector is undefined.
std::vector<std::uint64_t> forced_draws;
// Hands out one queued value, highest byte first: 5 becomes seven zero bytes and then 5. The
// length check pins that a draw asks for exactly eight bytes; ASSERT_EQ returns from this function
// alone, not from the test.
void forced_fill(std::uint8_t* out, std::size_t len) {
    ASSERT_EQ(len, 8u);
    const std::uint64_t v = forced_draws.front();
    forced_draws.erase(forced_draws.begin());
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

TEST(RoomGameRandom, TheSystemSourceDrivesEveryShuffleAndDrawsAreUnbiased) {
    // A game made the production way draws from the cryptographic source.
    auto made = tw::create_room_game("cards");
    ASSERT_TRUE(made.has_value());
    // Without a second argument the game must hold the system's source itself, which comparing the
    // addresses shows without drawing anything.
    EXPECT_EQ(made->random, &tw::random_fill);
    EXPECT_EQ(made->id.size(), 36u);
    // In the hyphenated form of a UUID, index 14 is the first digit of the third group (8 + 1 + 4
    // + 1), where the version stands.
    EXPECT_EQ(made->id[14], '4');

    // Every order comes from the game's source: the same bytes give the same
    // game, other bytes another.
    Table a("cards", 3, 11), b("cards", 3, 11), c("cards", 3, 12);
    // The three tables share one stream, yet a and b agree: each constructor seeds it and does all
    // its drawing before the next one starts.
    EXPECT_EQ(a.game.response_pool, b.game.response_pool);
    EXPECT_EQ(a.game.word_pool, b.game.word_pool);
    EXPECT_EQ(a.game.trivia_questions, b.game.trivia_questions);
    EXPECT_NE(a.game.response_pool, c.game.response_pool);
    EXPECT_NE(a.game.word_pool, c.game.word_pool);
    EXPECT_NE(a.game.trivia_questions, c.game.trivia_questions);
    // Nobody has been dealt a card yet, so the pool must be the whole deck in another order.
    // Sorting both sides shows that the shuffle lost nothing and doubled nothing.
    std::vector<std::string> sorted = a.game.response_pool;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> deck = tw::game_deck().responses;
    std::sort(deck.begin(), deck.end());
    EXPECT_EQ(sorted, deck);

    // Below 2^64 mod n a draw would favour the low indexes: it is drawn again.
    forced_draws = {0, 5};
    // 2^64 mod 3 is 1, so the draw 0 lies below the limit and is thrown away; 5 is kept and gives
    // 5 mod 3 = 2. The empty queue afterwards proves that both values were used.
    EXPECT_EQ(tw::random_below(forced_fill, 3), 2u);
    EXPECT_TRUE(forced_draws.empty());
    forced_draws = {std::numeric_limits<std::uint64_t>::max()};
    // The largest draw is kept: for 10 the limit is 6, and just the values 0 to 5 are drawn again.
    // With n = 1 the limit is 0, so no draw is refused and the result is 0.
    EXPECT_EQ(tw::random_below(forced_fill, 10), std::numeric_limits<std::uint64_t>::max() % 10);
    forced_draws = {1};
    EXPECT_EQ(tw::random_below(forced_fill, 1), 0u);
}

TEST(RoomGameJoin, ChecksInOrder) {
    Table t("draw", 1);
    // Creating and seating the first player leaves the revision at 1, and each accepted join adds
    // one. The 6 expected further down therefore also shows that refused and repeated joins add
    // nothing.
    EXPECT_EQ(t.game.revision, 1u);
    EXPECT_EQ(t.join(2, "cards"), "Another game is already open");
    EXPECT_EQ(t.join(1), "ok");  // the same connection again: no change
    EXPECT_EQ(t.game.players.size(), 1u);
    EXPECT_EQ(t.game.revision, 1u);
    EXPECT_EQ(t.join(2, "", 1), "You already joined from another device");
    for (int n = 2; n <= 6; ++n) EXPECT_EQ(t.join(n), "ok");
    EXPECT_EQ(t.join(7), "This game is full");
    EXPECT_EQ(t.game.revision, 6u);
    ASSERT_EQ(t.start(), "ok");
    // The table is full and a round is running, and the answer names the round: that check comes
    // before the one for free seats. Player 3, already seated on the same connection, is let in
    // even now, so that case is settled earlier still.
    EXPECT_EQ(t.join(7), "Join between rounds");
    EXPECT_EQ(t.join(3), "ok");
    EXPECT_EQ(tw::create_room_game("chess", seeded_fill).error().message, "Choose an available game");
    EXPECT_EQ(tw::create_room_game("", seeded_fill).error().message, "Choose an available game");
}

TEST(RoomGameTrivia, RoundsLeadersScoresAndTheFinish) {
    Table t("trivia", 3);
    EXPECT_EQ(t.start(2), "Only the host can start");
    ASSERT_EQ(t.start(), "ok");
    EXPECT_EQ(t.start(), "A round is in progress");
    EXPECT_EQ(t.game.round, 1u);
    EXPECT_EQ(t.phase(), "playing");
    EXPECT_EQ(t.leader(), 1);
    EXPECT_EQ(t.game.deadline, kNow + 25'000);
    // Round one asks the question at index 0 of the shuffled list. The right answer is copied out,
    // so the rest of the test works with whatever question the seed put there.
    const Json& first = t.game.trivia_questions[0];
    EXPECT_EQ(t.game.prompt, first["question"]);
    EXPECT_EQ(Json(t.game.options), first["options"]);
    const auto right = first["answer"].get<std::uint64_t>();
    EXPECT_EQ(t.game.correct_choice, right);

    // An impossible choice is refused without locking the player's answer, or the valid one on the
    // next line would not be accepted.
    EXPECT_EQ(t.act(2, {{"action", "submit"}, {"choice", 4}}), "Choose an answer");
    EXPECT_EQ(t.act(2, {{"action", "submit"}, {"choice", right}}), "ok");
    EXPECT_EQ(t.act(2, {{"action", "submit"}, {"choice", right}}),
              "Your answer is already locked or this round has ended");
    // The option after the right one, wrapping from 3 to 0, is a valid choice that is wrong for
    // any question.
    EXPECT_EQ(t.act(3, {{"action", "submit"}, {"choice", (right + 1) % 4}}), "ok");
    EXPECT_EQ(t.phase(), "playing");
    // The leader answers in trivia too. Theirs is the last of three answers, and it ends the round
    // at once; the deadline of 0 then means that nothing is being waited for.
    EXPECT_EQ(t.act(1, {{"action", "submit"}, {"choice", right}}), "ok");
    EXPECT_EQ(t.phase(), "result");
    EXPECT_EQ(t.game.deadline, 0);
    EXPECT_EQ(t.player(1).score, 1u);
    EXPECT_EQ(t.player(2).score, 1u);
    EXPECT_EQ(t.player(3).score, 0u);

    EXPECT_EQ(t.act(2, {{"action", "next"}}), "Wait for the host to start the next round");
    // The sender is the host and the phase allows "next", so the refusal can come from nothing but
    // the old round number.
    EXPECT_EQ(t.act(1, {{"action", "next"}, {"round", 0}}), "This round has ended");
    std::set<std::string> asked{t.game.prompt};
    for (std::uint64_t round = 2; round <= 5; ++round) {
        ASSERT_EQ(t.act(1, {{"action", "next"}}, kNow + 1'000), "ok");
        EXPECT_EQ(t.game.round, round);
        // The lead passes on in seating order and wraps: rounds 2 to 5 are led by players 2, 3, 1
        // and 2. Starting the next round stays with the host, whoever leads.
        EXPECT_EQ(t.leader(), static_cast<int>((round - 1) % 3) + 1);
        EXPECT_EQ(t.game.deadline, kNow + 1'000 + 25'000);
        asked.insert(t.game.prompt);
        // Closes the round with no answers in and 24 seconds to go. The function does not look at
        // the deadline itself, so whoever calls it decides when time is up.
        tw::close_answering(t.game, kNow + 2'000);
        EXPECT_EQ(t.phase(), "result");
    }
    EXPECT_EQ(asked.size(), 5u);  // no question repeats within a game
    const std::string last_prompt = t.game.prompt;
    // After the fifth round "next" ends the game and leaves the round number and the last question
    // standing. A start from there is a new game: round 1, with all scores back to 0.
    ASSERT_EQ(t.act(1, {{"action", "next"}}), "ok");
    EXPECT_EQ(t.phase(), "finished");
    EXPECT_EQ(t.game.round, 5u);
    EXPECT_EQ(t.game.prompt, last_prompt);
    ASSERT_EQ(t.start(), "ok");
    EXPECT_EQ(t.game.round, 1u);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(t.player(n).score, 0u);
}

TEST(RoomGameCards, DealsJudgesAndRefills) {
    Table t("cards", 2);
    // Cards needs three players, a judge and two who answer, so that there is something to choose
    // between.
    EXPECT_EQ(t.start(), "More players are needed");
    ASSERT_EQ(t.join(3), "ok");
    ASSERT_EQ(t.start(), "ok");
    EXPECT_EQ(t.game.deadline, kNow + 120'000);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(t.player(n).hand.size(), 7u);
    // Three hands of seven leave 100 - 21 = 79. The judge is dealt a hand as well.
    EXPECT_EQ(t.game.response_pool.size(), 79u);
    EXPECT_NE(t.game.prompt.find("____"), std::string::npos);
    EXPECT_EQ(t.leader(), 1);

    // Both strings are copied, since submitting takes the card out of the hand and shifts the ones
    // behind it.
    const std::string card2 = t.player(2).hand[3].id;
    const std::string text2 = t.player(2).hand[3].text;
    EXPECT_EQ(t.act(1, {{"action", "submit"}, {"cardId", t.player(1).hand[0].id}}),
              "The judge chooses a winner, not an answer");
    // A card id is looked up in the sender's own hand, so a real card held by someone else gets
    // the same answer as an id that is not even a string.
    EXPECT_EQ(t.act(2, {{"action", "submit"}, {"cardId", t.player(3).hand[0].id}}), "Choose a card from your hand");
    EXPECT_EQ(t.act(2, {{"action", "submit"}, {"cardId", 3}}), "Choose a card from your hand");
    EXPECT_EQ(t.act(2, {{"action", "submit"}, {"cardId", card2}}), "ok");
    EXPECT_EQ(t.player(2).hand.size(), 6u);
    ASSERT_EQ(t.game.answers.size(), 1u);
    // An answer gets an id of its own and carries over only the card's text. The judge therefore
    // has to choose by answer id, and a card id would not match.
    EXPECT_NE(t.game.answers[0].id, card2);
    EXPECT_EQ(t.game.answers[0].text, text2);
    EXPECT_EQ(t.act(2, {{"action", "choose"}, {"answerId", t.game.answers[0].id}}), "Only the judge can choose a winner");
    // Even the judge is turned away while a card is still to come; one message serves both the
    // wrong player and the wrong phase.
    EXPECT_EQ(t.act(1, {{"action", "choose"}, {"answerId", t.game.answers[0].id}}), "Only the judge can choose a winner");
    EXPECT_EQ(t.act(3, {{"action", "submit"}, {"cardId", t.player(3).hand[0].id}}, kNow + 5), "ok");
    EXPECT_EQ(t.phase(), "judging");
    // The minute for judging counts from the last card, sent at kNow + 5, and not from the start
    // of the round.
    EXPECT_EQ(t.game.deadline, kNow + 5 + 60'000);
    EXPECT_EQ(t.game.answers.size(), 2u);
    EXPECT_EQ(t.act(1, {{"action", "choose"}, {"answerId", "nope"}}), "Choose a submitted answer");
    const tw::GameAnswer chosen = t.game.answers[1];
    EXPECT_EQ(t.act(1, {{"action", "choose"}, {"answerId", chosen.id}}), "ok");
    EXPECT_EQ(t.phase(), "result");
    EXPECT_EQ(t.game.winner, chosen.member_id);
    // Player 1 judged, so the chosen answer belongs to player 2 or 3. Which one depends on the
    // order of the answers, and the test asks the answer instead of assuming it.
    EXPECT_EQ(t.player(chosen.member_id == member(2) ? 2 : 3).score, 1u);

    // A late joiner is dealt at the next round; hands are topped up, and a
    // pool that runs dry mid-deal is refilled with the whole deck.
    ASSERT_EQ(t.join(4), "ok");
    t.game.response_pool.resize(3);
    ASSERT_EQ(t.act(1, {{"action", "next"}}), "ok");
    EXPECT_EQ(t.leader(), 2);
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(t.player(n).hand.size(), 7u);
    // The deal takes 9 cards: seven for the newcomer, one each for players 2 and 3 who submitted,
    // none for the old judge. Three come from the shortened pool and six from the refilled deck of
    // 100, leaving 94.
    EXPECT_EQ(t.game.response_pool.size(), 100u - (7u + 1u + 1u - 3u));

    // No card by the deadline: straight to the result; one card: judging.
    tw::close_answering(t.game, kNow);
    EXPECT_EQ(t.phase(), "result");
}

TEST(RoomGameDraw, GuessesScoreAndStayPrivate) {
    Table t("draw", 3);
    ASSERT_EQ(t.start(), "ok");
    EXPECT_EQ(t.game.deadline, kNow + 90'000);
    EXPECT_EQ(t.game.prompt, "Guess the drawing");
    EXPECT_EQ(t.game.word_pool.size(), 39u);
    // Overwrites the word the shuffle picked so that the guesses below have a known target.
    t.game.word = "spaceship";
    EXPECT_EQ(t.act(2, {{"action", "submit"}}), "Guess the drawing instead");
    // Player 1 is the artist and knows the word. The refusal is the same as for a player who has
    // already guessed it.
    EXPECT_EQ(t.act(1, {{"action", "guess"}, {"guess", "spaceship"}}), "Wait for the next drawing");
    const auto revision = t.game.revision;
    // A wrong guess is a valid action: it answers "ok" and raises the revision, but it scores
    // nothing and does not use up the player's chance.
    EXPECT_EQ(t.act(2, {{"action", "guess"}, {"guess", "spaceships"}}), "ok");
    EXPECT_EQ(t.game.revision, revision + 1);
    EXPECT_EQ(t.player(2).score, 0u);
    EXPECT_TRUE(t.game.answered.empty());
    // The no-break space and the em space are trimmed like ordinary white space, and upper case is
    // folded before comparing. A hit gives the guesser two points and the artist one.
    EXPECT_EQ(t.act(2, {{"action", "guess"}, {"guess", " \u00a0SpaceSHIP\t\u2003"}}), "ok");
    EXPECT_EQ(t.player(2).score, 2u);
    EXPECT_EQ(t.player(1).score, 1u);
    EXPECT_EQ(t.act(2, {{"action", "guess"}, {"guess", "spaceship"}}), "Wait for the next drawing");
    EXPECT_EQ(t.phase(), "playing");
    // The last player still guessing finds the word, which ends the round early. It also brings
    // the artist a second point, one for each correct guesser.
    EXPECT_EQ(t.act(3, {{"action", "guess"}, {"guess", "SPACESHIP"}}), "ok");
    EXPECT_EQ(t.phase(), "result");
    EXPECT_EQ(t.game.deadline, 0);
    EXPECT_EQ(t.player(1).score, 2u);

    // The pool empties: the fallback word.
    t.game.word_pool.clear();
    ASSERT_EQ(t.act(1, {{"action", "next"}}), "ok");
    EXPECT_EQ(t.game.word, "spaceship");
    EXPECT_EQ(t.leader(), 2);
    t.game.word = "\xc3\xa9t\xc3\xa9";  // only ASCII letters fold
    // Capital É has other bytes than é, and they are compared as they are, so this counts as a
    // wrong guess. The next one differs from the word only in its T, which does fold.
    EXPECT_EQ(t.act(3, {{"action", "guess"}, {"guess", "\xc3\x89T\xc3\x89"}}), "ok");
    EXPECT_TRUE(t.game.answered.empty());
    EXPECT_EQ(t.act(3, {{"action", "guess"}, {"guess", "\xc3\xa9T\xc3\xa9"}}), "ok");
    EXPECT_EQ(t.game.answered.size(), 1u);
}

// The defaults form a valid pen, so a case can spoil a single field and know which check answered.
Json stroke(Json points, Json color = "#17202a", Json width = 4) {
    return {{"action", "stroke"}, {"points", std::move(points)}, {"color", std::move(color)}, {"width", std::move(width)}};
}

// All points are the same, as just their number matters here. Two numbers in braces become a JSON
// array, which is the form a point has.
Json line(std::size_t n) {
    Json points = Json::array();
    for (std::size_t i = 0; i < n; ++i) points.push_back({0.5, 0.5});
    return points;
}

TEST(RoomGameDraw, StrokesAtAndPastEveryBound) {
    Table t("draw", 2);
    ASSERT_EQ(t.start(), "ok");
    EXPECT_EQ(t.act(2, stroke(line(1))), "Only the artist can draw");
    EXPECT_EQ(t.act(2, {{"action", "clear"}}), "Only the artist can draw");
    // Limits are tested from both sides: 96 points pass and 97 do not, 1 is a valid coordinate and
    // 1.0001 is not. Colors must match in lower case, and a width of 4.0 is refused because it is
    // not an integer.
    const struct {
        Json request;
        const char* answer;
    } cases[] = {
        {stroke(line(96)), "ok"},
        {stroke(line(97)), "Invalid stroke size"},
        {stroke(Json::array()), "Invalid stroke size"},
        {stroke(Json::object()), "Invalid stroke"},
        {stroke("0,0"), "Invalid stroke"},
        {{{"action", "stroke"}, {"color", "#17202a"}, {"width", 4}}, "Invalid stroke"},
        {stroke(Json::array({{1, 0}})), "ok"},
        {stroke(Json::array({{1.0001, 0}})), "Invalid point"},
        {stroke(Json::array({{-0.5, 0}})), "Invalid point"},
        {stroke(Json::array({{0, 1.5}})), "Invalid point"},
        {stroke(Json::array({{0, 2}})), "Invalid point"},
        {stroke(Json::array({{0, -1}})), "Invalid point"},
        {stroke(Json::array({{0.5}})), "Invalid point"},
        {stroke(Json::array({{0.5, 0.5, 0.5}})), "Invalid point"},
        {stroke(Json::parse(R"([["0.5",0.5]])")), "Invalid point"},
        {stroke(Json::array({{nullptr, 0.5}})), "Invalid point"},
        {stroke(Json::array({0.5})), "Invalid point"},
        {stroke(Json::array({{0.5, std::numeric_limits<double>::infinity()}})), "Invalid point"},
        {stroke(Json::array({{0.5, std::nan("")}})), "Invalid point"},
        // The point is checked before the pen.
        {stroke(Json::array({{2, 0}}), "red", 3), "Invalid point"},
        {stroke(line(1), "#FFFFFF"), "Invalid pen color"},
        {stroke(line(1), "red"), "Invalid pen color"},
        {stroke(line(1), 1), "Invalid pen color"},
        {stroke(line(1), "#ffffff", 3), "Invalid pen size"},
        {stroke(line(1), "#ffffff", 4.0), "Invalid pen size"},
        {stroke(line(1), "#ffffff", "4"), "Invalid pen size"},
        {stroke(line(1), "#ffffff", -4), "Invalid pen size"},
        {stroke(line(1), "#ffffff", nullptr), "Invalid pen size"},
        {stroke(line(1), "#b396ec", 8), "ok"},
        {stroke(line(1), "#65c394", 2), "ok"},
    };
    for (const auto& c : cases) {
        // The comparison uses what player 2 sees, so a refused stroke may not even bump something
        // the others would be shown. Accepted strokes are left out, as they do change the view.
        const Json before = twtest::expected_game_view(t.game, conn(2), kNow);
        EXPECT_EQ(t.act(1, c.request), c.answer) << c.request;
        if (std::string(c.answer) != "ok") {
            EXPECT_EQ(twtest::expected_game_view(t.game, conn(2), kNow), before) << c.request;
        }
    }
    // Four cases above expect "ok", and nothing from a refused one may have been kept. The last
    // stroke stored is the last case.
    ASSERT_EQ(t.game.strokes.size(), 4u);
    EXPECT_EQ(t.game.strokes[3], Json::parse(R"({"points":[[0.5,0.5]],"color":"#65c394","width":2})"));

    // Rounding to three decimals, half away from zero; negative zero is zero.
    ASSERT_EQ(t.act(1, stroke(Json::parse("[[0.12345,0.0005],[-0.0,1],[0.9996,0.0004999],[0,-0]]"))), "ok");
    // 0.0005 is exactly half a step and goes up to 0.001, while 0.0004999 falls to 0 and 0.9996
    // reaches 1. Whole numbers come back as 1.0 and 0.0, so coordinates are stored as floating
    // point.
    EXPECT_EQ(t.game.strokes.back()["points"].dump(), "[[0.123,0.001],[0.0,1.0],[1.0,0.0],[0.0,0.0]]");
    EXPECT_FALSE(std::signbit(t.game.strokes.back()["points"][1][0].get<double>()));

    // 5,000 points at most, 250 strokes at most; "clear" starts over.
    ASSERT_EQ(t.act(1, {{"action", "clear"}}), "ok");
    for (int i = 0; i < 52; ++i) ASSERT_EQ(t.act(1, stroke(line(96))), "ok");
    // 52 strokes of 96 points make 4,992; nine more would be 5,001. The refused stroke is not cut
    // to fit, and the full eight places remain for the next line.
    EXPECT_EQ(t.act(1, stroke(line(9))), "The canvas is full. Clear it to continue.");
    EXPECT_EQ(t.act(1, stroke(line(8))), "ok");  // 52 * 96 + 8 = 5,000
    EXPECT_EQ(t.act(1, stroke(line(1))), "The canvas is full. Clear it to continue.");
    ASSERT_EQ(t.act(1, {{"action", "clear"}}), "ok");
    EXPECT_TRUE(t.game.strokes.empty());
    // One point each keeps the total at 250, far from the point limit, so it is the number of
    // strokes that fills the canvas. It also shows that "clear" set the point count back.
    for (int i = 0; i < 250; ++i) ASSERT_EQ(t.act(1, stroke(line(1))), "ok");
    // The full canvas is told before anything else about the stroke.
    EXPECT_EQ(t.act(1, stroke("bad")), "The canvas is full. Clear it to continue.");
}

TEST(RoomGameActions, WrongTypesAndRangesChangeNothing) {
    Table t("trivia", 2);
    ASSERT_EQ(t.start(), "ok");
    // Sets a round of any type; act() then leaves it alone because the field is present.
    auto with_round = [](Json request, Json round) {
        request["round"] = std::move(round);
        return request;
    };
    // A correct request in itself, so where it is refused below, the cause is the sender or the
    // round.
    const Json submit0{{"action", "submit"}, {"choice", 0}};
    // Cases without a round get the current one from act(). The value 1.0 is refused although it
    // equals round 1: the type has to be an integer. "next" is refused even for the host, as the
    // round is still being played.
    const struct {
        int player;
        Json request;
        const char* answer;
    } cases[] = {
        {9, submit0, "Join this game first"},
        {2, with_round(submit0, "1"), "This round has ended"},
        {2, with_round(submit0, 1.0), "This round has ended"},
        {2, with_round(submit0, 2), "This round has ended"},
        {2, with_round(submit0, -1), "This round has ended"},
        {2, with_round(submit0, nullptr), "This round has ended"},
        {2, with_round({{"action", "dance"}}, 1), "Unknown game action"},
        {2, with_round({{"action", 5}}, 1), "Unknown game action"},
        {2, with_round({{"round", 1}}, 1), "Unknown game action"},
        {2, {{"action", "submit"}, {"choice", "0"}}, "Choose an answer"},
        {2, {{"action", "submit"}, {"choice", 0.0}}, "Choose an answer"},
        {2, {{"action", "submit"}, {"choice", 1e0}}, "Choose an answer"},
        {2, {{"action", "submit"}, {"choice", -1}}, "Choose an answer"},
        {2, {{"action", "submit"}, {"choice", 4}}, "Choose an answer"},
        {2, {{"action", "submit"}}, "Choose an answer"},
        {2, {{"action", "choose"}, {"answerId", "x"}}, "Only the judge can choose a winner"},
        {1, stroke(line(1)), "Only the artist can draw"},
        {2, {{"action", "guess"}, {"guess", "x"}}, "Wait for the next drawing"},
        {2, {{"action", "next"}}, "Wait for the host to start the next round"},
        {1, {{"action", "next"}}, "Wait for the host to start the next round"},
    };
    // One table serves all cases. That works because none may change it: each case meets the same
    // running round, and a case that did alter it would show in the revision or in the view.
    for (const auto& c : cases) {
        const auto revision = t.game.revision;
        const Json before = twtest::expected_game_view(t.game, conn(2), kNow);
        EXPECT_EQ(t.act(c.player, c.request), c.answer) << c.request;
        EXPECT_EQ(t.game.revision, revision);
        EXPECT_EQ(twtest::expected_game_view(t.game, conn(2), kNow), before) << c.request;
    }

    Table d("draw", 2);
    ASSERT_EQ(d.start(), "ok");
    const std::string long_guess(61, 'a');
    // The second guess is nothing but white space and is empty once trimmed, so it fails like the
    // empty one.
    for (const Json& bad : {Json(""), Json("  \t "), Json(long_guess), Json(7), Json(nullptr)})
        EXPECT_EQ(d.act(2, {{"action", "guess"}, {"guess", bad}}), "Keep guesses under 60 characters") << bad;
    // Sixty characters, counted as scalar values, pass.
    std::string sixty;
    // Each é takes two bytes, so the guess is 120 bytes long and still counts as sixty. The four
    // spaces put round it below are trimmed before counting.
    for (int i = 0; i < 60; ++i) sixty += "\xc3\xa9";
    EXPECT_EQ(d.act(2, {{"action", "guess"}, {"guess", "  " + sixty + "  "}}), "ok");
}

TEST(RoomGameActions, OnlyInGameActionsRunHereAndOnlyStartSkipsTheRoundCheck) {
    // "join", "end" and "leave" are run by the socket before and around this
    // call: here they meet the round's check, then are unknown.
    Table t("trivia", 2);
    ASSERT_EQ(t.start(), "ok");
    // Player 1, the host, sends all of these, so no answer can stem from missing rights. An
    // unknown action with a wrong round gets the round's message, which shows the order of the two
    // checks; "start" is answered by the phase instead.
    const struct {
        const char* action;
        Json round;
        const char* answer;
    } cases[] = {
        {"join", 1, "Unknown game action"},
        {"end", 1, "Unknown game action"},
        {"leave", 1, "Unknown game action"},
        {"join", 2, "This round has ended"},
        {"end", nullptr, "This round has ended"},
        {"leave", "1", "This round has ended"},
        {"dance", 2, "This round has ended"},
        {"next", 7, "This round has ended"},
        {"clear", nullptr, "This round has ended"},
        {"start", 7, "A round is in progress"},
        {"start", "x", "A round is in progress"},
    };
    for (const auto& c : cases) {
        const Json request{{"action", c.action}, {"round", c.round}};
        const auto revision = t.game.revision;
        const Json before = twtest::expected_game_view(t.game, conn(2), kNow);
        EXPECT_EQ(t.act(1, request), c.answer) << request;
        EXPECT_EQ(t.game.revision, revision) << request;
        EXPECT_EQ(twtest::expected_game_view(t.game, conn(2), kNow), before) << request;
    }

    // A game starts whatever round the request names.
    Table lobby("draw", 2);
    // The 42 is ignored, not taken over: the new game counts from 1.
    EXPECT_EQ(lobby.act(1, {{"action", "start"}, {"round", 42}}), "ok");
    EXPECT_EQ(lobby.game.round, 1u);
}

TEST(RoomGameLeaveAndEnd, BackToTheLobbyAndOnlyTheHostEnds) {
    Table t("cards", 3);
    ASSERT_EQ(t.start(), "ok");
    // Puts one answer on the table and a score in the books, so that the checks below can tell
    // what a leave clears from what it keeps.
    ASSERT_EQ(t.act(2, {{"action", "submit"}, {"cardId", t.player(2).hand[0].id}}), "ok");
    t.player(2).score = 3;
    const auto revision = t.game.revision;
    // Leaves two players in the middle of a round, fewer than cards needs to start. The round is
    // dropped with its answers and deadline, while its number and the scores stay, and all of it
    // is a single revision.
    tw::leave_room_game(t.game, conn(3));
    EXPECT_EQ(t.phase(), "lobby");
    EXPECT_EQ(t.game.deadline, 0);
    EXPECT_TRUE(t.game.answers.empty());
    EXPECT_TRUE(t.game.answered.empty());
    EXPECT_EQ(t.game.round, 1u);
    EXPECT_EQ(t.player(2).score, 3u);
    EXPECT_EQ(t.game.revision, revision + 1);
    EXPECT_EQ(t.game.players.size(), 2u);

    EXPECT_EQ(tw::end_room_game(t.game, conn(2)).error().message, "Only the host can end the game");
    // Hosting goes with the first place in the list, so the right to end the game moves without a
    // separate step. Player 2, refused just above, may now end it, which empties the table.
    tw::leave_room_game(t.game, conn(1));
    EXPECT_EQ(t.game.players.front().member_id, member(2));  // the next player hosts
    EXPECT_TRUE(tw::end_room_game(t.game, conn(2)).has_value());
    EXPECT_TRUE(t.game.players.empty());
}

}  // namespace
