// The housekeeping pass over temporary rooms, on a real store, with the wall
// clock fixed at each pass's instant and voice sessions placed by hand.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "startup/loops.hpp"
#include "store/store.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

// Milliseconds since the Unix epoch, the same instant as the events' createdAt of
// 2027-01-15T08:00:00Z below. Pass times are offsets from it.
constexpr std::int64_t kCreated = 1'800'000'000'000;
const std::string kParent = "0c000000-0000-4000-8000-000000000001";
const std::string kTemporary = "0c000000-0000-4000-8000-000000000002";
// Plays two parts: in the first test no room has this id, so a parent of this id is a missing one;
// in the second it is another temporary room.
const std::string kOther = "0c000000-0000-4000-8000-000000000003";

// The creation time is Json rather than an integer so that a case can store a fraction, a negative
// or an unsigned value. A null leaves the key out instead of storing null.
Json temporary_room(const std::string& id, const Json& parent_id, const Json& created) {
    Json room{{"id", id}, {"type", "call"}, {"name", "tmp"}, {"temporaryParentId", parent_id}};
    if (!created.is_null()) room["temporaryCreatedAt"] = created;
    return room;
}

// One pass of a case: the instant it runs at, whether a voice session is in the room then, and
// whether the room is left once the staged writes are written.
struct Pass {
    std::int64_t at;  // after kCreated
    bool occupied;
    bool still_there;
};

// A community in its own directory, with one member's live connection.
struct Community {
    twtest::TempDir dir;
    // The connection entry gets a copy of this sender. Both share one queue, so what the server
    // sends to the member can be popped here.
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    std::shared_ptr<tw::ServerContext> context;
    // Owned by the server state and so valid while the context lives. Keeping the pointer lets
    // snapshots be counted while the test itself holds the state's lock.
    tw::DeliveryOutbox* outbox = nullptr;

    explicit Community(const Json& rooms) {
        Json events = Json::array({Json{{"type", "envelope"}, {"id", "e-temp"}, {"roomId", kTemporary}, {"kind", "init"},
                                        {"data", "AA=="}, {"senderId", "tw_a"}, {"sequence", 1},
                                        {"createdAt", "2027-01-15T08:00:00.000Z"}},
                                   Json{{"type", "envelope"}, {"id", "e-parent"}, {"roomId", kParent},
                                        {"kind", "init"}, {"data", "AA=="}, {"senderId", "tw_a"}, {"sequence", 1},
                                        {"createdAt", "2027-01-15T08:00:00.000Z"}}});
        // The layout revision starts at 5, so one commit that removes rooms shows as 6.
        context = twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
                                            {{"rooms", rooms}, {"members", Json::array({Json{{"id", "tw_a"}}})},
                                             {"channelLayoutRevision", 5}});
        // Released at the constructor's end; the tests take the lock themselves right afterwards
        // with a try_lock that does not wait.
        auto state = context->server_state.try_lock();
        outbox = (*state)->outbox.get();
        for (const auto& event : events) EXPECT_TRUE(twtest::store_event((*state)->store, event).has_value());
        (*state)->realtime.connections.emplace(tw::Id16{1}, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, true, {}});
    }

    // The voice presence that follows a broadcast to everyone is not counted.
    // Snapshots are built and queued at the outbox's hand-over, which the
    // lock's release makes.
    std::size_t snapshots_sent() {
        // The tests hold the lock from start to end, so the release that would hand over never
        // comes between passes and is made up for here.
        outbox->hand_over();
        std::size_t count = 0;
        // Empties the queue, so each call counts only what came since the one before. Messages of
        // other types are dropped uncounted.
        while (auto message = sender.queue->try_pop())
            if (Json::parse(std::get<tw::OutboundText>(*message).text->flat())["type"] == "snapshot") ++count;
        return count;
    }
};

// Looks in the installed document, where a removal that is only staged does not show yet.
bool holds_room(const tw::ServerState& state, const std::string& id) {
    for (const Json& room : state.store.document().lists.items(tw::LongList::rooms))
        if (room["id"] == id) return true;
    return false;
}

