/*
 * Runs the typing functions against a server state built from one fixed community document, where
 * a connection is just a table entry plus a queue. A test sends a typing message or calls a sweep
 * or clear, which changes the marks in state.messaging.typing_indicators and leaves announcements
 * in the outbox. announcements() hands the outbox over to the queues and reads one viewer's queue
 * back as short strings. The fixture holds the server state lock for the whole test, and time
 * moves only when a test advances the manual clock, so expiry is checked to the millisecond.
 */
#include "messaging/typing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/requests.hpp"
#include "support/server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;

const std::string kChat = "7b1e0c2a-0000-4000-8000-00000000000a";
const std::string kCall = "7b1e0c2a-0000-4000-8000-00000000000b";
const std::string kVoiceOnly = "7b1e0c2a-0000-4000-8000-00000000000c";
// Formed like the other ids but absent from kDocument, so it gets past the request reader and is
// refused by the permission check, unlike "not-a-room", which the reader rejects.
const std::string kNoRoom = "7b1e0c2a-0000-4000-8000-00000000000f";

Json member(const char* id) { return {{"id", id}, {"roleIds", Json::array()}}; }
// Denies a single permission to a single member; placed in a room's overwrites, it has no effect
// on other rooms.
Json member_overwrite(const char* id, const char* deny) {
    return {{"type", "member"}, {"targetId", id}, {"deny", {deny}}};
}

// A community behind a server password. tw_a and tw_b may write everywhere;
// tw_blind may not see the chat room, tw_mute may not write there; tw_pending
// is a member still waiting for approval; tw_banned is listed but banned;
// tw_stranger is approved but no member.
const Json kDocument = {
    {"members", Json::array({member("tw_a"), member("tw_b"), member("tw_blind"), member("tw_mute"),
                             member("tw_pending"), member("tw_banned")})},
    {"bans", Json::array({{{"userId", "tw_banned"}}})},
    {"access",
     {{"passwordHash", "set"},
      {"approved",
       {{"tw_a", true}, {"tw_b", true}, {"tw_blind", true}, {"tw_mute", true}, {"tw_banned", true},
        {"tw_stranger", true}}}}},
    {"rooms", Json::array({{{"id", kChat},
                            {"name", "chat"},
                            {"type", "chat"},
                            {"overwrites", {member_overwrite("tw_blind", "viewChannel"),
                                            member_overwrite("tw_mute", "sendMessages")}}},
                           {{"id", kCall}, {"name", "call"}, {"type", "call"}},
                           {{"id", kVoiceOnly}, {"name", "voice"}, {"type", "voice"}}})},
};

// The test's end of a connection. Build it with connect(), because outbox stays null until then
// and announcements() dereferences it.
struct Connection {
    tw::Id16 id;
    // The queue is held by shared pointer, so the copy of the sender stored in the server's
    // connection table feeds the same queue that announcements() drains.
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    // Handed over before a look, as the lock's release hands it over.
    tw::DeliveryOutbox* outbox = nullptr;

    // The typing announcements queued since the last call, each as "room+"
    // or "room-" with the room's name.
    std::vector<std::string> announcements() {
        // The outbox is shared by all connections: one hand-over fills every recipient's queue,
        // and each viewer's messages then wait there until its own call. Draining to the end keeps
        // one step's messages out of the next step's result.
        std::vector<std::string> out;
        outbox->hand_over();
        while (auto message = sender.queue->try_pop()) {
            const Json m = Json::parse(std::get<tw::OutboundText>(*message).text->flat());
            // A room other than these two turns into "?", so an unexpected announcement shows up
            // as a mismatch instead of being lost. For example, roomId kCall with active false
            // reads "call-".
            const std::string room = m["roomId"] == kChat ? "chat" : m["roomId"] == kCall ? "call" : "?";
            out.push_back(room + (m["active"] == true ? "+" : "-"));
        }
        return out;
    }
};

