/*
 * Checks what normalize_loaded_state does to a store that has just been opened: it supplies the
 * @everyone role, drops temporary rooms with their events, and refuses malformed lists. Each test
 * commits a state, normalises it, and then looks at the document, the event index or the raw rows
 * to see that they agree.
 */
#include "store/loaded_state.hpp"

#include <gtest/gtest.h>

#include "store/store_fixture.hpp"

namespace {

using tw::CommunityDocument;
using tw::Json;

const Json kEveryone = {{"color", "#99aab5"},
                        {"id", "00000000-0000-4000-8000-000000000000"},
                        {"name", "@everyone"},
                        {"permissions", {"viewChannel", "sendMessages", "connect", "useSoundboard"}},
                        {"position", 0}};

TEST(NormalizeLoadedState, WritesOnceAndThenNothing) {
    twtest::StoreDir dir;
    auto store = dir.open_ok();
    ASSERT_TRUE(tw::normalize_loaded_state(store));
    EXPECT_EQ(store.document().state["roles"], Json::array({kEveryone}));
    const auto reloaded = tw::load_state_read_only(dir.base(), twtest::test_key());
    EXPECT_TRUE(*reloaded == store.document());

    const auto payload = [&] {
        auto connection = dir.raw();
        auto statement = connection.prepare("SELECT payload FROM state");
        EXPECT_TRUE(statement->step_one_row());
        auto blob = *statement->column_blob(0);
        return tw::Bytes(blob.begin(), blob.end());
    };
    const auto written = payload();
    ASSERT_TRUE(tw::normalize_loaded_state(store));
    // A second write would seal the row anew and change its bytes, so equal bytes show that
    // nothing was written.
    EXPECT_EQ(payload(), written);
}

TEST(NormalizeLoadedState, RemovedTemporaryRoomsLeaveTheStoreAndTheIndex) {
    twtest::StoreDir dir;
    auto store = dir.open_ok();
    CommunityDocument next = store.document();
    // The temporaryParentId marks the second room as temporary, so its event "a" must go with it.
    next.lists.edit_whole(tw::LongList::rooms) = Json{{{"id", "keep"}}, {{"id", "temp"}, {"temporaryParentId", "keep"}}};
    next.events.push_back(twtest::make_event("a", "temp", 1));
    next.events.push_back(twtest::make_event("b", "keep", 1));
    ASSERT_TRUE(tw::commit_change(store, next));
    ASSERT_NE(tw::event_by_id(store, "a"), nullptr);

    ASSERT_TRUE(tw::normalize_loaded_state(store));
    EXPECT_EQ(tw::event_by_id(store, "a"), nullptr);
    ASSERT_NE(tw::event_by_id(store, "b"), nullptr);
    // Removing "a" moves "b" from position 1 to 0. An index left with the old positions would not
    // find it.
    EXPECT_EQ((*tw::event_by_id(store, "b"))["id"], "b");
    EXPECT_EQ(dir.ordinals("events").size(), 1u);
}

TEST(NormalizeLoadedState, AFailureLeavesTheStoreAsItWas) {
    twtest::StoreDir dir;
    auto store = dir.open_ok();
    CommunityDocument next = store.document();
    // Committing does not check the shape of the bans, so the text reaches the store and
    // normalising is what refuses it.
    next.state["bans"] = "nobody";
    ASSERT_TRUE(tw::commit_change(store, next));
    const CommunityDocument before = store.document();
    auto normalized = tw::normalize_loaded_state(store);
    ASSERT_FALSE(normalized);
    EXPECT_EQ(normalized.error().message, "Invalid bans");
    EXPECT_TRUE(store.document() == before);
}

}  // namespace
