#include "store/store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "community/domain.hpp"
#include "community/room_removal.hpp"
#include "platform/fs.hpp"
#include "store/legacy.hpp"
#include "store/metadata_edit.hpp"
#include "store/rows.hpp"
#include "store_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::CommunityDocument;
using tw::Json;
using twtest::audit_entry;
using twtest::make_event;
using twtest::StoreDir;

std::string message_of(const tw::Result<void>& result) { return result ? "ok" : result.error().message; }
template <class T>
std::string message_of(const tw::Result<T>& result) {
    return result ? "ok" : result.error().message;
}

int row_count(StoreDir& dir, const char* table) {
    auto connection = dir.raw();
    auto statement = connection.prepare(std::string("SELECT count(*) FROM ") + table);
    EXPECT_TRUE(statement->step_one_row());
    return static_cast<int>(*statement->column_int64(0));
}

tw::Bytes state_payload(StoreDir& dir) {
    auto connection = dir.raw();
    auto statement = connection.prepare("SELECT payload FROM state WHERE id=1");
    EXPECT_TRUE(statement->step_one_row());
    auto blob = *statement->column_blob(0);
    return tw::Bytes(blob.begin(), blob.end());
}

CommunityDocument reload(StoreDir& dir) {
    auto document = tw::load_state_read_only(dir.base(), twtest::test_key());
    if (!document) throw std::runtime_error(document.error().message);
    return std::move(*document);
}

// A store holding one room, `events` events and `audit` audit entries.
CommunityDocument populate(tw::Store& store, int events, int audit) {
    CommunityDocument next = store.document();
    next.lists.append(tw::LongList::rooms, Json{{"id", "room-1"}, {"name", "general"}});
    for (int i = 0; i < events; ++i) {
        std::string id = "e";
        id += std::to_string(i);
        next.events.push_back(make_event(id, "room-1", static_cast<std::uint64_t>(i) + 1));
    }
    for (int i = 0; i < audit; ++i) next.audit.push_back(audit_entry(i));
    auto committed = tw::commit_change(store, next);
    EXPECT_TRUE(committed && *committed) << message_of(committed);
    return next;
}

TEST(StoreOpen, FirstStartWritesTheStateRowAloneAndTheMarker) {
    StoreDir dir;
    {
        auto store = dir.open_ok();
        EXPECT_TRUE(tw::json_strict_equal(store.document().to_json(),
                                          tw::first_start_document(twtest::community_config())));
    }
    EXPECT_EQ(row_count(dir, "state"), 1);
    EXPECT_EQ(row_count(dir, "events"), 0);
    EXPECT_EQ(row_count(dir, "audit"), 0);
    EXPECT_EQ(*tw::read_file(dir.base()), tw::kLegacyStoreMarker);
    EXPECT_FALSE(std::filesystem::exists(tw::legacy_backup_path_of(dir.base())));

    const auto payload = state_payload(dir);
    auto store = dir.open_ok(tw::first_start_document(twtest::community_config("another-id")));
    // A store with a state row is loaded, never created again.
    EXPECT_EQ(tw::field(store.document().state, "id"), "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
    EXPECT_EQ(state_payload(dir), payload);
}

TEST(StoreOpen, FirstStartDocumentCopiesTheConfiguration) {
    const Json document = tw::first_start_document(Json{{"id", 5}, {"name", "x"}, {"extra", true}});
    EXPECT_EQ(document.size(), 12u);
    EXPECT_EQ(document["id"], 5);
    EXPECT_TRUE(document["setupHash"].is_null());
    EXPECT_TRUE(document["ownerId"].is_null());
    EXPECT_EQ(document["channelLayoutRevision"], 0);
}

TEST(StoreOpen, ANonObjectFirstDocumentIsRefusedAndNothingIsStored) {
    StoreDir dir;
    auto store = dir.open(Json::array());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "Invalid community state");
    EXPECT_EQ(row_count(dir, "state"), 0);
}

TEST(StorePersist, SaveAndLoadRoundTrip) {
    StoreDir dir;
    CommunityDocument saved;
    {
        auto store = dir.open_ok();
        saved = populate(store, 3, 2);
        EXPECT_TRUE(store.document() == saved);
    }
    auto store = dir.open_ok();
    EXPECT_TRUE(store.document() == saved);
    EXPECT_TRUE(tw::json_strict_equal(store.document().to_json(), saved.to_json(), true));
    ASSERT_NE(tw::event_by_id(store, "e1"), nullptr);
    EXPECT_EQ((*tw::event_by_id(store, "e1"))["sequence"], 2);
}

// The writer keeps one set of buffers for the state row: a state that grows
// and shrinks between writes is stored as each write had it.
TEST(StorePersist, TheStateRowWrittenThroughOneScratchAsTheStateGrowsAndShrinks) {
    StoreDir dir;
    auto store = dir.open_ok();
    tw::StateRowScratch scratch;
    for (const int members : {3000, 2, 0, 9000, 1}) {
        Json whole = twtest::community_config();
        whole["members"] = Json::array();
        for (int i = 0; i < members; ++i) whole["members"].push_back(Json{{"id", "tw_" + std::to_string(i)}});
        const auto split = CommunityDocument::from_json(whole);
        ASSERT_TRUE(tw::write_state_row(store.connection(), store.key(), split.state, tw::kUpdateState, split.lists,
                                        tw::StateListTexts::fresh(), &scratch));
        auto opened = tw::open_sealed_payload(state_payload(dir), twtest::test_key());
        ASSERT_TRUE(opened) << members;
        auto accepted = tw::accept_state_envelope(std::move(*opened));
        ASSERT_TRUE(accepted);
        EXPECT_EQ(tw::json_compact(*accepted), tw::json_compact(whole)) << members;
    }
}

TEST(StorePersist, ACopyWritesOnlyTheRowsItChanges) {
    StoreDir dir;
    auto store = dir.open_ok();
    populate(store, 2, 2);
    const auto payload = state_payload(dir);
    const auto events = dir.ordinals("events");
    const auto audit = dir.ordinals("audit");

    // The same document, then a copy equal in value but held apart, then
    // one whose state alone changed: its events and audit entries are
    // recognised by value, and the state row alone is rewritten.
    CommunityDocument renamed = CommunityDocument::from_json(store.document().to_json());
    renamed.state["name"] = "renamed";
    const CommunityDocument copies[] = {store.document(), CommunityDocument::from_json(store.document().to_json()),
                                        renamed};
    for (const CommunityDocument& copy : copies) {
        const bool changes = &copy == &copies[2];
        auto committed = tw::commit_change(store, copy);
        ASSERT_TRUE(committed);
        EXPECT_EQ(*committed, changes);
        EXPECT_EQ(state_payload(dir) != payload, changes);
        EXPECT_EQ(dir.ordinals("events"), events);
        EXPECT_EQ(dir.ordinals("audit"), audit);
    }
}

TEST(StorePersist, NumbersOfAnotherKindAreAChange) {
    StoreDir dir;
    auto store = dir.open_ok();
    CommunityDocument next = store.document();
    next.state["channelLayoutRevision"] = 0.0;
    auto committed = tw::commit_change(store, next);
    ASSERT_TRUE(committed);
    EXPECT_TRUE(*committed);
    EXPECT_TRUE(reload(dir).state["channelLayoutRevision"].is_number_float());
}

