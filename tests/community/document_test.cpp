#include "community/document.hpp"

#include <gtest/gtest.h>

#include <random>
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

TEST(CommunityDocument, SplitsAndJoinsTheWholeDocument) {
    const Json whole = {{"id", "c"}, {"events", {{{"id", "e"}}}}, {"audit", {1, 2}}, {"rooms", Json::array()}};
    const auto document = tw::CommunityDocument::from_json(whole);
    EXPECT_EQ(document.state, (Json{{"id", "c"}, {"rooms", Json::array()}}));
    EXPECT_EQ(document.events.size(), 1u);
    EXPECT_EQ(document.audit.size(), 2u);
    EXPECT_EQ(document.to_json(), whole);
    EXPECT_TRUE(tw::CommunityDocument::from_json(Json::array()).state.empty());
}

}  // namespace
