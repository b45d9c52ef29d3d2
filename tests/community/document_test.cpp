#include "community/document.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tw::Json;
using tw::JsonList;

std::vector<Json> contents(const JsonList& list) {
    std::vector<Json> out(list.begin(), list.end());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], out[i]) << "index " << i;
    return out;
}

// The ends of a list that has none read as null, never past the storage.
TEST(JsonList, EndsOfAnEmptyListAreNull) {
    JsonList never_filled;
    JsonList emptied(Json::array({1, 2}));
    emptied.erase_front(2);
    JsonList all_removed(Json::array({1}));
    all_removed.remove_if([](const Json&) { return true; });
    for (const JsonList* list : {&never_filled, &emptied, &all_removed}) {
        EXPECT_TRUE(list->empty());
        EXPECT_TRUE(list->front().is_null());
        EXPECT_TRUE(list->back().is_null());
    }
}

// Random pushes, front trims and removals on a list and on its copies,
// checked against plain vectors: copies never see each other's changes.
TEST(JsonList, BehavesLikeAVectorWhoseCopiesAreIndependent) {
    std::mt19937 random(7);
    std::vector<JsonList> lists(1);
    std::vector<std::vector<Json>> models(1);
    std::uint64_t next = 0;
    for (int step = 0; step < 4000; ++step) {
        const std::size_t which = random() % lists.size();
        auto& list = lists[which];
        auto& model = models[which];
        switch (random() % 10) {
            case 0:
                if (lists.size() < 6) {
                    lists.push_back(list);
                    models.push_back(model);
                }
                break;
            case 1: {
                const std::size_t count = random() % 300;
                list.erase_front(count);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(count, model.size())));
                break;
            }
            case 2: {
                const std::uint64_t modulus = 2 + random() % 9;
                const auto removed =
                    list.remove_if([&](const Json& v) { return v.get<std::uint64_t>() % modulus == 0; });
                const auto before = model.size();
                std::erase_if(model, [&](const Json& v) { return v.get<std::uint64_t>() % modulus == 0; });
                EXPECT_EQ(removed, before - model.size());
                break;
            }
            default:
                for (int i = 0; i < 40; ++i) {
                    list.push_back(next);
                    model.push_back(next++);
                }
        }
        if (step % 100 != 0) continue;
        for (std::size_t i = 0; i < lists.size(); ++i) {
            ASSERT_EQ(contents(lists[i]), models[i]) << "step " << step;
            EXPECT_EQ(lists[i].front(), models[i].empty() ? Json() : models[i].front()) << "step " << step;
            EXPECT_EQ(lists[i].back(), models[i].empty() ? Json() : models[i].back()) << "step " << step;
        }
    }
    for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(contents(lists[i]), models[i]);
}

TEST(JsonList, SharesStorageUntilAChange) {
    JsonList list(Json::array({1, 2, 3}));
    JsonList copy = list;
    EXPECT_TRUE(copy.shares_storage(list));
    EXPECT_EQ(copy.remove_if([](const Json& v) { return v == 9; }), 0u);
    EXPECT_TRUE(copy.shares_storage(list));
    copy.push_back(4);
    EXPECT_FALSE(copy.shares_storage(list));
    EXPECT_EQ(list.size(), 3u);
    // Equal in value though held apart; 1 and 1.0 are not the same value.
    EXPECT_TRUE(JsonList(Json::array({1, 2, 3})) == list);
    EXPECT_FALSE(JsonList(Json::array({1.0, 2, 3})) == list);
    EXPECT_TRUE(JsonList(Json("not a list")).empty());
}

// An element handed out by share_slot is read without the list's lock: no
// later change of the list may touch it, and an append meets a shared last
// chunk without copying the elements already there.
TEST(JsonList, ASharedElementOutlivesEveryChange) {
    JsonList list;
    std::vector<Json> model;
    for (int i = 0; i < 200; ++i) {
        list.push_back(Json{{"n", i}, {"body", std::string(64, 'a' + i % 26)}});
        model.push_back(list.back());
    }
    std::vector<std::pair<std::size_t, std::shared_ptr<const Json>>> shared;
    for (std::size_t slot : {0u, 127u, 128u, 199u}) shared.emplace_back(slot, list.share_slot(slot));
    EXPECT_EQ(list.share_slot(200), nullptr);

    for (int i = 200; i < 300; ++i) {
        list.push_back(Json{{"n", i}});
        model.push_back(list.back());
    }
    EXPECT_EQ(list.at_slot(199), shared[3].second.get());
    EXPECT_EQ(contents(list), model);

    list.remove_if([](const Json& v) { return v["n"].get<int>() % 2 == 1; });
    list.release_holes();
    list.erase_front(60);
    std::erase_if(model, [](const Json& v) { return v["n"].get<int>() % 2 == 1; });
    model.erase(model.begin(), model.begin() + 60);
    EXPECT_EQ(contents(list), model);
    for (const auto& [slot, element] : shared) {
        EXPECT_EQ((*element)["n"], static_cast<int>(slot));
        EXPECT_EQ((*element)["body"], std::string(64, static_cast<char>('a' + slot % 26)));
    }
}