// Member order matters here: guard needs context, and state refers into guard. Destruction runs in
// reverse, so the lock is released before the context goes, and the directory is removed last.
class Typing : public testing::Test {
protected:
    twtest::TempDir dir;
    std::shared_ptr<tw::ServerContext> context =
        twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(), kDocument);
    std::optional<tw::ServerStateLock::Guard> guard = context->server_state.try_lock();
    // The first dereference opens the optional, the second reaches the state behind the guard. The
    // reference is valid only while guard holds the lock.
    tw::ServerState& state = **guard;
    twtest::ManualWallClock clock{std::chrono::milliseconds(1'800'000'000'000)};

    // Registers a connection for the member under an id whose first byte is n and whose other
    // bytes are zero. Ids must differ within a test, since marks and budgets are keyed by them.
    Connection connect(std::uint8_t n, const char* member) {
        Connection c{tw::Id16{n}};
        c.outbox = state.outbox.get();
        state.realtime.connections.emplace(c.id, tw::ConnectionEntry{Json{{"id", member}}, c.sender, true, {}});
        return c;
    }

    // Sends one message the way a client's JSON would arrive: the reader parses it first, and the
    // handler runs only if that worked, so errors of both come back in one result. The user is
    // passed separately and has to match the member given to connect().
    tw::Result<void> type(const Connection& c, const char* user, const std::string& room, bool active = true) {
        return twtest::read_then(tw::read_typing_request, {{"type", "typing"}, {"roomId", room}, {"active", active}},
                                 [&](const tw::TypingRequest& r) {
                                     return tw::handle_typing_message(state, c.id, user, r, clock);
                                 });
    }
};

