/*
 * Checks how a document's events are filed by id and by room, and how the queries read them back.
 * The maps of a room hold positions in the event list rather than events, so the queries take the
 * index together with the list it describes, and the two must be kept in step. Positions count
 * from 0 while most fixtures number their sequences from 1: the event with sequence 4 is usually
 * at position 3.
 */
#include "community/event_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using tw::Json;

// Keeps the document next to its index, since the positions mean nothing without that list. The
// index is built only after all events are in; an event pushed later has to be indexed separately.
struct Indexed {
    tw::CommunityDocument document;
    tw::EventIndex index;

    explicit Indexed(std::initializer_list<Json> events) {
        for (const auto& event : events) document.events.push_back(event);
        index = tw::build_event_index(document);
    }
    // The result is dereferenced directly, so the id must name a room that the index knows.
    const tw::RoomEventIndex& room(const char* id = "r") const { return *index.room(id); }
};

// Derives the id from the sequence, so sequence 3 gives "e3". `kind` is JSON rather than text,
// which lets a test pass null.
Json event(const Json& kind, std::uint64_t sequence, Json extra = Json::object()) {
    std::string id = "e";
    id += std::to_string(sequence);
    Json e = {{"id", id}, {"roomId", "r"}, {"sequence", sequence}, {"kind", kind}};
    // Written last, so an extra key replaces a default of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e;
}

TEST(EventIndex, AnIdSeenTwiceKeepsTheLaterEvent) {
    Indexed indexed{event("message", 1), Json{{"id", "e1"}, {"roomId", "r"}, {"sequence", 2}, {"kind", "x"}}};
    // Both events are called "e1", the first through its sequence; the lookup must return the one
    // at position 1.
    const Json* found = tw::event_by_id(indexed.index, indexed.document.events, "e1");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["sequence"], 2);
    EXPECT_EQ(tw::event_by_id(indexed.index, indexed.document.events, "missing"), nullptr);
}

TEST(EventIndex, JoinsWaitForACommitThatTargetsTheirDevice) {
    Indexed indexed{
        event("join", 1, {{"senderId", "S"}, {"senderDeviceId", "D"}}),
        event("join", 2, {{"senderId", "S"}, {"senderDeviceId", "D2"}}),
        event("commit", 3, {{"senderId", "T"}, {"targetId", "D"}}),
        event("join", 4, {{"senderId", "S"}, {"senderDeviceId", "D"}}),
    };
    const auto& room = indexed.room();
    // The join at position 3 replaces the one at 0 under "D". The commit at 2 clears D's pending
    // join, and the join after it does not bring it back, which leaves only D2 from position 1
    // under its sender.
    EXPECT_EQ(room.joins.at("D"), 3u);
    EXPECT_EQ(room.commits.at("D"), 2u);
    // D's later join stays out of the pending joins: a commit targeted D.
    ASSERT_EQ(room.pending_joins.size(), 1u);
    EXPECT_EQ(room.pending_joins.at("S"), (std::map<std::string, std::size_t>{{"D2", 1}}));

    Indexed committed{event("join", 1, {{"senderId", "S"}, {"senderDeviceId", "D"}}),
                      event("commit", 2, {{"targetId", "D"}})};
    // The sender's entry goes with its last device; an empty inner map left under "S" would fail
    // here.
    EXPECT_TRUE(committed.room().pending_joins.empty());
}

TEST(EventIndex, JoinKeysFallBackToTheSenderThenTheEmptyText) {
    // The first event has no device and is filed under its sender. The second has a device that is
    // not text and no sender, so both of its keys become the empty text.
    Indexed indexed{event("join", 1, {{"senderId", "S"}}), event("join", 2, {{"senderDeviceId", 7}})};
    const auto& room = indexed.room();
    EXPECT_EQ(room.joins.at("S"), 0u);
    EXPECT_EQ(room.joins.at(""), 1u);
    EXPECT_EQ(room.pending_joins.at("").at(""), 1u);
}

