#include "activities/community_events.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tw {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(ScheduledEvents, PublicListing) {
    Json doc = parse(R"({
      "access": {"passwordHash": "h"},
      "scheduledEvents": [
        {"id": "p", "public": true, "status": "scheduled", "roomId": "room-a", "creatorId": "tw_a",
         "interestedIds": ["tw_a"]},
        {"id": "c", "public": true, "status": "cancelled"},
        {"id": "private", "public": false},
        {"id": "text", "public": "yes"}]})");
    EXPECT_EQ(visible_scheduled_events(doc, std::nullopt), Json::array());
    doc["allowPublicEventsWithPassword"] = true;
    const Json expected = parse(
        R"([{"id": "p", "public": true, "status": "scheduled", "roomId": null, "interestedCount": 1,
             "interested": false}])");
    EXPECT_EQ(visible_scheduled_events(doc, std::nullopt), expected);
    doc.erase("access");
    doc["allowPublicEventsWithPassword"] = false;
    EXPECT_EQ(visible_scheduled_events(doc, std::nullopt), expected);
}

}  // namespace
}  // namespace tw