TEST_F(Typing, CanSendInRoom) {
    struct Case {
        const char* user;
        std::string room;
        bool allowed;
    };
    // Each refusal isolates one cause. tw_banned is both member and approved, so only the ban can
    // refuse it; tw_blind is denied only viewChannel, which shows that writing requires seeing.
    // tw_mute is refused in the chat room yet allowed in the call room, because overwrites count
    // per room.
    const Case cases[] = {
        {"tw_a", kChat, true},          {"tw_a", kCall, true},       {"tw_a", kVoiceOnly, false},
        {"tw_a", kNoRoom, false},       {"tw_banned", kChat, false}, {"tw_stranger", kChat, false},
        {"tw_pending", kChat, false},   {"tw_blind", kChat, false},  {"tw_mute", kChat, false},
        {"tw_mute", kCall, true},       {"", kChat, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::can_send_in_room(state.store, c.user, c.room), c.allowed)
            << c.user << " in " << c.room;
}

// Who hears a mark: other members who may see its room, never the typing
// member's own connections, nobody without community access.
TEST_F(Typing, AnnouncementsReachOnlyOthersWhoSeeTheRoom) {
    auto typer = connect(1, "tw_a");
    auto typer_elsewhere = connect(2, "tw_a");
    auto viewer = connect(3, "tw_b");
    auto blind = connect(4, "tw_blind");
    auto pending = connect(5, "tw_pending");
    auto mute = connect(6, "tw_mute");

    ASSERT_TRUE(type(typer, "tw_a", kChat).has_value());
    // This message is popped by hand to compare its full JSON, so the hand-over that
    // announcements() would do has to be done here.
    state.outbox->hand_over();
    auto message = viewer.sender.queue->try_pop();
    ASSERT_TRUE(message.has_value());
    // sourceId is the typing connection's id: connect(1) sets the first byte to 01 and leaves the
    // rest zero.
    EXPECT_EQ(Json::parse(std::get<tw::OutboundText>(*message).text->flat()),
              (Json{{"type", "typing"},
                    {"roomId", kChat},
                    {"userId", "tw_a"},
                    {"sourceId", "01000000-0000-0000-0000-000000000000"},
                    {"active", true}}));
    // Hearing a mark takes only the right to see the room, so a member who may not write there
    // still hears it.
    EXPECT_EQ(mute.announcements(), std::vector<std::string>{"chat+"});
    for (auto* silent : {&typer, &typer_elsewhere, &blind, &pending})
        EXPECT_TRUE(silent->announcements().empty());
}

// One connection's messages in order, the clock moved before each: the
// refusals, the 2 s refresh, switching rooms, the budget of 10 per 10 s and
// the 8 s staleness seen by the sweep of the next accepted message.
TEST_F(Typing, MessagesOfOneConnection) {
    auto typer = connect(1, "tw_a");
    auto viewer = connect(2, "tw_b");
    // One message and what must follow. An empty error means the handler returned success, which
    // covers messages dropped by the budget as well as accepted ones; heard lists only what the
    // viewer got from this step.
    struct Step {
        std::chrono::milliseconds advance;
        Json message;
        std::string error;
        std::vector<std::string> heard;
    };
    // active is taken as Json rather than bool so that a step can send a value of the wrong type,
    // such as "yes".
    const auto typing = [](const std::string& room, const Json& active) {
        return Json{{"type", "typing"}, {"roomId", room}, {"active", active}};
    };
    // Advances add up. Message 1 falls at 0 ms, message 2 at 1999 ms is too early to be repeated,
    // and message 3 at 2000 ms is announced again. Messages 4 to 10 also fall at 2000 ms: stopping
    // chat while the mark is in call does nothing, and message 7 sets the chat mark anew. The last
    // two steps fall at 9999 ms, still in the first window, and at 10000 ms, when the window is
    // over and the chat mark is exactly 8000 ms old.
    const Step steps[] = {
        {0ms, typing("not-a-room", true), "Invalid channel", {}},
        {0ms, {{"type", "typing"}, {"active", true}}, "Invalid channel", {}},
        {0ms, typing(kChat, "yes"), "Invalid typing activity", {}},
        {0ms, typing(kVoiceOnly, true), "Channel messaging permission required", {}},
        {0ms, typing(kNoRoom, true), "Channel messaging permission required", {}},
        // Refusals use none of the budget; these are messages 1 to 10.
        {0ms, typing(kChat, true), "", {"chat+"}},
        {1999ms, typing(kChat, true), "", {}},
        {1ms, typing(kChat, true), "", {"chat+"}},
        {0ms, typing(kCall, true), "", {"chat-", "call+"}},
        {0ms, typing(kChat, false), "", {}},
        {0ms, typing(kCall, false), "", {"call-"}},
        {0ms, typing(kChat, true), "", {"chat+"}},
        {0ms, typing(kChat, true), "", {}},
        {0ms, typing(kChat, true), "", {}},
        {0ms, typing(kChat, true), "", {}},
        // The 11th within the window: dropped without a word.
        {0ms, typing(kCall, true), "", {}},
        {7999ms, typing(kCall, false), "", {}},
        // A new window at 10 s; the chat mark, set 8 s ago, is swept first.
        {1ms, typing(kCall, true), "", {"chat-", "call+"}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        clock.advance(step.advance);
        // Calls the reader and handler directly instead of type(), since some steps leave out or
        // distort fields that type() fills in.
        const auto result = twtest::read_then(tw::read_typing_request, step.message, [&](const tw::TypingRequest& r) {
            return tw::handle_typing_message(state, typer.id, "tw_a", r, clock);
        });
        EXPECT_EQ(result ? std::string() : result.error().message, step.error) << "step " << i;
        // Checked at every step, also after refusals, so that the queue is empty again before the
        // next message.
        EXPECT_EQ(viewer.announcements(), step.heard) << "step " << i;
    }
    EXPECT_TRUE(typer.announcements().empty());
}

TEST_F(Typing, SweepEndsAMarkAtEightSeconds) {
    auto typer = connect(1, "tw_a");
    auto viewer = connect(2, "tw_b");
    ASSERT_TRUE(type(typer, "tw_a", kChat).has_value());
    EXPECT_EQ(viewer.announcements(), std::vector<std::string>{"chat+"});

    // The limit is inclusive: at an age of 7999 ms the mark survives the sweep, and 1 ms later, at
    // 8000 ms, it ends.
    clock.advance(7999ms);
    tw::sweep_typing(state, clock);
    EXPECT_TRUE(state.messaging.typing_indicators.contains(typer.id));
    EXPECT_TRUE(viewer.announcements().empty());

    clock.advance(1ms);
    tw::sweep_typing(state, clock);
    EXPECT_FALSE(state.messaging.typing_indicators.contains(typer.id));
    EXPECT_EQ(viewer.announcements(), std::vector<std::string>{"chat-"});
    // The mark is already gone, so another sweep at the same time must not announce its end twice.
    tw::sweep_typing(state, clock);
    EXPECT_TRUE(viewer.announcements().empty());
}

TEST_F(Typing, ClearTyping) {
    struct Case {
        std::optional<std::string> room;
        bool ends;
    };
    // The typing member's mark is in the chat room. Naming another room leaves it alone, naming
    // its room ends it, and giving no room ends it wherever it is.
    const Case cases[] = {{kCall, false}, {kChat, true}, {std::nullopt, true}};
    for (const auto& c : cases) {
        auto typer = connect(1, "tw_a");
        auto viewer = connect(2, "tw_b");
        ASSERT_TRUE(type(typer, "tw_a", kChat).has_value());
        // Throws away the "chat+" from the setup, so the comparison below sees only what
        // clear_typing caused.
        viewer.announcements();
        tw::clear_typing(state, typer.id, c.room);
        EXPECT_EQ(state.messaging.typing_indicators.contains(typer.id), !c.ends) << c.room.value_or("no room");
        EXPECT_EQ(viewer.announcements(), c.ends ? std::vector<std::string>{"chat-"} : std::vector<std::string>{});
        // The next round reuses ids 1 and 2 with new queues, so entries that point to this round's
        // queues have to go first.
        state.messaging.typing_indicators.clear();
        state.realtime.connections.clear();
    }
    // Nothing to clear: nothing said.
    auto viewer = connect(2, "tw_b");
    tw::clear_typing(state, tw::Id16{1});
    EXPECT_TRUE(viewer.announcements().empty());
}

TEST_F(Typing, SweepEndsMarksWhoseWriterLostTheRight) {
    auto typer = connect(1, "tw_a");
    auto viewer = connect(2, "tw_b");
    ASSERT_TRUE(type(typer, "tw_a", kChat).has_value());
    viewer.announcements();

    // Edits a separate document value; the store sees the new overwrite only through
    // commit_change. Index 0 is the chat room, the first in kDocument, which already has an
    // overwrites list to append to.
    auto next = state.store.document();
    next.lists.edit_whole(tw::LongList::rooms)[0]["overwrites"].push_back(member_overwrite("tw_a", "sendMessages"));
    ASSERT_TRUE(tw::commit_change(state.store, next).has_value());
    // The clock has not moved since the mark was set, so age cannot be what ends it; the lost
    // right to send is.
    tw::sweep_typing(state, clock);
    EXPECT_TRUE(state.messaging.typing_indicators.empty());
    EXPECT_EQ(viewer.announcements(), std::vector<std::string>{"chat-"});
}

// A mark whose connection has gone ends at the next sweep; with no
// connection left at all, both tables empty.
TEST_F(Typing, SweepForgetsConnectionsThatAreGone) {
    auto typer = connect(1, "tw_a");
    auto other_typer = connect(2, "tw_b");
    // tw_mute may see the call room, so it hears both writers without being one of them.
    auto viewer = connect(3, "tw_mute");
    ASSERT_TRUE(type(typer, "tw_a", kCall).has_value());
    ASSERT_TRUE(type(other_typer, "tw_b", kCall).has_value());
    viewer.announcements();

    // Removes only the connection entry. The mark and the budget of the same id stay behind until
    // the sweep finds them without a connection, and those who can see the room are then told.
    state.realtime.connections.erase(typer.id);
    tw::sweep_typing(state, clock);
    EXPECT_EQ(viewer.announcements(), std::vector<std::string>{"call-"});
    EXPECT_FALSE(state.messaging.typing_indicators.contains(typer.id));
    EXPECT_FALSE(state.messaging.typing_budgets.contains(typer.id));
    EXPECT_TRUE(state.messaging.typing_indicators.contains(other_typer.id));

    // The viewer is gone too, so there is nobody left to hear an end and only the tables can be
    // checked.
    state.realtime.connections.clear();
    tw::sweep_typing(state, clock);
    EXPECT_TRUE(state.messaging.typing_indicators.empty());
    EXPECT_TRUE(state.messaging.typing_budgets.empty());
}

}  // namespace
