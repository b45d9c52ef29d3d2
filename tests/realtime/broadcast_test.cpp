#include "realtime/broadcast.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

struct Connection {
    tw::Id16 id;
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};

    // The snapshots queued so far, parsed.
    std::vector<Json> snapshots() {
        std::vector<Json> out;
        while (auto message = sender.queue->try_pop())
            out.push_back(Json::parse(std::get<tw::OutboundText>(*message).text->flat())["snapshot"]);
        return out;
    }
};

class Broadcast : public testing::Test {
protected:
    // A broadcast decides under the lock and builds its snapshots once the
    // lock is let go, at the outbox's hand-over.
    static void broadcast(tw::ServerState& state, const std::optional<tw::Id16>& target = std::nullopt) {
        tw::broadcast_snapshot(state, target);
        state.outbox->hand_over();
    }

    twtest::TempDir dir;
    std::shared_ptr<tw::ServerContext> context = twtest::make_context(
        dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
        {{"members", Json::array({{{"id", "tw_a"}, {"roleIds", Json::array()}}, {{"id", "tw_b"}, {"roleIds", Json::array()}}})},
         {"bans", Json::array({{{"userId", "tw_banned"}}})}});

    Connection connect(tw::ServerState& state, std::uint8_t n, const char* member, bool large_voice = false) {
        Connection c{tw::Id16{n}};
        tw::ConnectionEntry entry{Json{{"id", member}}, c.sender, true, {}};
        entry.capabilities.large_voice = large_voice;
        state.realtime.connections.emplace(c.id, std::move(entry));
        return c;
    }
};

TEST_F(Broadcast, DropsDeadConnectionsAndSkipsMembersWithoutAccess) {
    auto state = context->server_state.try_lock();
    auto a = connect(**state, 1, "tw_a", true);
    auto b = connect(**state, 2, "tw_b");
    auto failed = connect(**state, 3, "tw_b");
    auto ended = connect(**state, 4, "tw_a");
    auto banned = connect(**state, 5, "tw_banned");
    failed.sender.send_failed->store(true);
    ended.sender.queue->close();

    broadcast(**state);
    const auto& connections = (*state)->realtime.connections;
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_FALSE(connections.contains(failed.id));
    EXPECT_FALSE(connections.contains(ended.id));
    EXPECT_TRUE(connections.contains(banned.id));
    EXPECT_TRUE(banned.snapshots().empty());
    EXPECT_TRUE(failed.snapshots().empty());

    const auto for_a = a.snapshots();
    const auto for_b = b.snapshots();
    ASSERT_EQ(for_a.size(), 1u);
    ASSERT_EQ(for_b.size(), 1u);
    // The banned member's connection still counts as online; the dead ones
    // no longer do.
    EXPECT_EQ(for_a[0]["onlineCount"], 3);
    EXPECT_EQ(for_a[0]["largeVoiceSupported"], true);
    EXPECT_EQ(for_b[0]["largeVoiceSupported"], false);
}

TEST_F(Broadcast, OneConnectionModeSendsOnlyToItsTarget) {
    auto state = context->server_state.try_lock();
    auto a = connect(**state, 1, "tw_a");
    auto b = connect(**state, 2, "tw_b");
    auto failed = connect(**state, 3, "tw_a");
    failed.sender.send_failed->store(true);

    broadcast(**state, b.id);
    EXPECT_TRUE(a.snapshots().empty());
    EXPECT_EQ(b.snapshots().size(), 1u);
    // One connection's snapshot looks at no other connection: the dead one
    // goes with the next whole broadcast.
    EXPECT_TRUE((*state)->realtime.connections.contains(failed.id));

    broadcast(**state, tw::Id16{9});
    EXPECT_TRUE(a.snapshots().empty());
    EXPECT_TRUE(b.snapshots().empty());

    // A dead target is removed and sent nothing.
    broadcast(**state, failed.id);
    EXPECT_FALSE((*state)->realtime.connections.contains(failed.id));
    EXPECT_TRUE(failed.snapshots().empty());
    auto ended = connect(**state, 4, "tw_b");
    ended.sender.queue->close();
    broadcast(**state);
    EXPECT_FALSE((*state)->realtime.connections.contains(ended.id));
    EXPECT_EQ(a.snapshots().size(), 1u);
}

