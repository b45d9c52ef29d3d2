#include "messaging/activity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../community/fixture.hpp"

namespace {

// Hand-counted rooms. "open" shares its history: everything from others
// after the read position counts. "closed" does not: for a member other than
// its creator only what follows the first commit to one of the member's
// devices counts ("dev-a" is tw_a's device; tw_d's account key is admitted
// under the member id itself).
constexpr const char* kDocument = R"({
  "id": "community-1",
  "members": [{"id": "tw_a"}, {"id": "tw_b"}, {"id": "tw_c"}, {"id": "tw_d"}],
  "devices": [{"id": "dev-a", "accountId": "tw_a"}],
  "rooms": [
    {"id": "closed", "type": "chat", "creatorId": "tw_b", "shareHistory": false},
    {"id": "open", "type": "chat", "creatorId": "tw_b"},
    {"id": "no-init", "type": "chat"},
    {"id": "empty", "type": "chat"},
    {"id": "hidden", "type": "chat", "overwrites": [{"type": "member", "targetId": "tw_a", "deny": ["viewChannel"]}]},
    {"id": "text-false", "type": "chat", "creatorId": "tw_b", "shareHistory": "false"}
  ],
  "events": [
    {"id": "g1", "roomId": "open", "kind": "init", "sequence": 1, "senderId": "tw_b"},
    {"id": "c1", "roomId": "open", "kind": "commit", "sequence": 2, "senderId": "tw_b", "targetId": "dev-a"},
    {"id": "m3", "roomId": "open", "kind": "message", "sequence": 3, "senderId": "tw_b", "notification": {"mentions": ["tw_a"]}},
    {"id": "m4", "roomId": "open", "kind": "message", "sequence": 4, "senderId": "tw_a", "notification": {"everyone": true}},
    {"id": "m5", "roomId": "open", "kind": "message", "sequence": 5, "senderId": "tw_b", "notification": {"everyone": true}},
    {"id": "m6", "roomId": "open", "kind": "message", "sequence": 6, "senderId": "tw_b", "notification": {"here": ["tw_a"], "mentions": ["tw_c"]}},
    {"id": "m7", "roomId": "open", "kind": "message", "sequence": 7, "senderId": "tw_b", "notification": {"mentions": ["tw_a"]}},
    {"id": "e8", "roomId": "open", "kind": "action", "sequence": 8, "senderId": "tw_b", "action": {"type": "edit", "targetId": "m3"}, "notification": {"mentions": []}},
    {"id": "d9", "roomId": "open", "kind": "action", "sequence": 9, "senderId": "tw_b", "action": {"type": "delete", "targetId": "m7"}},
    {"id": "m10", "roomId": "open", "kind": "message", "sequence": 10, "senderId": "tw_c"},
    {"id": "e11", "roomId": "open", "kind": "action", "sequence": 11, "senderId": "tw_c", "action": {"type": "edit", "targetId": "m10"}},
    {"id": "e12", "roomId": "open", "kind": "action", "sequence": 12, "senderId": "tw_c", "action": {"type": "edit", "targetId": "m10"}, "notification": {"mentions": ["tw_a"]}},
    {"id": "g2", "roomId": "closed", "kind": "init", "sequence": 1, "senderId": "tw_b"},
    {"id": "n2", "roomId": "closed", "kind": "message", "sequence": 2, "senderId": "tw_b", "notification": {"mentions": ["tw_a", "tw_d"]}},
    {"id": "k3", "roomId": "closed", "kind": "commit", "sequence": 3, "senderId": "tw_b", "targetId": "dev-a"},
    {"id": "n4", "roomId": "closed", "kind": "message", "sequence": 4, "senderId": "tw_b"},
    {"id": "k5", "roomId": "closed", "kind": "commit", "sequence": 5, "senderId": "tw_b", "targetId": "tw_d"},
    {"id": "n6", "roomId": "closed", "kind": "message", "sequence": 6, "senderId": "tw_b", "notification": {"everyone": true}},
    {"id": "n7", "roomId": "closed", "kind": "message", "sequence": 7, "senderId": "tw_a"},
    {"id": "x1", "roomId": "no-init", "kind": "message", "sequence": 1, "senderId": "tw_b"},
    {"id": "h1", "roomId": "hidden", "kind": "init", "sequence": 1, "senderId": "tw_b"},
    {"id": "t1", "roomId": "text-false", "kind": "init", "sequence": 1, "senderId": "tw_b"},
    {"id": "t2", "roomId": "text-false", "kind": "message", "sequence": 2, "senderId": "tw_b"}
  ]
})";

