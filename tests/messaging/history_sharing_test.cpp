/*
 * Checks what a member may learn of a room's past: which webhook posts keep their content, which
 * deleted ids and page entries are handed out, and who may take part in sharing. One small
 * community document feeds the filter and index tests, and a store opened on a modified copy of it
 * answers the permission questions. The field decoder is tested separately, with values just
 * inside and outside its size limits.
 */
#include "messaging/history_sharing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../community/fixture.hpp"
#include "base/encoding.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

// "closed" keeps its history from later members; tw_a's devices were
// admitted at 40 ("dev-a") and at 12 (the account key itself).
constexpr const char* kDocument = R"({
  "id": "community-1",
  "members": [{"id": "tw_a"}, {"id": "tw_b"}, {"id": "tw_c"}],
  "bans": [{"userId": "tw_banned"}],
  "devices": [{"id": "dev-a", "accountId": "tw_a"}],
  "rooms": [
    {"id": "closed", "type": "chat", "creatorId": "tw_b", "shareHistory": false},
    {"id": "open", "type": "call"},
    {"id": "voice", "type": "voice"},
    {"id": "hidden", "type": "chat", "overwrites": [{"type": "member", "targetId": "tw_a", "deny": ["viewChannel"]}]}
  ],
  "events": [
    {"id": "k40", "roomId": "closed", "kind": "commit", "sequence": 40, "targetId": "dev-a"},
    {"id": "k12", "roomId": "closed", "kind": "commit", "sequence": 12, "targetId": "tw_a"},
    {"id": "kx", "roomId": "elsewhere", "kind": "commit", "sequence": 3, "targetId": "tw_a"},
    {"id": "d1", "roomId": "open", "kind": "action", "action": {"type": "delete", "targetId": "m1"}},
    {"id": "d2", "roomId": "open", "kind": "action", "action": {"type": "delete"}},
    {"id": "d3", "roomId": "closed", "kind": "action", "action": {"type": "delete", "targetId": "m9"}},
    {"id": "e1", "roomId": "open", "kind": "action", "action": {"type": "edit", "targetId": "m2"}}
  ]
})";

tw::CommunityDocument document() { return tw::CommunityDocument::from_json(tw::fixture::parse(kDocument)); }

// Passes on every event, not just commits, so the filter has to pick out the relevant ones itself.
// The pointers lead into doc, which must outlive them and stay unchanged.
std::vector<const tw::Json*> commits_of(const tw::CommunityDocument& doc) {
    std::vector<const tw::Json*> out;
    for (const auto& event : doc.events) out.push_back(&event);
    return out;
}

// Which of the webhook posts at these sequences keep their content.
std::string visible_posts(const tw::ShareHistoryFilter& filter, const std::string& recipient) {
    // Turns the filtered events into a short text: the sequence number for a post that kept its
    // content, a dash for one marked as omitted, and "e" for anything else.
    std::vector<tw::Json> events;
    for (std::uint64_t sequence : {3u, 12u, 13u, 50u})
        events.push_back(tw::Json{{"sequence", sequence}, {"webhook", {{"content", "post"}}}});
    // Earlier than any admission in the document, yet it must always come out as "e": the filter
    // hides webhook content only, not encrypted events.
    events.push_back(tw::Json{{"sequence", 1}, {"ciphertext", "x"}});
    tw::apply_share_history_filter(filter, recipient, events);
    std::string out;
    for (const auto& event : events) {
        if (event.contains("webhook")) out += std::to_string(event["sequence"].get<int>()) + " ";
        else if (event.value("webhookOmitted", false)) out += "- ";
        else out += "e ";
    }
    return out;
}