TEST(EventIndex, FirstInitDeletesAndMessagesPerRoom) {
    Indexed indexed{
        event("init", 1),
        event("init", 2),
        event("action", 3, {{"action", {{"type", "delete"}}}}),
        event("action", 4, {{"action", {{"type", "react"}, {"targetId", "m"}}}}),
        event("action", 5, {{"action", {{"type", "delete"}, {"targetId", "m"}}}}),
        event("message", 6, {{"senderId", "A"}}),
        event("message", 7, {{"senderId", "A"}}),
        event(nullptr, 8),
    };
    const auto& room = indexed.room();
    // The first init is kept, unlike the other maps, where a later event replaces an earlier one.
    EXPECT_EQ(room.first_init, 0u);
    // The delete without a target is filed under the empty text, and the reaction is left out
    // although it targets "m". The event with a null kind still counts among the sequences and
    // ids.
    EXPECT_EQ(room.deletes.size(), 2u);
    EXPECT_EQ(room.deletes.at(""), 2u);
    EXPECT_EQ(room.deletes.at("m"), 4u);
    EXPECT_EQ(room.messages.at("A"), 6u);
    EXPECT_EQ(room.sequences.size(), 8u);
    EXPECT_EQ(indexed.index.ids.size(), 8u);
}

TEST(EventIndex, HistoryPagesStartAfterTheGivenSequence) {
    tw::CommunityDocument document;
    // Appended from 250 down to 1, so list order is the reverse of sequence order and a page read
    // in list order would fail.
    for (std::uint64_t s = 250; s >= 1; --s) document.events.push_back(event("message", s));
    document.events.push_back(Json{{"id", "no-sequence"}, {"roomId", "r"}, {"sequence", -4}});
    document.events.push_back(Json{{"id", "other-room"}, {"roomId", "q"}, {"sequence", 3}});
    const auto index = tw::build_event_index(document);

    const auto sequences = [&](std::uint64_t after) {
        std::vector<std::uint64_t> out;
        for (const auto& e : tw::room_events_after(index, document.events, "r", after))
            out.push_back((*e)["sequence"].get<std::uint64_t>());
        return out;
    };
    // The bound is exclusive and a page holds at most 100 events. The event with sequence -4
    // counts as 0, so a page after 0 leaves it out.
    const auto first = sequences(0);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first.front(), 1u);
    EXPECT_EQ(first.back(), 100u);
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    const auto second = sequences(100);
    EXPECT_EQ(second.front(), 101u);
    EXPECT_EQ(second.back(), 200u);
    EXPECT_EQ(sequences(200).size(), 50u);
    EXPECT_TRUE(sequences(250).empty());
    // The event without a valid sequence is filed under 0.
    EXPECT_EQ(index.room("r")->sequences.at(0), 250u);

    EXPECT_TRUE(tw::room_events_after(index, document.events, "unknown", 0).empty());
    EXPECT_TRUE(tw::room_commit_events(index, document.events, "unknown").empty());
    EXPECT_TRUE(tw::room_commit_events(index, document.events, "r").empty());
}

TEST(EventIndex, CommitEventsAreTheLatestPerTarget) {
    Indexed indexed{event("commit", 1, {{"targetId", "A"}}), event("commit", 2, {{"targetId", "B"}}),
                    event("commit", 3, {{"targetId", "A"}})};
    auto commits = tw::room_commit_events(indexed.index, indexed.document.events, "r");
    std::vector<std::uint64_t> sequences;
    for (const Json* commit : commits) sequences.push_back((*commit)["sequence"].get<std::uint64_t>());
    // Sorted before comparing, so the order in which the targets come back is not part of what is
    // checked. A's commit 1 is superseded by 3.
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{2, 3}));
}

TEST(EventIndex, IndexingOneEventMatchesARebuild) {
    Indexed indexed{event("join", 1, {{"senderId", "S"}, {"senderDeviceId", "D"}})};
    const Json next = event("commit", 2, {{"targetId", "D"}});
    // Indexed before it is appended, so size() is the position the event is about to take. The
    // other way round it would be one too high.
    tw::index_event(indexed.index, indexed.document.events, indexed.document.events.size(), next);
    indexed.document.events.push_back(next);
    const auto rebuilt = tw::build_event_index(indexed.document);
    EXPECT_EQ(indexed.index.ids, rebuilt.ids);
    EXPECT_EQ(indexed.room().commits, rebuilt.room("r")->commits);
    EXPECT_EQ(indexed.room().pending_joins, rebuilt.room("r")->pending_joins);
    EXPECT_EQ(indexed.room().sequences, rebuilt.room("r")->sequences);
}

}  // namespace