// The audit log is written at its ends when it can be: surviving rows keep
// their ordinals, and new rows get larger ones.
TEST(StorePersist, AuditChangesTrimAppendOrRewrite) {
    const auto entries = [](std::initializer_list<int> ns) {
        tw::JsonList list;
        for (int n : ns) list.push_back(n < 0 ? Json{{"action", "edited"}} : audit_entry(n));
        return list;
    };
    const struct {
        const char* what;
        tw::JsonList next;
        // Old rows (by index) whose ordinals survive; -1 means all rows new.
        int kept_from;
        int kept_count;
    } cases[] = {
        {"append three, trim two", entries({2, 3, 4, 5, 6, 7}), 2, 3},
        {"append only", entries({0, 1, 2, 3, 4, 5, 6}), 0, 5},
        {"trim only", entries({2, 3, 4}), 2, 3},
        {"emptied", entries({}), -1, 0},
        {"entry edited in the middle", entries({0, 1, -1, 3, 4}), -1, 0},
        {"entry removed in the middle", entries({0, 2, 3, 4}), -1, 0},
        {"all new", entries({8, 9}), -1, 0},
        {"trimmed and appended past the old end", entries({4, 5, 6, 7, 8, 9, 10}), 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreDir dir;
        auto store = dir.open_ok();
        populate(store, 0, 5);
        const auto before = dir.ordinals("audit");
        CommunityDocument next = store.document();
        next.audit = c.next;
        auto committed = tw::commit_change(store, next);
        ASSERT_TRUE(committed) << message_of(committed);
        EXPECT_TRUE(reload(dir).audit == c.next);

        const auto after = dir.ordinals("audit");
        ASSERT_EQ(after.size(), c.next.size());
        const std::size_t kept = static_cast<std::size_t>(c.kept_count);
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (i < kept)
                EXPECT_EQ(after[i], before[static_cast<std::size_t>(c.kept_from) + i]);
            else
                EXPECT_GT(after[i], before.back());
        }
    }
}

TEST(StorePersist, RemovedEventsLeaveTheTableAndTheIndex) {
    StoreDir dir;
    auto store = dir.open_ok();
    populate(store, 3, 0);
    CommunityDocument next = store.document();
    next.events.remove_if([](const Json& event) { return event["id"] == "e1"; });
    next.events.push_back(make_event("e9", "room-1", 9));
    ASSERT_TRUE(tw::commit_change(store, next));

    EXPECT_EQ(tw::event_by_id(store, "e1"), nullptr);
    ASSERT_NE(tw::event_by_id(store, "e9"), nullptr);
    EXPECT_EQ((*tw::event_by_id(store, "e2"))["id"], "e2");
    EXPECT_EQ(row_count(dir, "events"), 3);
    const auto loaded = reload(dir);
    EXPECT_TRUE(loaded.events == next.events);
}

// What the index answers, compared with a fresh build over the same slots.
void expect_index_rebuilt_alike(const tw::Store& store) {
    const tw::EventIndex rebuilt = tw::build_event_index(store.document());
    const tw::EventIndex& index = store.event_index();
    EXPECT_EQ(index.ids, rebuilt.ids);
    ASSERT_EQ(index.rooms.size(), rebuilt.rooms.size());
    for (const auto& [id, room] : rebuilt.rooms) {
        const tw::RoomEventIndex* kept = index.room(id);
        ASSERT_NE(kept, nullptr) << id;
        EXPECT_EQ(kept->positions, room.positions) << id;
        EXPECT_EQ(kept->sequences, room.sequences) << id;
        EXPECT_EQ(kept->messages, room.messages) << id;
        EXPECT_EQ(kept->first_init, room.first_init) << id;
    }
}

// A removal marks the room's rows, which no load reads again and which
// leave the file in batches, or at once when a new event needs the id of
// one of them.
TEST(StoreRoomRemoval, MarkedRowsAreNeverLoadedAndArePurgedInBatches) {
    StoreDir dir;
    std::optional<tw::Store> store(dir.open_ok());
    const auto room_with_events = [](CommunityDocument& next, const std::string& room) {
        next.lists.append(tw::LongList::rooms, Json{{"id", room}});
        for (std::uint64_t k = 1; k <= 150; ++k)
            next.events.push_back(make_event(room + "-" + std::to_string(k), room, k));
    };
    CommunityDocument next = store->document();
    room_with_events(next, "gone");
    room_with_events(next, "kept");
    ASSERT_TRUE(tw::commit_change(*store, next));
    next = store->document();
    ASSERT_TRUE(tw::delete_rooms(next, {"gone"}));
    ASSERT_TRUE(tw::commit_change(*store, next));
    EXPECT_EQ(row_count(dir, "events"), 300);
    EXPECT_TRUE(reload(dir) == store->document());
    EXPECT_EQ(reload(dir).events.size(), 150u);

    // The same room, the same event ids and sequences, before any purge.
    next = store->document();
    room_with_events(next, "gone");
    ASSERT_TRUE(tw::commit_change(*store, next));
    ASSERT_TRUE(twtest::store_event(*store, make_event("gone-151", "gone", 151)));
    EXPECT_EQ(row_count(dir, "events"), 301);
    next = store->document();
    ASSERT_TRUE(tw::delete_rooms(next, {"gone"}));
    ASSERT_TRUE(tw::commit_change(*store, next));

    std::vector<std::size_t> batches;
    for (;;) {
        auto purged = tw::purge_removed_event_rows(*store, 64);
        ASSERT_TRUE(purged) << purged.error().message;
        batches.push_back(*purged);
        if (*purged == 0) break;
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{64, 64, 23, 0}));
    EXPECT_EQ(row_count(dir, "events"), 150);
    EXPECT_TRUE(reload(dir) == store->document());

    // A clean stop leaves no marked row behind.
    next = store->document();
    ASSERT_TRUE(tw::delete_rooms(next, {"kept"}));
    ASSERT_TRUE(tw::commit_change(*store, next));
    ASSERT_TRUE(store->close());
    store.reset();
    EXPECT_EQ(row_count(dir, "events"), 0);
}