// The audit log is copied for every change, and the copy appended to and
// trimmed while the log it came from is still held: it must stay in full
// chunks, not gain one per entry, or each later copy, walk and trim of the
// log costs a step per entry.
TEST(JsonList, AListCopiedForEveryAppendStaysInFullChunks) {
    constexpr std::size_t kKept = 1000;
    JsonList log;
    std::vector<Json> model;
    for (std::size_t i = 0; i < 3 * kKept; ++i) {
        JsonList working = log;
        working.push_back(Json{{"n", i}});
        if (working.size() > kKept) working.erase_front(working.size() - kKept);
        log = std::move(working);
        model.push_back(Json{{"n", i}});
    }
    model.erase(model.begin(), model.end() - kKept);
    EXPECT_EQ(contents(log), model);
    EXPECT_LE(log.chunk_count(), kKept / JsonList::kChunkSize + 2);
}

TEST(CommunityDocument, SplitsAndJoinsTheWholeDocument) {
    const Json whole = {{"id", "c"},
                        {"events", {{{"id", "e"}}}},
                        {"audit", {1, 2}},
                        {"rooms", Json::array()},
                        {"activityReads", Json::object()},
                        {"roles", Json::array()}};
    const auto document = tw::CommunityDocument::from_json(whole);
    // The rooms and read positions are held beside the state, as the long
    // lists are.
    EXPECT_EQ(document.state, (Json{{"id", "c"}, {"roles", Json::array()}}));
    EXPECT_EQ(document.lists.to_json(tw::LongList::rooms), Json::array());
    EXPECT_EQ(document.lists.to_json(tw::LongList::activity_reads), Json::object());
    EXPECT_EQ(document.events.size(), 1u);
    EXPECT_EQ(document.audit.size(), 2u);
    EXPECT_EQ(document.to_json(), whole);
    EXPECT_TRUE(tw::CommunityDocument::from_json(Json::array()).state.empty());
}

}  // namespace