TEST(ShareHistoryFilter, HidesWebhookPostsBeforeTheFirstAdmission) {
    const auto doc = document();
    const auto commits = commits_of(doc);
    struct Case {
        const char* room;
        const char* recipient;
        // For tw_a in "closed", the device commit at 40 is listed before the account's at 12, so
        // the lowest sequence must count and not the first one found. The post at 12 itself stays
        // hidden and 13 is the first one shown.
        const char* expected;
    } cases[] = {
        {"closed", "tw_a", "- - 13 50 e "},   // first admission at 12
        {"closed", "tw_b", "3 12 13 50 e "},  // the creator
        {"closed", "tw_c", "- - - - e "},     // never admitted
        {"open", "tw_c", "3 12 13 50 e "},    // the room shares its history
        {"elsewhere", "tw_a", "- 12 13 50 e "},  // no such room: active, no creator
        {"elsewhere", "tw_b", "- - - - e "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visible_posts(tw::share_history_filter(doc, c.room, commits), c.recipient), c.expected)
            << c.room << " " << c.recipient;
}

TEST(HistoryFieldBytes, ChecksTheTextLengthBeforeDecoding) {
    const std::string key32 = tw::base64_encode(std::string(32, 'k'));
    struct Case {
        tw::Json value;
        // Bounds on the decoded bytes, not on the Base64 text.
        std::size_t min, max;
        const char* expected;
    } cases[] = {
        {key32, 32, 32, ""},
        {tw::base64_encode(std::string(33, 'k')), 32, 32, "Invalid history field"},
        {std::string(65, 'A'), 32, 32, "History field too large"},
        {std::string(300'001, 'A'), 28, 150'000, "History field too large"},
        {tw::base64_encode(std::string(27, 'c')), 28, 150'000, "Invalid history field"},
        {tw::base64_encode(std::string(150'000, 'c')), 28, 150'000, ""},
        {nullptr, 32, 32, "Invalid history field"},
        {32, 32, 32, "Invalid history field"},
    };
    for (const auto& c : cases) {
        auto checked = tw::history_field_bytes(tw::Json{{"f", c.value}}, "f", c.min, c.max);
        EXPECT_EQ(checked ? "" : checked.error().message, c.expected) << c.value.dump().substr(0, 40);
    }
    // Not Base64: the decoder says why.
    std::string spaced_text = key32;
    // The length stays at 44 characters, so the text passes the length check and the decoder is
    // what fails.
    spaced_text[0] = ' ';
    auto spaced = tw::history_field_bytes(tw::Json{{"f", spaced_text}}, "f", 32, 32);
    ASSERT_FALSE(spaced);
    EXPECT_NE(spaced.error().message, "Invalid history field");
}

TEST(HistorySharing, DeletedIdsPageEntriesAndWhoMayTakePart) {
    const auto doc = document();
    const auto index = tw::build_event_index(doc);
    const auto deleted = tw::deleted_message_ids(doc, index, "open");
    // The delete without a target contributes the empty id. The delete in "closed" and the edit in
    // "open" contribute nothing.
    EXPECT_EQ(deleted, (tw::TextSet{"m1", ""}));

    std::vector<tw::Json> events;
    // 25 events against a page limit of 20, so the limit must cut the list.
    for (int i = 1; i <= 25; ++i) {
        std::string id = std::to_string(i);
        id.insert(id.begin(), 'm');
        events.push_back(tw::Json{{"id", id}, {"senderId", "tw_a"}, {"sequence", i}});
    }
    events[0]["senderDeviceId"] = "dev-a";
    events[1]["action"] = {{"type", "edit"}, {"targetId", "m1"}};
    // Must not appear in the entry below, where the whole text is compared.
    events[1]["data"] = "ciphertext";
    std::vector<const tw::Json*> refs;
    // Pointers are taken only once the vector is complete, since growing it could move the events.
    for (const auto& e : events) refs.push_back(&e);
    const auto entries = tw::history_page_entries(refs, 20);
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(entries[0].dump(),
              R"({"action":null,"createdAt":null,"id":"m1","senderDeviceId":"dev-a","senderId":"tw_a","sequence":1})");
    // No device was named for this event, so the sender's own id stands in, and the missing
    // creation time is written as null.
    EXPECT_EQ(entries[1].dump(),
              R"({"action":{"targetId":"m1","type":"edit"},"createdAt":null,"id":"m2","senderDeviceId":"tw_a","senderId":"tw_a","sequence":2})");

    struct Case {
        const char* member;
        const char* room;
        bool expected;
    } cases[] = {
        {"tw_a", "open", true},    {"tw_a", "closed", false},  {"tw_a", "voice", false},
        {"tw_a", "hidden", false}, {"tw_b", "hidden", true},   {"tw_stranger", "open", false},
        {"tw_banned", "open", false}, {"tw_a", "missing", false},
    };
    tw::Json state = doc.state_json();
    // The banned user is made a member here, so that the refusal comes from the ban and not from
    // missing membership.
    state["members"].push_back({{"id", "tw_banned"}});
    twtest::TempDir dir;
    const tw::Store store = twtest::open_test_store(dir.path(), state);
    for (const auto& c : cases) EXPECT_EQ(tw::may_share_history(store, c.member, c.room), c.expected) << c.member << " " << c.room;
}

}  // namespace