// Every broadcast first ends the typing marks that went stale, so a mark
// whose member stopped sending anything still ends.
TEST_F(Broadcast, EndsStaleTypingMarksFirst) {
    auto state = context->server_state.try_lock();
    auto a = connect(**state, 1, "tw_a");
    const std::int64_t now = tw::unix_millis(tw::system_wall_clock().now());
    auto& marks = (*state)->messaging.typing_indicators;
    marks[a.id] = tw::TypingIndicator{"tw_a", "r-1", now - 60'000};

    broadcast(**state);
    EXPECT_TRUE(marks.empty());
    EXPECT_EQ(a.snapshots().size(), 1u);
}

// The snapshot is built after the lock from the committed state its holder
// saw: a change installed before the build is not in it, and the next
// snapshot, which shows it, comes after it.
TEST_F(Broadcast, ASnapshotShowsTheStateItWasDecidedOnAndSnapshotsKeepTheirOrder) {
    auto state = context->server_state.try_lock();
    auto a = connect(**state, 1, "tw_a");
    const std::string before(tw::str_field((*state)->store.document().state, "name"));
    const auto rename = [&](const char* name) {
        tw::CommunityDocument next = (*state)->store.document();
        next.state["name"] = name;
        ASSERT_TRUE(tw::commit_change((*state)->store, std::move(next)));
    };
    tw::broadcast_snapshot(**state, a.id);
    rename("renamed once");
    tw::broadcast_snapshot(**state);
    rename("renamed twice");
    (*state)->outbox->hand_over();
    const auto seen = a.snapshots();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["name"], before);
    EXPECT_EQ(seen[1]["name"], "renamed once");
    broadcast(**state, a.id);
    const auto last = a.snapshots();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["name"], "renamed twice");
}

// Snapshots of one state share their copy of it, never the encryption
// generation of a room whose first "init" came since, with no change of
// the state.
TEST_F(Broadcast, ARoomsNewGenerationReachesTheNextSnapshotOfTheSameState) {
    auto state = context->server_state.try_lock();
    auto a = connect(**state, 1, "tw_a");
    tw::CommunityDocument next = (*state)->store.document();
    next.lists.edit_whole(tw::LongList::rooms) = Json::array({{{"id", "r-1"}, {"name", "general"}, {"type", "chat"}, {"position", 0}}});
    ASSERT_TRUE(tw::commit_change((*state)->store, std::move(next)));
    broadcast(**state, a.id);
    ASSERT_TRUE(twtest::store_event((*state)->store, Json{{"id", "init-1"}, {"roomId", "r-1"}, {"sequence", 1},
                                                          {"kind", "init"}, {"senderId", "tw_a"}}));
    broadcast(**state, a.id);
    const auto seen = a.snapshots();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["rooms"][0]["activityGeneration"], nullptr);
    EXPECT_EQ(seen[1]["rooms"][0]["activityGeneration"], "init-1");
}

// A broadcast shows who was online when it was decided, whoever connects or
// leaves before its snapshots are built.
TEST_F(Broadcast, ASnapshotShowsWhoWasOnlineWhenItWasDecided) {
    auto state = context->server_state.try_lock();
    auto a = connect(**state, 1, "tw_a");
    auto b = connect(**state, 2, "tw_b");
    auto b_again = connect(**state, 3, "tw_b");
    tw::broadcast_snapshot(**state);
    auto& connections = (*state)->realtime.connections;
    connections.erase(b.id);
    connections.erase(b_again.id);
    auto c = connect(**state, 4, "tw_c");
    auto d = connect(**state, 5, "tw_d");
    (*state)->outbox->hand_over();
    const auto decided = a.snapshots();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0]["onlineCount"], 2);
    broadcast(**state, a.id);
    const auto later = a.snapshots();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["onlineCount"], 3);
}

// The builder's copy of the state belongs to its server and goes with it.
TEST_F(Broadcast, TheBuildersCopyOfTheStateGoesWithItsServer) {
    std::weak_ptr<const Json::object_t> held;
    {
        auto state = context->server_state.try_lock();
        auto a = connect(**state, 1, "tw_a");
        broadcast(**state, a.id);
        ASSERT_EQ(a.snapshots().size(), 1u);
        held = (*state)->store.committed_state().state;
    }
    ASSERT_FALSE(held.expired());
    context.reset();
    EXPECT_TRUE(held.expired());
}

}  // namespace