namespace {

// Random appends and slot removals on a list and its copies, against a model
// of slots: elements keep their slots, the list reads as the slots left in
// order, and slot_change tells exactly how a copy moved on from its origin.
TEST(JsonList, RemovedSlotsLeaveHolesTheListSkips) {
    using Slots = std::vector<std::optional<Json>>;
    std::mt19937 random(11);
    std::vector<JsonList> lists(1);
    std::vector<Slots> models(1);
    std::uint64_t next = 0;
    const auto check = [](const JsonList& list, const Slots& model) {
        std::vector<Json> live;
        for (const auto& slot : model)
            if (slot) live.push_back(*slot);
        ASSERT_EQ(contents(list), live);
        ASSERT_EQ(list.slot_count(), model.size());
        for (std::size_t s = 0; s < model.size(); ++s) {
            const Json* at = list.at_slot(s);
            ASSERT_EQ(at != nullptr, model[s].has_value()) << "slot " << s;
            if (at != nullptr) {
                EXPECT_EQ(*at, *model[s]);
            }
        }
        EXPECT_EQ(list.at_slot(model.size()), nullptr);
        std::vector<std::size_t> slots;
        for (auto it = list.begin(); it != list.end(); ++it) slots.push_back(it.slot());
        for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(*model[slots[i]], live[i]);
    };
    for (int step = 0; step < 3000; ++step) {
        const std::size_t which = random() % lists.size();
        switch (random() % 6) {
            case 0:
                if (lists.size() < 5) {
                    lists.push_back(lists[which]);
                    models.push_back(models[which]);
                    const JsonList origin = lists[which];
                    const Slots origin_model = models[which];
                    auto& copy = lists.back();
                    auto& model = models.back();
                    // Move the copy on and compare it with where it began.
                    std::vector<std::size_t> removed;
                    for (std::size_t s = 0; s < model.size(); ++s)
                        if (model[s] && random() % 7 == 0) removed.push_back(s);
                    copy.remove_slots(removed);
                    for (const std::size_t s : removed) model[s].reset();
                    const std::size_t appended = random() % 3 == 0 ? random() % 200 : 0;
                    for (std::size_t i = 0; i < appended; ++i) {
                        copy.push_back(next);
                        model.emplace_back(Json(next++));
                    }
                    const auto change = slot_change(origin, copy);
                    ASSERT_TRUE(change);
                    EXPECT_EQ(change->removed, removed);
                    EXPECT_EQ(change->appended_from, origin_model.size());
                    EXPECT_EQ(origin == copy, removed.empty() && appended == 0);
                    check(origin, origin_model);
                }
                break;
            case 1: {
                auto& model = models[which];
                std::vector<std::size_t> removed;
                for (int i = 0; i < 30 && !model.empty(); ++i) removed.push_back(random() % (model.size() + 5));
                lists[which].remove_slots(removed);
                for (const std::size_t s : removed)
                    if (s < model.size()) model[s].reset();
                break;
            }
            case 2:
                // Trimming renumbers the slots: the model becomes the elements left.
                if (random() % 4 == 0) {
                    const std::size_t count = random() % 100;
                    lists[which].erase_front(count);
                    Slots trimmed;
                    std::size_t skipped = 0;
                    for (const auto& slot : models[which]) {
                        if (!slot) continue;
                        if (skipped++ < count) continue;
                        trimmed.push_back(slot);
                    }
                    models[which] = std::move(trimmed);
                }
                break;
            default:
                for (int i = 0; i < 40; ++i) {
                    lists[which].push_back(next);
                    models[which].emplace_back(Json(next++));
                }
        }
        if (step % 50 == 0)
            for (std::size_t i = 0; i < lists.size(); ++i) check(lists[i], models[i]);
    }
    for (std::size_t i = 0; i < lists.size(); ++i) check(lists[i], models[i]);
    // A list that was trimmed or filtered is no such change of its origin.
    JsonList origin(Json::array({1, 2, 3}));
    JsonList trimmed = origin;
    trimmed.erase_front(1);
    EXPECT_FALSE(slot_change(origin, trimmed));
    JsonList filtered = origin;
    filtered.remove_if([](const Json& v) { return v == 2; });
    EXPECT_FALSE(slot_change(origin, filtered));
}

// Items found by id: the first object whose "id" is that text, in a list
// held alone (walked) or shared by several holders (indexed once looked at
// a few times), and still the right one after a holder changes its copy or,
// left alone with the part, changes it in place.
TEST(StateLists, FindsItemsByIdWhileSharedAndAfterEveryChange) {
    Json members = Json::array({"not an object", Json{{"id", 7}}, Json{{"name", "no id"}}});
    for (int i = 0; i < 60; ++i) {
        std::string id = "m";
        id += std::to_string(i);
        members.push_back(Json{{"id", std::move(id)}, {"n", i}});
    }
    members.push_back(Json{{"id", "m5"}, {"n", "second m5"}});
    tw::StateLists alone;
    alone.set(tw::LongList::members, members);
    auto n_of = [](const tw::StateLists& lists, std::string_view id) -> std::optional<Json> {
        const Json* found = lists.find_by_id(tw::LongList::members, id);
        if (found == nullptr) return std::nullopt;
        return (*found)["n"];
    };
    // Enough looks that a shared part is indexed.
    auto check = [&](const tw::StateLists& lists, const std::vector<std::pair<std::string, std::optional<Json>>>& cases) {
        for (int round = 0; round < 4; ++round)
            for (const auto& [id, n] : cases) EXPECT_EQ(n_of(lists, id), n) << id << " round " << round;
    };
    const std::vector<std::pair<std::string, std::optional<Json>>> original = {
        {"m0", 0}, {"m5", 5}, {"m59", 59}, {"7", std::nullopt}, {"", std::nullopt}, {"m60", std::nullopt}};
    check(alone, original);

    tw::StateLists shared = alone;
    check(shared, original);
    check(alone, original);

    // A holder's change goes to its own copy; the other's answers stay.
    tw::StateLists changed = shared;
    changed.replace(tw::LongList::members, 3, Json{{"id", "renamed"}, {"n", "r"}});
    changed.append(tw::LongList::members, Json{{"id", "m60"}, {"n", 60}});
    changed.erase(tw::LongList::members, 8);  // "m5": the later record answers
    check(changed, {{"m0", std::nullopt}, {"renamed", "r"}, {"m60", 60}, {"m5", "second m5"}, {"m6", 6}});
    check(shared, original);

    // Left alone with a part that was indexed while shared, a holder
    // changes it in place.
    tw::StateLists last = std::move(shared);
    alone = tw::StateLists();
    changed = tw::StateLists();
    last.replace(tw::LongList::members, 4, Json{{"id", "in place"}, {"n", "p"}});
    check(last, {{"m1", std::nullopt}, {"in place", "p"}, {"m0", 0}, {"m59", 59}});
    const tw::StateLists again = last;
    check(again, {{"m1", std::nullopt}, {"in place", "p"}, {"m0", 0}, {"m59", 59}});

    // No part, or one that is no array.
    EXPECT_EQ(last.find_by_id(tw::LongList::bans, "m0"), nullptr);
    last.set(tw::LongList::members, Json{{"m0", Json{{"id", "m0"}}}});
    EXPECT_EQ(last.find_by_id(tw::LongList::members, "m0"), nullptr);
}

}  // namespace