// A room goes once it has been seen empty for 15 s and is 90 s old; a missing or temporary parent
// ends it at once. The passes of a case share one community, because the start of the empty time
// is remembered from pass to pass.
TEST(Housekeeping, TemporaryRoomsGoWhenEmptyLongEnoughAndOldEnough) {
    struct Case {
        const char* name;
        Json parent_id;
        Json created;
        std::vector<Pass> passes;
    };
    // Pairs one millisecond apart show that both limits are inclusive. In the third case the join
    // at 110'000 discards the wait begun at 100'000; the next empty pass is at 112'000, so the
    // room goes at 127'000. A creation time taken as 0 makes the room very old, which leaves just
    // the 15 s wait. Near the largest value, adding 90'000 would not fit in a signed 64-bit
    // integer, and the room has to stay.
    const std::vector<Case> cases = {
        {"never joined: gone at 90 s", kParent, kCreated,
         {{1'000, false, true}, {89'999, false, true}, {90'000, false, false}}},
        {"used and left: 15 s after the first empty pass", kParent, kCreated,
         {{100'000, true, true}, {101'000, false, true}, {115'999, false, true}, {116'000, false, false}}},
        {"a moment's join restarts the wait", kParent, kCreated,
         {{100'000, false, true}, {110'000, true, true}, {112'000, false, true}, {126'999, false, true},
          {127'000, false, false}}},
        {"empty for 15 s but not yet 90 s old", kParent, kCreated,
         {{0, false, true}, {15'000, false, true}, {89'999, false, true}, {90'000, false, false}}},
        {"a session that is not ready still occupies it", kParent, kCreated, {{200'000, true, true}}},
        {"parent gone: at once, occupied or not", kOther, kCreated, {{0, true, false}}},
        {"parent is itself temporary", kTemporary, kCreated, {{0, false, false}}},
        {"no creation time counts as 0", kParent, nullptr, {{0, false, true}, {15'000, false, false}}},
        {"fractional creation time counts as 0", kParent, 1.5, {{0, false, true}, {15'000, false, false}}},
        {"negative creation time is used", kParent, -kCreated, {{0, false, true}, {15'000, false, false}}},
        {"creation time beyond the signed range counts as 0", kParent, std::uint64_t{1} << 63,
         {{0, false, true}, {15'000, false, false}}},
        {"creation time near the largest saturates", kParent, std::numeric_limits<std::int64_t>::max() - 1,
         {{0, false, true}, {1'000'000, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Community community(Json::array({Json{{"id", kParent}, {"type", "call"}, {"name", "parent"}},
                                         temporary_room(kTemporary, c.parent_id, c.created)}));
        // Declared after the community, so the lock is released before the context it belongs to
        // goes.
        auto state = community.context->server_state.try_lock();
        auto& live = **state;
        // Discards whatever the setup queued, so that the counts below start from zero.
        community.snapshots_sent();
        for (const auto& pass : c.passes) {
            SCOPED_TRACE(pass.at);
            // Occupancy is set afresh for each pass; a session left from the pass before would
            // keep the room in use.
            live.voice.voice_sessions.clear();
            if (pass.occupied) {
                tw::VoiceSession session;
                session.room_id = kTemporary;
                live.voice.voice_sessions.emplace(tw::Id16{9}, std::move(session));
            }
            const bool before = holds_room(live, kTemporary);
            const twtest::FixedWallClock clock{std::chrono::milliseconds(kCreated + pass.at)};
            ASSERT_TRUE(tw::housekeeping_pass(live, clock));
            // Staged: the document changes once the removal is durable.
            EXPECT_EQ(holds_room(live, kTemporary), before);
            // Clients must not hear of a removal that is not durable yet, even when the outbox is
            // handed over between staging and writing.
            EXPECT_EQ(community.snapshots_sent(), 0u);
            twtest::write_staged(live);
            EXPECT_EQ(holds_room(live, kTemporary), pass.still_there);
            const bool reaped = before && !pass.still_there;
            EXPECT_EQ(community.snapshots_sent(), reaped ? 1u : 0u);
            // The revision rises with a removal alone: a pass that takes nothing leaves it at 5.
            EXPECT_EQ(live.store.document().state["channelLayoutRevision"], reaped ? 6 : 5);
        }
    }
}

TEST(Housekeeping, OneCommitTakesEveryDueRoomWithItsEvents) {
    Community community(Json::array({Json{{"id", kParent}, {"type", "call"}, {"name", "parent"}},
                                     temporary_room(kTemporary, kParent, kCreated),
                                     temporary_room(kOther, kParent, kCreated)}));
    auto state = community.context->server_state.try_lock();
    auto& live = **state;
    // These 99 events and e-temp make 100 rows to purge; with e-parent the file holds 101.
    for (int n = 2; n <= 100; ++n) {
        const Json event{{"id", "e-other-" + std::to_string(n)}, {"roomId", kOther}, {"kind", "message"},
                         {"senderId", "tw_a"}, {"sequence", n}};
        ASSERT_TRUE(twtest::store_event(live.store, event));
    }
    community.snapshots_sent();
    // At age 0 neither room is due. This pass only notes both as empty, which the pass 90 s later
    // needs to find them empty long enough.
    ASSERT_TRUE(tw::housekeeping_pass(live, twtest::FixedWallClock{std::chrono::milliseconds(kCreated)}));
    twtest::write_staged(live);
    EXPECT_EQ(live.store.document().lists.items(tw::LongList::rooms).size(), 3u);
    ASSERT_TRUE(tw::housekeeping_pass(live, twtest::FixedWallClock{std::chrono::milliseconds(kCreated + 90'000)}));
    twtest::write_staged(live);
    // The pass takes the rooms out of the document, while their rows leave the file through this
    // separate step, at most kRemovedRowsPerPass at a time. Two such steps reach the single row
    // expected at the end only if that limit is at least 50.
    tw::stage_row_purge(live, tw::kRemovedRowsPerPass);
    twtest::write_staged(live);
    // The removed rooms' 100 rows leave the file over this pass and the next.
    const auto event_rows = [&] {
        // Counts the rows in the database itself, since the document no longer shows the removed
        // rooms' events. An unreadable count becomes -1, which matches no expectation.
        auto statement = live.store.connection().prepare("SELECT count(*) FROM events");
        EXPECT_TRUE(statement && statement->step_one_row());
        return statement->column_int64(0).value_or(-1);
    };
    EXPECT_EQ(event_rows(), 1 + 100 - static_cast<std::int64_t>(tw::kRemovedRowsPerPass));
    EXPECT_EQ(community.snapshots_sent(), 1u);
    EXPECT_EQ(live.store.document().lists.items(tw::LongList::rooms).size(), 1u);
    // 6 and not 7: both rooms went in one commit, which also explains the single snapshot.
    EXPECT_EQ(live.store.document().state["channelLayoutRevision"], 6);
    EXPECT_EQ(tw::event_by_id(live.store, "e-temp"), nullptr);
    ASSERT_NE(tw::event_by_id(live.store, "e-parent"), nullptr);
    // The next pass forgets the rooms that are gone.
    EXPECT_EQ(live.administration.temporary_room_empty_since.size(), 2u);
    ASSERT_TRUE(tw::housekeeping_pass(live, twtest::FixedWallClock{std::chrono::milliseconds(kCreated + 91'000)}));
    twtest::write_staged(live);
    EXPECT_TRUE(live.administration.temporary_room_empty_since.empty());
    EXPECT_EQ(community.snapshots_sent(), 0u);
    tw::stage_row_purge(live, tw::kRemovedRowsPerPass);
    twtest::write_staged(live);
    EXPECT_EQ(event_rows(), 1);

    // Loads the state anew from the database, to show that the document in memory and the stored
    // one did not drift apart.
    auto stored = tw::load_state(live.store.connection(), live.store.key());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, live.store.document());
    EXPECT_EQ(stored->events.size(), 1u);
}

// A revision at its largest value cannot rise, so the room stays rather
// than the revision wrapping to one that clients take for an older layout.
TEST(Housekeeping, ARevisionThatCannotRiseKeepsTheRoom) {
    // No room has the id "gone", so the room is due at the very first pass, without any wait.
    Community community(Json::array({temporary_room(kTemporary, "gone", kCreated)}));
    auto state = community.context->server_state.try_lock();
    auto& live = **state;
    ASSERT_TRUE(twtest::commit_state(live.store, [](Json& s) {
                    s["channelLayoutRevision"] = std::numeric_limits<std::uint64_t>::max();
                    return tw::Result<void>{};
                }).has_value());
    community.snapshots_sent();
    // A copy taken before the pass, so that the comparison below is with the old contents.
    const tw::CommunityDocument before = live.store.document();
    // Keeping the room is not a failure: the pass still reports success.
    ASSERT_TRUE(tw::housekeeping_pass(live, twtest::FixedWallClock{std::chrono::milliseconds(kCreated)}));
    twtest::write_staged(live);
    EXPECT_EQ(live.store.document(), before);
    EXPECT_EQ(community.snapshots_sent(), 0u);
}

}  // namespace