TEST(StoreRoomRemoval, DeletesTheRoomsRowsAndDropsItFromTheIndexInPlace) {
    StoreDir dir;
    auto store = dir.open_ok();
    CommunityDocument next = store.document();
    for (const char* room : {"a", "b", "c"}) next.lists.append(tw::LongList::rooms, Json{{"id", room}});
    // Interleaved, so the removed events share chunks with the kept ones.
    for (int i = 0; i < 900; ++i) {
        std::string id = "e";
        id += std::to_string(i);
        next.events.push_back(make_event(id, std::string(1, "abc"[i % 3]), static_cast<std::uint64_t>(i / 3 + 1)));
    }
    ASSERT_TRUE(tw::commit_change(store, next));
    const Json* kept = tw::event_by_id(store, "e1");
    const tw::RoomEventIndex* room_b = store.event_index().room("b");
    const CommunityDocument before = store.document();

    next = store.document();
    ASSERT_TRUE(tw::delete_rooms(next, {"a"}));
    ASSERT_TRUE(tw::commit_change(store, next));
    EXPECT_EQ(tw::purge_removed_event_rows(store, 1'000).value_or(0), 300u);
    EXPECT_EQ(row_count(dir, "events"), 600);
    EXPECT_EQ(store.document().events.size(), 600u);
    EXPECT_EQ(tw::event_by_id(store, "e0"), nullptr);
    // Neither the kept events nor the other rooms' index entries moved.
    EXPECT_EQ(tw::event_by_id(store, "e1"), kept);
    EXPECT_EQ(store.event_index().room("b"), room_b);
    EXPECT_EQ(store.event_index().room("a"), nullptr);
    expect_index_rebuilt_alike(store);
    // A copy taken before the removal still holds the room.
    EXPECT_EQ(before.events.size(), 900u);

    // Appending after the removal, and a second removal, keep it so.
    ASSERT_TRUE(twtest::store_event(store, make_event("late", "b", 500)));
    ASSERT_EQ(tw::room_events_after(store, "b", 299).size(), 2u);
    EXPECT_EQ((*tw::room_events_after(store, "b", 299)[1])["id"], "late");
    next = store.document();
    ASSERT_TRUE(tw::delete_rooms(next, {"c", "missing"}));
    next.events.push_back(make_event("after", "b", 501));
    ASSERT_TRUE(tw::commit_change(store, next));
    EXPECT_EQ(tw::purge_removed_event_rows(store, 1'000).value_or(0), 300u);
    EXPECT_EQ(row_count(dir, "events"), 302);
    expect_index_rebuilt_alike(store);
    EXPECT_NE(tw::event_by_id(store, "after"), nullptr);
    EXPECT_TRUE(reload(dir) == store.document());

    // The document a stale copy removes from is found by a walk instead.
    CommunityDocument stale = before;
    ASSERT_TRUE(tw::delete_rooms(stale, {"b"}));
    EXPECT_EQ(stale.events.size(), 600u);
    for (const Json& event : stale.events) EXPECT_NE(event["roomId"], "b");
}

TEST(StorePersist, AStoredEventNeverChanges) {
    StoreDir dir;
    auto store = dir.open_ok();
    const CommunityDocument saved = populate(store, 2, 1);
    CommunityDocument next = store.document();
    next.events = twtest::with_element_changed(next.events, 1, [](Json& event) { event["text"] = "rewritten"; });
    next.state["name"] = "changed too";
    auto committed = tw::commit_change(store, next);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "Stored envelopes are immutable");
    EXPECT_TRUE(store.document() == saved);
    EXPECT_TRUE(reload(dir) == saved);
}

TEST(StorePersist, EventsNeedAnUnsignedSequenceThatFitsSqlite) {
    const struct {
        Json sequence;
        const char* message;
    } cases[] = {
        {-1, "Invalid sequence"},
        {1.5, "Invalid sequence"},
        {"3", "Invalid sequence"},
        {nullptr, "Invalid sequence"},
        {std::uint64_t{1} << 63, "Integer 9223372036854775808 is out of range for an SQLite integer"},
        {std::numeric_limits<std::uint64_t>::max(),
         "Integer 18446744073709551615 is out of range for an SQLite integer"},
        {(std::uint64_t{1} << 63) - 1, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sequence.dump());
        StoreDir dir;
        auto store = dir.open_ok();
        Json event = make_event("e", "room", 0);
        if (c.sequence.is_null())
            event.erase("sequence");
        else
            event["sequence"] = c.sequence;
        CommunityDocument next = store.document();
        next.events.push_back(event);
        EXPECT_EQ(message_of(tw::commit_change(store, next)), c.message);
        event["id"] = "appended";
        event["roomId"] = "another room";
        EXPECT_EQ(message_of(twtest::store_event(store, event)), c.message);
        EXPECT_EQ(store.document().events.size(), std::string(c.message) == "ok" ? 2u : 0u);
    }
}

TEST(StorePersist, AFailingInsertRollsTheWholeChangeBack) {
    StoreDir dir;
    auto store = dir.open_ok();
    const CommunityDocument saved = populate(store, 1, 1);
    CommunityDocument next = store.document();
    next.state["name"] = "renamed";
    next.audit.push_back(audit_entry(50));
    next.events.push_back(make_event("a", "room-2", 7));
    next.events.push_back(make_event("b", "room-2", 7));
    auto committed = tw::commit_change(store, next);
    ASSERT_FALSE(committed);
    EXPECT_NE(committed.error().message.find("UNIQUE constraint failed"), std::string::npos)
        << committed.error().message;
    EXPECT_TRUE(store.document() == saved);
    EXPECT_TRUE(reload(dir) == saved);
    EXPECT_FALSE(store.connection().in_transaction());
}

TEST(StoreAppend, AppendsIndexesAndRefusesADuplicate) {
    StoreDir dir;
    auto store = dir.open_ok();
    ASSERT_TRUE(twtest::store_event(store, make_event("a", "room", 1, "init")));
    ASSERT_TRUE(twtest::store_event(store, make_event("b", "room", 2)));
    EXPECT_EQ(store.document().events.size(), 2u);
    EXPECT_EQ(store.event_index().room("room")->first_init, 0u);
    EXPECT_EQ((*tw::event_by_id(store, "b"))["sequence"], 2);

    const auto before = store.document();
    auto duplicate = twtest::store_event(store, make_event("a", "room", 3));
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().message.find("UNIQUE constraint failed: events.id"), std::string::npos);
    EXPECT_TRUE(store.document() == before);
    EXPECT_EQ(tw::room_events_after(store, "room", 0).size(), 2u);
    EXPECT_TRUE(reload(dir).events == before.events);
}

// A commit that fails is rolled back at once: its rows never ride along
// with a later commit.
TEST(StoreTransactions, AFailedCommitIsRolledBack) {
    StoreDir dir;
    auto store = dir.open_ok();
    // A deferred foreign key is checked only at COMMIT.
    ASSERT_TRUE(store.connection().execute_batch(
        "PRAGMA foreign_keys=ON;"
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER poison AFTER INSERT ON events WHEN NEW.room='poison' "
        "BEGIN INSERT INTO child VALUES(42); END;"));

    auto appended = twtest::store_event(store, make_event("p1", "poison", 1));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message, "FOREIGN KEY constraint failed");
    EXPECT_FALSE(store.connection().in_transaction());
    EXPECT_EQ(store.document().events.size(), 0u);

    CommunityDocument next = store.document();
    next.events.push_back(make_event("p2", "poison", 2));
    next.state["name"] = "poisoned";
    EXPECT_EQ(message_of(tw::commit_change(store, next)), "FOREIGN KEY constraint failed");
    EXPECT_FALSE(store.connection().in_transaction());

    ASSERT_TRUE(twtest::store_event(store, make_event("ok", "room", 1)));
    auto renamed = twtest::commit_state(store, [](Json& state) -> tw::Result<void> {
        state["name"] = "renamed";
        return {};
    });
    ASSERT_TRUE(renamed);
    const auto loaded = reload(dir);
    ASSERT_EQ(loaded.events.size(), 1u);
    EXPECT_EQ(loaded.events[0]["id"], "ok");
    EXPECT_EQ(loaded.state["name"], "renamed");
}

std::shared_ptr<tw::StagedWrite> staged(const Json& event, bool repeat = false) {
    return std::make_shared<tw::StagedWrite>(event, repeat);
}
int outcome_of(const std::shared_ptr<tw::StagedWrite>& write) { return write->outcome.load(); }

// A change made on the store's head by `edit`, staged.
std::shared_ptr<tw::StagedWrite> staged_change(tw::Store& store, const tw::MetadataChange& edit,
                                               bool removes_rooms = false) {
    auto prepared =
        removes_rooms ? tw::prepare_room_removal(store, edit) : tw::prepare_metadata_edit(store, edit);
    EXPECT_TRUE(prepared && *prepared) << message_of(prepared);
    auto write = std::make_shared<tw::StagedWrite>(std::move(*prepared));
    store.stage(write);
    return write;
}

// Staged events are written a group at a time: the events staged while a
// group is being written form the next group; nothing is in the document
// until it is taken, in staging order, once durable. A group that fails
// fails whole, changes nothing, and fails what was staged after it.
TEST(StoreStagedGroups, EachGroupIsOneTransactionTakenInOrderAndAFailedGroupChangesNothing) {
    StoreDir dir;
    auto store = dir.open_ok();
    ASSERT_TRUE(twtest::store_event(store, make_event("a", "room", 1, "init")));

    const auto b = staged(make_event("b", "room", 2));
    const auto c = staged(make_event("c", "other", 1, "init"));
    store.stage(b);
    store.stage(c);
    const auto first = store.claim_staged();
    ASSERT_EQ(first.size(), 2u);
    // Staged while the first group is being written: the next group.
    const auto d = staged(make_event("d", "room", 3));
    const auto d_again = staged(make_event("d", "room", 3), true);
    store.stage(d);
    store.stage(d_again);
    const auto second = store.claim_staged();
    EXPECT_EQ(second.size(), 2u);
    EXPECT_TRUE(store.claim_staged().empty());
    EXPECT_EQ(store.take_decided(), nullptr);
    tw::write_staged_group(store, first);
    EXPECT_EQ(reload(dir).events.size(), 3u);
    EXPECT_EQ(store.document().events.size(), 1u);
    EXPECT_EQ(store.take_decided(), b);
    EXPECT_EQ(store.take_decided(), c);
    EXPECT_EQ(store.take_decided(), nullptr);
    EXPECT_EQ(store.document().events.size(), 3u);
    EXPECT_EQ(store.event_index().room("other")->first_init, 2u);
    tw::write_staged_group(store, second);
    EXPECT_EQ(store.take_decided(), d);
    EXPECT_EQ(store.take_decided(), d_again);
    EXPECT_EQ(outcome_of(d_again), tw::StagedWrite::durable);
    EXPECT_EQ(store.document().events.size(), 4u) << "a repeat adds no event";

    // A group whose second row breaks a constraint writes none of its rows;
    // an event staged after it fails with it and never reaches the disk.
    const auto e = staged(make_event("e", "room", 4));
    const auto clash = staged(make_event("f", "room", 2));
    store.stage(e);
    store.stage(clash);
    const auto failing = store.claim_staged();
    const auto later = staged(make_event("g", "room", 5));
    store.stage(later);
    const auto before = store.document();
    tw::write_staged_group(store, failing);
    for (const auto& expected : {e, clash, later}) {
        EXPECT_EQ(store.take_decided(), expected);
        EXPECT_EQ(outcome_of(expected), tw::StagedWrite::failed);
        EXPECT_NE(expected->error.message.find("UNIQUE constraint failed"), std::string::npos)
            << expected->error.message;
    }
    EXPECT_EQ(store.take_decided(), nullptr);
    EXPECT_TRUE(store.document() == before);
    EXPECT_FALSE(store.connection().in_transaction());
    const auto loaded = reload(dir);
    std::vector<std::string> ids;
    for (const Json& event : loaded.events) ids.push_back(event["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(loaded.events == store.document().events);
}

// The writer claims the next group while the last one is answered. When the
// last one failed, what was staged before its failure is taken counted on
// its events: the next claim fails it, and nothing of it is written; what is
// staged once the failure is taken is written again. The first event staged
// while no writer runs starts one, which stops when it finds nothing.
TEST(StoreStagedGroups, AGroupClaimedBeforeAFailureIsTakenFailsWithIt) {
    StoreDir dir;
    auto store = dir.open_ok();
    ASSERT_TRUE(twtest::store_event(store, make_event("a", "room", 1, "init")));

    const auto clash = staged(make_event("clash", "room", 1));
    EXPECT_TRUE(store.stage(clash));
    const auto failing = store.claim_staged(true);
    const auto later = staged(make_event("b", "room", 2));
    EXPECT_FALSE(store.stage(later)) << "the writer runs";
    tw::write_staged_group(store, failing);
    const auto next = store.claim_staged();
    ASSERT_EQ(next, tw::StagedWrites{later});
    EXPECT_EQ(outcome_of(later), tw::StagedWrite::failed);
    tw::write_staged_group(store, next);
    EXPECT_EQ(store.take_decided(), clash);
    EXPECT_EQ(store.take_decided(), later);
    EXPECT_NE(later->error.message.find("UNIQUE constraint failed"), std::string::npos) << later->error.message;

    const auto after = staged(make_event("c", "room", 2));
    EXPECT_FALSE(store.stage(after));
    tw::write_staged_group(store, store.claim_staged());
    EXPECT_EQ(outcome_of(after), tw::StagedWrite::durable);
    EXPECT_EQ(store.take_decided(), after);

    EXPECT_TRUE(store.claim_staged(true).empty());
    EXPECT_TRUE(store.stage(staged(make_event("d", "room", 3)))) << "the writer stopped";
    std::vector<std::string> ids;
    for (const Json& event : reload(dir).events) ids.push_back(event["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
}

// The writer goes on several groups ahead of the answers. What they decided
// is taken in staging order and installed only then; a failed group fails
// every group claimed after it until it is taken, however its own rows
// would have fared, and none of them reaches the file or the document.
TEST(StoreStagedGroups, GroupsWrittenAheadOfTheAnswersAreTakenInOrderAndFailWithAnEarlierGroup) {
    StoreDir dir;
    auto store = dir.open_ok();
    ASSERT_TRUE(twtest::store_event(store, make_event("a", "room", 1, "init")));
    const auto committed = store.document();
    auto rename_to = [](std::string from, std::string to) {
        return [from, to](CommunityDocument& working) -> tw::Result<void> {
            if (working.state["name"] != from) return tw::fail("not made on the head");
            working.state["name"] = to;
            working.audit.push_back(audit_entry(static_cast<int>(to.size())));
            return {};
        };
    };
    auto write_next_group = [&store] { tw::write_staged_group(store, store.claim_staged()); };

    const auto rename = staged_change(store, rename_to(committed.state["name"], "one"));
    write_next_group();
    const auto b = staged(make_event("b", "room", 2));
    store.stage(b);
    write_next_group();
    const auto clash = staged(make_event("clash", "room", 2));
    store.stage(clash);
    write_next_group();
    // Claimed while the failure waits to be taken: made on the head, which
    // counts on everything staged before them.
    const auto rename_again = staged_change(store, rename_to("one", "two"));
    write_next_group();
    const auto c = staged(make_event("c", "room", 3));
    store.stage(c);
    write_next_group();

    EXPECT_TRUE(store.document() == committed) << "nothing is installed before it is taken";
    EXPECT_EQ(reload(dir).state["name"], "one");
    EXPECT_EQ(store.take_decided(), rename);
    EXPECT_EQ(store.document().state["name"], "one");
    EXPECT_EQ(store.take_decided(), b);
    for (const auto& failed : {clash, rename_again, c}) {
        EXPECT_EQ(store.take_decided(), failed);
        EXPECT_EQ(outcome_of(failed), tw::StagedWrite::failed);
        EXPECT_NE(failed->error.message.find("UNIQUE constraint failed"), std::string::npos) << failed->error.message;
    }
    EXPECT_EQ(store.take_decided(), nullptr);
    const auto loaded = reload(dir);
    std::vector<std::string> ids;
    for (const Json& event : loaded.events) ids.push_back(event["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(loaded.state["name"], "one");
    EXPECT_EQ(loaded.audit.size(), 1u);
    EXPECT_TRUE(store.document() == loaded);
    EXPECT_EQ(store.head_state()["name"], "one") << "the head is the committed document again";
}

// Changes and room events share one order and one writer. A group holds
// both, but for the events staged before its first change, which go ahead
// in a group of their own; each change is made on the staged head (the one
// before it), while the document and its readers see only what has been
// taken; the state row
// is written once for the group; a room removed after events were staged
// into it takes them with it, in the file and in the document.
TEST(StoreStagedGroups, ChangesAndEventsAreWrittenInOneGroupAndTakenInStagingOrder) {
    StoreDir dir;
    auto store = dir.open_ok();
    CommunityDocument with_rooms = store.document();
    with_rooms.lists.append(tw::LongList::rooms, Json{{"id", "room"}, {"name", "general"}});
    with_rooms.lists.append(tw::LongList::rooms, Json{{"id", "stays"}, {"name", "other"}});
    ASSERT_TRUE(tw::commit_change(store, with_rooms));
    ASSERT_TRUE(twtest::store_event(store, make_event("a", "room", 1, "init")));
    const Json committed_state = store.document().state;

    const auto b = staged(make_event("b", "room", 2));
    store.stage(b);
    const auto rename = staged_change(store, [](CommunityDocument& working) -> tw::Result<void> {
        working.state["name"] = "renamed";
        working.audit.push_back(audit_entry(1));
        return {};
    });
    // Made on the rename: it sees the new name.
    const auto removal = staged_change(
        store,
        [](CommunityDocument& working) -> tw::Result<void> {
            if (working.state["name"] != "renamed") return tw::fail("not made on the head");
            working.audit.push_back(audit_entry(2));
            return tw::delete_rooms(working, {"room"});
        },
        true);
    const auto c = staged(make_event("c", "stays", 1, "init"));
    store.stage(c);
    EXPECT_EQ(store.head_state()["name"], "renamed");
    EXPECT_EQ(store.head_lists().items(tw::LongList::rooms).size(), 1u);
    EXPECT_EQ(store.document().state, committed_state) << "readers see the committed document";

    // The event staged before the first change is a group of its own, made
    // durable ahead of the change's state row; the rest is the next group.
    const auto events_first = store.claim_staged();
    ASSERT_EQ(events_first, (tw::StagedWrites{b}));
    const auto group = store.claim_staged();
    ASSERT_EQ(group, (tw::StagedWrites{rename, removal, c}));
    tw::write_staged_group(store, events_first);
    EXPECT_EQ(reload(dir).events.size(), 2u);
    EXPECT_NE(reload(dir).state["name"], "renamed");
    tw::write_staged_group(store, group);
    const auto loaded = reload(dir);
    EXPECT_EQ(loaded.state["name"], "renamed");
    EXPECT_EQ(loaded.audit.size(), 2u);
    ASSERT_EQ(loaded.events.size(), 1u) << "the room's rows go with it, the one staged before the removal too";
    EXPECT_EQ(loaded.events[0]["id"], "c");
    EXPECT_EQ(store.document().state, committed_state) << "nothing is installed before it is taken";

    EXPECT_EQ(store.take_decided(), b);
    EXPECT_EQ(store.document().events.size(), 2u);
    EXPECT_EQ(store.take_decided(), rename);
    EXPECT_EQ(store.document().state["name"], "renamed");
    EXPECT_EQ(store.document().lists.items(tw::LongList::rooms).size(), 2u);
    EXPECT_EQ(store.take_decided(), removal);
    EXPECT_EQ(store.document().events.size(), 0u);
    EXPECT_EQ(store.event_index().room("room"), nullptr);
    EXPECT_EQ(store.take_decided(), c);
    EXPECT_TRUE(store.document() == loaded);
    ASSERT_NE(tw::event_by_id(store, "c"), nullptr);
    EXPECT_EQ(store.event_index().room("stays")->positions.size(), 1u);
    EXPECT_EQ(store.head_state(), store.document().state) << "nothing staged: the head is the document";
    EXPECT_EQ(tw::purge_removed_event_rows(store, 1'000).value_or(0), 2u);
}

// A failed group fails the changes staged after it too, whatever they were
// made on; nothing of them is installed or written, and the head goes back
// to the committed document once the failure is taken.
TEST(StoreStagedGroups, AFailedGroupFailsTheChangesStagedOnItAndTheHeadGoesBack) {
    StoreDir dir;
    auto store = dir.open_ok();
    ASSERT_TRUE(twtest::store_event(store, make_event("a", "room", 1, "init")));
    const auto before = store.document();

    const auto clash = staged(make_event("clash", "room", 1));
    store.stage(clash);
    const auto failing = store.claim_staged();
    const auto rename = staged_change(store, [](CommunityDocument& working) -> tw::Result<void> {
        working.state["name"] = "renamed";
        return {};
    });
    EXPECT_EQ(store.head_state()["name"], "renamed");
    tw::write_staged_group(store, failing);
    tw::write_staged_group(store, store.claim_staged());
    EXPECT_EQ(store.take_decided(), clash);
    EXPECT_EQ(store.take_decided(), rename);
    EXPECT_EQ(outcome_of(rename), tw::StagedWrite::failed);
    EXPECT_NE(rename->error.message.find("UNIQUE constraint failed"), std::string::npos) << rename->error.message;
    EXPECT_TRUE(store.document() == before);
    EXPECT_TRUE(reload(dir) == before);
    EXPECT_EQ(store.head_state(), before.state);

    // Staged once the failure was taken, on the committed document.
    const auto again = staged_change(store, [](CommunityDocument& working) -> tw::Result<void> {
        working.state["name"] = "again";
        return {};
    });
    tw::write_staged_group(store, store.claim_staged());
    EXPECT_EQ(store.take_decided(), again);
    EXPECT_EQ(outcome_of(again), tw::StagedWrite::durable);
    EXPECT_EQ(reload(dir).state["name"], "again");
}

// The writes that failed with the first of a failure are taken one by one,
// the answers letting the lock go between them: a change staged meanwhile,
// on the committed document, is written and stays the head; a change made
// on it counts on it, and both reach the file.
TEST(StoreStagedGroups, AChangeStagedAfterAFailureIsTakenOutlivesTheWritesThatFailedWithIt) {
    StoreDir dir;
    auto store = dir.open_ok();
    ASSERT_TRUE(twtest::store_event(store, make_event("a", "room", 1, "init")));

    const auto clash = staged(make_event("clash", "room", 1));
    store.stage(clash);
    tw::write_staged_group(store, store.claim_staged());
    const auto behind = staged(make_event("b", "room", 2));
    store.stage(behind);
    EXPECT_EQ(store.take_decided(), clash);
    EXPECT_EQ(outcome_of(behind), tw::StagedWrite::failed);

    const auto rename = staged_change(store, [](CommunityDocument& working) -> tw::Result<void> {
        working.state["name"] = "renamed";
        return {};
    });
    tw::write_staged_group(store, store.claim_staged());
    EXPECT_EQ(outcome_of(rename), tw::StagedWrite::durable);
    EXPECT_EQ(store.take_decided(), behind);
    EXPECT_EQ(store.head_state()["name"], "renamed") << "the head still counts on the durable rename";

    const auto described = staged_change(store, [](CommunityDocument& working) -> tw::Result<void> {
        if (working.state["name"] != "renamed") return tw::fail("not made on the head");
        working.state["description"] = "after the rename";
        return {};
    });
    tw::write_staged_group(store, store.claim_staged());
    EXPECT_EQ(store.take_decided(), rename);
    EXPECT_EQ(store.take_decided(), described);
    EXPECT_EQ(outcome_of(described), tw::StagedWrite::durable);
    for (const Json& state : {store.document().state, reload(dir).state}) {
        EXPECT_EQ(state["name"], "renamed");
        EXPECT_EQ(state["description"], "after the rename");
    }
}

// Until a durable removal is installed, the document still reads its room's
// rows back when it unindexes them: the purge leaves every marked row until
// then. A synchronous change waits for the staged ones.
TEST(StoreStagedGroups, RemovedRowsStayUntilTheRemovalIsInstalled) {
    StoreDir dir;
    auto store = dir.open_ok();
    CommunityDocument with_room = store.document();
    with_room.lists.append(tw::LongList::rooms, Json{{"id", "room"}, {"name", "general"}});
    for (std::uint64_t n = 1; n <= 3; ++n) {
        // Built in two steps: g++ 12 warns falsely about the one-line form.
        std::string id = "e";
        id += std::to_string(n);
        with_room.events.push_back(make_event(id, "room", n));
    }
    ASSERT_TRUE(tw::commit_change(store, with_room));

    const auto removal = staged_change(
        store, [](CommunityDocument& working) { return tw::delete_rooms(working, {"room"}); }, true);
    CommunityDocument next = store.document();
    next.state["name"] = "elsewhere";
    EXPECT_EQ(message_of(tw::commit_change(store, next)), "Changes are still being stored");
    // Staged behind the removal, in its group, and in the next group.
    const auto staged_purge = [&store] {
        auto purge = std::make_shared<tw::StagedWrite>(tw::StagedWrite::RowPurge{1'000});
        store.stage(purge);
        return purge;
    };
    const auto with_removal = staged_purge();
    tw::write_staged_group(store, store.claim_staged());
    const auto after_removal = staged_purge();
    tw::write_staged_group(store, store.claim_staged());
    for (const auto& purge : {with_removal, after_removal}) {
        EXPECT_EQ(outcome_of(purge), tw::StagedWrite::durable);
        EXPECT_EQ(purge->purged.value_or(99), 0u);
    }
    EXPECT_EQ(row_count(dir, "events"), 3);
    EXPECT_EQ(store.take_decided(), removal);
    EXPECT_TRUE(store.document().events.empty());
    EXPECT_EQ(store.take_decided(), with_removal);
    EXPECT_EQ(store.take_decided(), after_removal);
    const auto installed = staged_purge();
    tw::write_staged_group(store, store.claim_staged());
    EXPECT_EQ(installed->purged.value_or(0), 3u);
    EXPECT_EQ(row_count(dir, "events"), 0);
    EXPECT_EQ(store.take_decided(), installed);
}

// A purge is decided with its group, but nothing counts on it: one that
// fails on its own fails no write staged with it or after it.
TEST(StoreStagedGroups, APurgeFailsOnItsOwn) {
    StoreDir dir;
    auto store = dir.open_ok();
    CommunityDocument with_room = store.document();
    with_room.lists.append(tw::LongList::rooms, Json{{"id", "gone"}, {"name", "general"}});
    with_room.events.push_back(make_event("g", "gone", 1, "init"));
    ASSERT_TRUE(tw::commit_change(store, with_room));
    const auto removal = staged_change(
        store, [](CommunityDocument& working) { return tw::delete_rooms(working, {"gone"}); }, true);
    tw::write_staged_group(store, store.claim_staged());
    ASSERT_EQ(store.take_decided(), removal);
    ASSERT_TRUE(store.connection().execute_batch(
        "CREATE TRIGGER kept BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'rows kept'); END;"));

    auto purge = std::make_shared<tw::StagedWrite>(tw::StagedWrite::RowPurge{64});
    store.stage(purge);
    const auto next = staged(make_event("c", "room", 1, "init"));
    store.stage(next);
    tw::write_staged_group(store, store.claim_staged());
    EXPECT_EQ(message_of(purge->purged), "rows kept");
    for (const auto& write : {purge, next}) {
        EXPECT_EQ(outcome_of(write), tw::StagedWrite::durable);
        EXPECT_EQ(store.take_decided(), write);
    }
    EXPECT_FALSE(store.connection().in_transaction());
    EXPECT_EQ(row_count(dir, "events"), 2);
    ASSERT_NE(tw::event_by_id(store, "c"), nullptr);

    // Claimed after a failed group, before its writes are taken, a purge
    // fails with it and is never made.
    const auto duplicate = staged(make_event("c", "room", 2));
    store.stage(duplicate);
    tw::write_staged_group(store, store.claim_staged());
    purge = std::make_shared<tw::StagedWrite>(tw::StagedWrite::RowPurge{64});
    store.stage(purge);
    tw::write_staged_group(store, store.claim_staged());
    EXPECT_EQ(outcome_of(purge), tw::StagedWrite::failed);
    EXPECT_EQ(purge->purged.value_or(99), 0u);
    EXPECT_EQ(store.take_decided(), duplicate);
    EXPECT_EQ(store.take_decided(), purge);
}

TEST(StoreStateChange, WritesOnlyAChangedStatePart) {
    StoreDir dir;
    auto store = dir.open_ok();
    populate(store, 2, 1);
    const auto payload = state_payload(dir);
    const auto* indexed = tw::event_by_id(store, "e1");

    auto unchanged = twtest::commit_state(store, [](Json&) -> tw::Result<void> { return {}; });
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(*unchanged);
    EXPECT_EQ(state_payload(dir), payload);

    auto refused = twtest::commit_state(store, [](Json& state) -> tw::Result<void> {
        state["devices"] = Json::array({1});
        return tw::fail("Device limit reached");
    });
    EXPECT_EQ(message_of(refused), "Device limit reached");
    EXPECT_FALSE(store.document().lists.has(tw::LongList::devices));

    auto changed = twtest::commit_state(store, [](Json& state) -> tw::Result<void> {
        state["devices"] = Json::array({{{"id", "d1"}}});
        return {};
    });
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    // The events are the same list: the index still points into it.
    EXPECT_EQ(tw::event_by_id(store, "e1"), indexed);
    const auto loaded = reload(dir);
    EXPECT_EQ(loaded.lists.items(tw::LongList::devices)[0]["id"], "d1");
    EXPECT_TRUE(loaded.events == store.document().events);
}

TEST(StoreStateChange, AMissingStateRowIsNoSilentSuccess) {
    StoreDir dir;
    auto store = dir.open_ok();
    ASSERT_TRUE(store.connection().execute_batch("DELETE FROM state"));
    const CommunityDocument before = store.document();
    CommunityDocument next = store.document();
    next.state["name"] = "lost";
    EXPECT_EQ(message_of(tw::commit_change(store, next)), "Community state row missing");
    EXPECT_TRUE(store.document() == before);
}

TEST(StoreBans, TheBannedSetFollowsEveryWayTheBansChange) {
    StoreDir dir;
    const auto access = [&](tw::Store& store, const char* user) { return tw::has_community_access(store, user); };
    {
        auto store = dir.open_ok();
        EXPECT_TRUE(access(store, "tw_a"));
        CommunityDocument next = store.document();
        next.state["bans"] = Json::array({{{"userId", "tw_a"}}, {{"userId", "tw_b"}}});
        ASSERT_TRUE(tw::commit_change(store, next));
        EXPECT_FALSE(access(store, "tw_a"));
        EXPECT_FALSE(access(store, "tw_b"));
        EXPECT_TRUE(access(store, "tw_c"));
        // A write that leaves the bans alone keeps the set.
        ASSERT_TRUE(twtest::commit_state(store, [](Json& state) -> tw::Result<void> {
            state["name"] = "renamed";
            return {};
        }));
        EXPECT_FALSE(access(store, "tw_b"));
        ASSERT_TRUE(twtest::commit_state(store, [](Json& state) -> tw::Result<void> {
            state["bans"].erase(0);
            return {};
        }));
        EXPECT_TRUE(access(store, "tw_a"));
        EXPECT_FALSE(access(store, "tw_b"));
    }
    // A reopened store reads the set from the stored bans.
    auto store = dir.open_ok();
    EXPECT_TRUE(access(store, "tw_a"));
    EXPECT_FALSE(access(store, "tw_b"));
    // A failed change leaves both the bans and the set as they were.
    ASSERT_TRUE(store.connection().execute_batch("DELETE FROM state"));
    CommunityDocument next = store.document();
    next.state["bans"] = Json::array();
    EXPECT_FALSE(tw::commit_change(store, next));
    EXPECT_FALSE(access(store, "tw_b"));
}

TEST(StoreAudit, TrimKeepsTheNewestEntries) {
    for (std::size_t size : {9'999u, 10'000u, 10'001u, 10'500u}) {
        CommunityDocument document;
        for (std::size_t i = 0; i < size; ++i) document.audit.push_back(static_cast<std::uint64_t>(i));
        tw::trim_audit_log(document);
        const std::size_t dropped = size > 10'000 ? size - 10'000 : 0;
        ASSERT_EQ(document.audit.size(), size - dropped);
        EXPECT_EQ(document.audit.front(), dropped);
        EXPECT_EQ(document.audit.back(), size - 1);
    }
}

// ---- Loading ------------------------------------------------------------

void set_payload(StoreDir& dir, const std::string& sql, const Json& sealed_value) {
    auto connection = dir.raw();
    auto statement = connection.prepare(sql);
    auto payload = tw::seal_payload(sealed_value, twtest::test_key());
    ASSERT_TRUE(statement->bind_blob(1, *payload));
    ASSERT_TRUE(statement->run());
}

void run_sql(StoreDir& dir, const char* sql) { ASSERT_TRUE(dir.raw().execute_batch(sql)); }

TEST(StoreLoad, RefusesRowsThatAreNotWhatTheyClaim) {
    const Json good_event = make_event("e0", "room-1", 1);
    const struct {
        const char* what;
        std::function<void(StoreDir&)> damage;
        const char* message;
        const char* open_message = nullptr;
    } cases[] = {
        {"state byte flipped",
         [](StoreDir& d) {
             auto payload = state_payload(d);
             payload[40] ^= 0x20;
             auto connection = d.raw();
             auto statement = connection.prepare("UPDATE state SET payload=?1");
             ASSERT_TRUE(statement->bind_blob(1, payload));
             ASSERT_TRUE(statement->run());
         },
         "Store authentication failed"},
        {"state payload short", [](StoreDir& d) { run_sql(d, "UPDATE state SET payload = x'54573031'"); },
         "Invalid encrypted store"},
        {"state payload as text", [](StoreDir& d) { run_sql(d, "UPDATE state SET payload = 'TW01'"); },
         "Invalid column type Text at index: 0, name: payload"},
        {"state format 1",
         [](StoreDir& d) {
             set_payload(d, "UPDATE state SET payload=?1",
                         Json{{"format", 1}, {"row", "state"}, {"value", Json::object()}});
         },
         "Invalid state row"},
        {"state value a text",
         [](StoreDir& d) { set_payload(d, "UPDATE state SET payload=?1", tw::state_envelope("community")); },
         "Invalid community state"},
        // Opening read-write then takes it for a new store, and the legacy
        // marker is no document.
        {"state row missing", [](StoreDir& d) { run_sql(d, "DELETE FROM state"); }, "Query returned no rows",
         "Invalid encrypted store"},
        {"event room column changed", [](StoreDir& d) { run_sql(d, "UPDATE events SET room='room-2'"); },
         "Invalid event row"},
        {"event id column changed", [](StoreDir& d) { run_sql(d, "UPDATE events SET id='other'"); },
         "Invalid event row"},
        {"event sequence column changed", [](StoreDir& d) { run_sql(d, "UPDATE events SET sequence=2"); },
         "Invalid event row"},
        {"event sequence column negative", [](StoreDir& d) { run_sql(d, "UPDATE events SET sequence=-1"); },
         "Integer -1 out of range at index: 2, name: sequence"},
        {"event row named audit",
         [good_event](StoreDir& d) {
             set_payload(d, "UPDATE events SET payload=?1", Json{{"row", "audit"}, {"value", good_event}});
         },
         "Invalid event row"},
        {"event sequence fractional",
         [good_event](StoreDir& d) {
             Json event = good_event;
             event["sequence"] = 1.0;
             set_payload(d, "UPDATE events SET payload=?1", tw::event_envelope(event));
         },
         "Invalid event row"},
        {"event value not an object",
         [](StoreDir& d) { set_payload(d, "UPDATE events SET payload=?1", tw::event_envelope("e0")); },
         "Invalid event row"},
        {"event with a format loads",
         [good_event](StoreDir& d) {
             set_payload(d, "UPDATE events SET payload=?1",
                         Json{{"format", 1}, {"row", "event"}, {"value", good_event}});
         },
         "ok"},
        {"audit row named event",
         [](StoreDir& d) {
             set_payload(d, "UPDATE audit SET payload=?1", Json{{"row", "event"}, {"value", audit_entry(0)}});
         },
         "Invalid audit row"},
        {"audit payload damaged", [](StoreDir& d) { run_sql(d, "UPDATE audit SET payload = zeroblob(40)"); },
         "Invalid encrypted store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreDir dir;
        {
            auto store = dir.open_ok();
            populate(store, 1, 1);
        }
        c.damage(dir);
        EXPECT_EQ(message_of(tw::load_state_read_only(dir.base(), twtest::test_key())), c.message);
        EXPECT_EQ(message_of(dir.open(Json::object())), c.open_message ? c.open_message : c.message);
    }
}

TEST(StoreLoad, AWrongKeyFailsAuthentication) {
    StoreDir dir;
    {
        auto store = dir.open_ok();
        populate(store, 1, 1);
    }
    EXPECT_EQ(message_of(tw::load_state_read_only(dir.base(), twtest::test_key(8))), "Store authentication failed");
    EXPECT_EQ(message_of(tw::load_state_read_only(dir.base(), tw::Bytes(31, 7))), "Storage key must be 32 bytes");
    EXPECT_EQ(message_of(dir.open(Json::object(), twtest::test_key(8))), "Store authentication failed");
}

TEST(StoreLoad, ANullStateValueReadsAsAnEmptyDocument) {
    StoreDir dir;
    {
        auto store = dir.open_ok();
    }
    set_payload(dir, "UPDATE state SET payload=?1", tw::state_envelope(nullptr));
    const auto loaded = reload(dir);
    EXPECT_EQ(loaded.to_json(), (Json{{"audit", Json::array()}, {"events", Json::array()}}));
}

TEST(StoreLoad, TheRowsAreTheEventsAndAuditEvenWhenTheStateValueHoldsThem) {
    StoreDir dir;
    {
        auto store = dir.open_ok();
        populate(store, 1, 1);
    }
    Json state = reload(dir).state;
    state["events"] = Json::array({make_event("stale", "room-1", 9)});
    state["audit"] = "stale";
    set_payload(dir, "UPDATE state SET payload=?1", tw::state_envelope(state));

    const auto loaded = reload(dir);
    EXPECT_FALSE(loaded.state.contains("events"));
    EXPECT_FALSE(loaded.state.contains("audit"));
    const Json whole = loaded.to_json();
    EXPECT_EQ(whole["events"], Json::array({make_event("e0", "room-1", 1)}));
    EXPECT_EQ(whole["audit"], Json::array({audit_entry(0)}));

    // The next write of the state row leaves the copies out.
    auto store = dir.open_ok();
    CommunityDocument next = store.document();
    next.state["name"] = "renamed";
    ASSERT_TRUE(tw::commit_change(store, next));
    const auto envelope = tw::open_sealed_payload(state_payload(dir), twtest::test_key());
    ASSERT_TRUE(envelope);
    EXPECT_FALSE((*envelope)["value"].contains("events"));
    EXPECT_FALSE((*envelope)["value"].contains("audit"));
}

// What a clean stop leaves: the database file alone holds the community, and
// whatever still reaches the store afterwards gets an error, never a crash.
TEST(StoreClose, LeavesEverythingInTheDatabaseFileAndRefusesLaterWrites) {
    StoreDir dir;
    auto store = dir.open_ok();
    const auto document = populate(store, 2, 1);
    const auto wal = dir.path() / "community.sqlite3-wal";
    ASSERT_GT(std::filesystem::file_size(wal), 0u);

    ASSERT_TRUE(store.close());
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
    StoreDir copy;
    std::filesystem::copy_file(dir.sqlite(), copy.sqlite());
    EXPECT_TRUE(reload(copy) == document);

    const std::string closed = "Database connection is closed";
    EXPECT_EQ(message_of(twtest::store_event(store, make_event("late", "room-1", 3))), closed);
    CommunityDocument next = store.document();
    next.state["name"] = "renamed";
    EXPECT_EQ(message_of(tw::commit_change(store, next)), closed);
    EXPECT_EQ(message_of(store.close()), closed);
    EXPECT_FALSE(store.connection().in_transaction());
    EXPECT_TRUE(store.document() == document);
}

TEST(StoreLoad, ReadOnlyLoadCreatesNoFile) {
    StoreDir dir;
    {
        auto store = dir.open_ok();
        populate(store, 2, 2);
    }
    std::filesystem::remove(dir.base());
    const auto files = dir.file_names();
    const auto loaded = tw::load_state_read_only(dir.base(), twtest::test_key());
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->events.size(), 2u);
    EXPECT_EQ(dir.file_names(), files);

    // Without the SQLite file only the legacy file is read.
    StoreDir legacy;
    const auto missing = tw::load_state_read_only(legacy.base(), twtest::test_key());
    EXPECT_NE(message_of(missing).find("No such file or directory"), std::string::npos) << message_of(missing);
    EXPECT_TRUE(legacy.file_names().empty());
}

}  // namespace

namespace {

// A history of three rooms: UUID and other ids, joins and commits, messages
// with mentions, edits and deletions of earlier messages.
std::vector<Json> varied_history(std::size_t count) {
    std::vector<Json> events;
    std::vector<std::uint64_t> sequences(3, 0);
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t r = n % 3;
        const std::string room = "room-" + std::to_string(r);
        char id[40];
        std::snprintf(id, sizeof id, "%08zx-1111-4000-8000-%012zx", n, n * 7919);
        Json event = make_event(n % 5 == 4 ? "text-id-" + std::to_string(n) : std::string(id), room, ++sequences[r],
                                "message", "tw_sender" + std::to_string(n % 4));
        if (sequences[r] == 1) event["kind"] = "init";
        else if (n % 11 == 0) event["kind"] = "join";
        else if (n % 13 == 0) {
            event["kind"] = "commit";
            event["targetId"] = "tw_sender" + std::to_string(n % 4);
        } else if (n % 7 == 0 && n > 30) {
            event["kind"] = "action";
            event["action"] = {{"type", n % 2 == 0 ? "edit" : "delete"}, {"targetId", tw::id_of(events[n - 30])}};
            event["notification"] = {{"mentions", {"tw_sender1"}}, {"everyone", n % 3 == 0}};
        } else {
            event["notification"] = {{"mentions", {"tw_sender" + std::to_string((n + 1) % 4)}},
                                     {"here", {"tw_sender2"}}};
        }
        event["data"] = std::string(200, static_cast<char>('a' + n % 26));
        events.push_back(std::move(event));
    }
    return events;
}

// What the reopened store answers against the same history held whole.
// Slots are compared unless the store's list has holes the whole one lacks.
void expect_same_answers(const tw::Store& store, const CommunityDocument& whole, bool same_slots = true) {
    const tw::EventIndex expected = tw::build_event_index(whole);
    if (same_slots) {
        EXPECT_EQ(store.event_index().ids, expected.ids);
    }
    for (const Json& event : whole.events) {
        const Json* found = tw::event_by_id(store, tw::id_of(event));
        ASSERT_NE(found, nullptr) << event;
        EXPECT_TRUE(tw::json_strict_equal(*found, event)) << event;
    }
    for (const auto& [room_id, room] : expected.rooms) {
        const tw::RoomEventIndex* kept = store.event_index().room(room_id);
        ASSERT_NE(kept, nullptr);
        if (same_slots) {
            EXPECT_EQ(kept->positions, room.positions);
            EXPECT_EQ(kept->sequences, room.sequences);
            EXPECT_EQ(kept->messages, room.messages);
            EXPECT_EQ(kept->joins, room.joins);
            EXPECT_EQ(kept->commits, room.commits);
        }
        for (const std::uint64_t after : {0ul, 1ul, 777ul, 1990ul, room.sequences.rbegin()->first}) {
            const auto page = tw::room_events_after(store, room_id, after);
            const auto want = tw::room_events_after(expected, whole.events, room_id, after);
            ASSERT_EQ(page.size(), want.size());
            for (std::size_t i = 0; i < page.size(); ++i) EXPECT_TRUE(tw::json_strict_equal(*page[i], *want[i]));
        }
        auto commits = tw::room_commit_events(store, room_id);
        auto want_commits = tw::room_commit_events(expected, whole.events, room_id);
        ASSERT_EQ(commits.size(), want_commits.size());
        for (std::size_t i = 0; i < commits.size(); ++i) EXPECT_TRUE(tw::json_strict_equal(*commits[i], *want_commits[i]));
        for (int member = 0; member < 4; ++member) {
            const std::string member_id = "tw_sender" + std::to_string(member);
            for (const std::uint64_t from : {0ul, 500ul, 1500ul}) {
                EXPECT_EQ(tw::unread_above(kept->activity, member_id, from),
                          tw::unread_above(room.activity, member_id, from));
                for (const bool suppress : {false, true})
                    EXPECT_EQ(tw::mentions_above(kept->activity, member_id, from, suppress),
                              tw::mentions_above(room.activity, member_id, from, suppress));
            }
        }
    }
}

}  // namespace

// A store keeps only the newest few thousand events in memory besides the
// index; the rest, loaded at start or appended since, are read back from
// their rows and answer exactly as the events held whole do.
TEST(StoreLoad, EventsLetGoAreReadBackFromTheirRows) {
    StoreDir dir;
    const auto history = varied_history(9000);
    {
        auto store = dir.open_ok();
        CommunityDocument next = store.document();
        for (std::size_t n = 0; n < 6000; ++n) next.events.push_back(history[n]);
        ASSERT_TRUE(tw::commit_change(store, next));
        ASSERT_TRUE(store.close());
    }
    auto store = dir.open_ok();
    expect_same_answers(store, reload(dir));

    // Appended after the start, in one staged group and one by one.
    for (std::size_t n = 6000; n < 8990; ++n) store.stage(std::make_shared<tw::StagedWrite>(history[n], false));
    tw::write_staged_group(store, store.claim_staged());
    while (auto decided = store.take_decided())
        ASSERT_EQ(decided->outcome.load(), tw::StagedWrite::durable) << decided->error.message;
    for (std::size_t n = 8990; n < history.size(); ++n) ASSERT_TRUE(twtest::store_event(store, history[n]));
    const auto whole = reload(dir);
    EXPECT_EQ(whole.events.size(), history.size());
    expect_same_answers(store, whole);
    EXPECT_TRUE(store.document() == whole);

    // A removed room's rows go while the other rooms are still read back.
    CommunityDocument next = store.document();
    tw::remove_rooms_and_dependents(next, {"room-1"});
    ASSERT_TRUE(tw::commit_change(store, next));
    ASSERT_TRUE(tw::purge_removed_event_rows(store, 100000));
    const auto kept = reload(dir);
    EXPECT_EQ(kept.events.size(), 6000u);
    EXPECT_EQ(store.event_index().room("room-1"), nullptr);
    expect_same_answers(store, kept, false);
}