struct SummaryCase {
    const char* name;
    const char* member;
    // The member's "activityReads" entry.
    const char* reads;
    bool suppress;
    // One row per listed room: room, generation, sequence, readSequence,
    // unread, mentions.
    const char* expected;
};

const SummaryCase kSummaryCases[] = {
    {"nothing read", "tw_a", "{}", false,
     "closed g2 7 0 2 1|open g1 12 0 4 3|text-false t1 2 0 1 0"},
    // m5 (@everyone) and m6 (@here) stop counting; m10's last edit names tw_a.
    {"broadcasts suppressed", "tw_a", "{}", true,
     "closed g2 7 0 2 0|open g1 12 0 4 1|text-false t1 2 0 1 0"},
    {"read up to 5", "tw_a", R"({"open": {"generation": "g1", "sequence": 5}, "closed": {"generation": "g2", "sequence": 4}})",
     false, "closed g2 7 4 1 1|open g1 12 5 2 2|text-false t1 2 0 1 0"},
    {"position above the latest is clamped", "tw_a", R"({"open": {"generation": "g1", "sequence": 50}})", false,
     "closed g2 7 0 2 1|open g1 12 12 0 0|text-false t1 2 0 1 0"},
    {"another generation counts for nothing", "tw_a", R"({"open": {"generation": "g0", "sequence": 11}})", false,
     "closed g2 7 0 2 1|open g1 12 0 4 3|text-false t1 2 0 1 0"},
    {"position that is no integer", "tw_a", R"({"open": {"generation": "g1", "sequence": 5.5}})", false,
     "closed g2 7 0 2 1|open g1 12 0 4 3|text-false t1 2 0 1 0"},
    // The creator of a closed room counts from its read position.
    {"creator", "tw_b", "{}", false,
     "closed g2 7 0 1 0|open g1 12 0 2 1|hidden h1 1 0 0 0|text-false t1 2 0 0 0"},
    // Never admitted to the closed room: nothing there is unread.
    {"never admitted", "tw_c", "{}", false,
     "closed g2 7 0 0 0|open g1 12 0 4 3|hidden h1 1 0 0 0|text-false t1 2 0 1 0"},
    // Admitted at 5 by a commit naming the member id itself.
    {"admitted under the member id", "tw_d", "{}", false,
     "closed g2 7 0 2 1|open g1 12 0 5 2|hidden h1 1 0 0 0|text-false t1 2 0 1 0"},
};

std::string rows(const tw::Json& summary) {
    std::string out;
    for (const auto& room : summary) {
        if (!out.empty()) out += "|";
        out += room["roomId"].get<std::string>() + " " + room["generation"].get<std::string>() + " " +
               std::to_string(room["sequence"].get<std::uint64_t>()) + " " +
               std::to_string(room["readSequence"].get<std::uint64_t>()) + " " +
               std::to_string(room["unread"].get<std::uint64_t>()) + " " +
               std::to_string(room["mentions"].get<std::uint64_t>());
    }
    return out;
}

TEST(RoomActivitySummary, CountsUnreadAndMentionsPerRoom) {
    for (const auto& c : kSummaryCases) {
        tw::Json whole = tw::fixture::parse(kDocument);
        whole["activityReads"] = tw::Json{{c.member, tw::Json::parse(c.reads)}};
        const auto document = tw::CommunityDocument::from_json(std::move(whole));
        const auto index = tw::build_event_index(document);
        EXPECT_EQ(rows(tw::room_activity_summary(document, index, tw::resolve_member(document, c.member), c.suppress)),
                  c.expected)
            << c.name;
    }
}

// A room listed twice under one id is judged, both times, as the first room
// with that id: hidden from tw_a when the first is, shown when it is shown.
TEST(RoomActivitySummary, ARepeatedRoomIdIsJudgedAsItsFirstRoom) {
    const auto summary_for = [](const char* rooms) {
        tw::Json whole = tw::fixture::parse(kDocument);
        whole["rooms"] = tw::Json::parse(rooms);
        const auto document = tw::CommunityDocument::from_json(std::move(whole));
        const auto index = tw::build_event_index(document);
        return rows(tw::room_activity_summary(document, index, tw::resolve_member(document, "tw_a"), false));
    };
    EXPECT_EQ(summary_for(R"([
        {"id": "open", "type": "chat", "overwrites": [{"type": "member", "targetId": "tw_a", "deny": ["viewChannel"]}]},
        {"id": "open", "type": "chat"}])"),
              "");
    EXPECT_EQ(summary_for(R"([
        {"id": "open", "type": "chat"},
        {"id": "open", "type": "chat", "overwrites": [{"type": "member", "targetId": "tw_a", "deny": ["viewChannel"]}]}])"),
              "open g1 12 0 4 3|open g1 12 0 4 3");
}

}  // namespace
