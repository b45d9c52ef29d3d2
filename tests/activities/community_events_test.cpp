/*
 * Checks a community's scheduled events by running commands against an in-memory JSON document and
 * comparing the outcome with exact texts. The command tests build a fresh document with
 * community(), shape a command with save() or a small lambda, and pass both to run(), which
 * changes the document in place and answers "ok" or the refusal's message. Steps within a test
 * therefore build on one another: revisions climb, lists fill, and a later refusal often depends
 * on an earlier success. Time is passed in rather than read from a clock, so limits can be hit to
 * the second. The listing test calls visible_scheduled_events directly on a hand-written document.
 */
#include "activities/community_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/commands.hpp"

namespace tw {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// No viewer is given, so the listing must hold only what a stranger may see. Of the four events
// just "p" qualifies: "c" is cancelled, "private" is not public, and "text" has the string "yes"
// where a real true is needed. In what is shown, the room id becomes null, the creator is left
// out, and the list of interested ids shrinks to a count.
TEST(ScheduledEvents, PublicListing) {
    Json doc = parse(R"({
      "access": {"passwordHash": "h"},
      "scheduledEvents": [
        {"id": "p", "public": true, "status": "scheduled", "roomId": "room-a", "creatorId": "tw_a",
         "interestedIds": ["tw_a"]},
        {"id": "c", "public": true, "status": "cancelled"},
        {"id": "private", "public": false},
        {"id": "text", "public": "yes"}]})");
    EXPECT_EQ(visible_scheduled_events(tw::StateRef(doc), std::nullopt), Json::array());
    doc["allowPublicEventsWithPassword"] = true;
    const Json expected = parse(
        R"([{"id": "p", "public": true, "status": "scheduled", "roomId": null, "interestedCount": 1,
             "interested": false}])");
    EXPECT_EQ(visible_scheduled_events(tw::StateRef(doc), std::nullopt), expected);
    // Without a password the allowance no longer matters: it is switched off here and the listing
    // stays the same.
    doc.erase("access");
    doc["allowPublicEventsWithPassword"] = false;
    EXPECT_EQ(visible_scheduled_events(tw::StateRef(doc), std::nullopt), expected);
}

// ---- Commands -------------------------------------------------------------

const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kPlanner = "tw_" + std::string(64, 'b');
const std::string kMember = "tw_" + std::string(64, 'c');
// Left out of the members in community(), so this id stands for someone who never joined.
const std::string kOutsider = "tw_" + std::string(64, 'd');
const std::string kEventId = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
// 2026-12-14T12:00:00Z.
const SystemTime kNow{std::chrono::seconds(1'797'249'600)};

// Gives a time relative to kNow, so at(3'600) is 13:00 UTC that day. The number repeats the one in
// kNow and the two must change together. The output must also match the form in which a save
// stores times, since the record test compares a stored endsAt with at(7'200).
std::string at(std::int64_t seconds_from_now) {
    return format_rfc3339_instant(Rfc3339Instant{1'797'249'600 + seconds_from_now, 0});
}

// Everyone sees channels; planners manage events; the hidden voice room is
// closed to everyone but the owner.
Json community() {
    // The owner holds no role, so whatever the owner may do beyond the others comes from ownerId
    // alone. The events list starts empty, which is why the tests find their first saved event at
    // index 0.
    return Json{
        {"ownerId", kOwner},
        {"communityFeaturesVersion", 1},
        {"roles", Json::array({Json{{"id", kEveryoneRoleId}, {"permissions", {"viewChannel"}}},
                               Json{{"id", "planner"}, {"position", 1}, {"permissions", {"manageEvents"}}}})},
        {"members", Json::array({Json{{"id", kOwner}}, Json{{"id", kPlanner}, {"roleIds", {"planner"}}},
                                 Json{{"id", kMember}}})},
        {"rooms", Json::array({Json{{"id", "voice"}, {"type", "call"}}, Json{{"id", "chat"}, {"type", "chat"}},
                               Json{{"id", "hidden"},
                                    {"type", "call"},
                                    {"overwrites", Json::array({Json{{"type", "role"},
                                                                     {"targetId", kEveryoneRoleId},
                                                                     {"deny", {"viewChannel"}}}})}}})},
        {"scheduledEvents", Json::array()},
    };
}

// A valid command for a new event from 13:00 to 14:00, revision 0 meaning that none exists yet.
// Each key in `changes` replaces the whole value of that key and the rest stay valid, so a test
// names just what it wants to break. The spaces around the name are there to be trimmed.
Json save(const Json& changes = Json::object()) {
    Json command = {{"type", "saveEvent"},     {"eventId", kEventId},   {"expectedRevision", 0},
                    {"name", "  Launch  "},   {"description", ""},     {"location", "Main hall"},
                    {"roomId", nullptr},       {"startsAt", at(3'600)}, {"endsAt", at(7'200)},
                    {"status", "scheduled"},  {"public", false}};
    command.update(changes);
    return command;
}

// Folds success and failure into one string, so a table row or a single comparison covers both.
std::string run(Json& state, const std::string& actor, const Json& command, SystemTime now = kNow) {
    auto result = twtest::run_command(state, actor, command, now);
    return result ? "ok" : result.error().message;
}

// Rows follow the order of the checks. "bad id" shows it most plainly: its actor also lacks the
// permission, yet the answer is about the id, so the id is read first.
TEST(EventCommands, SaveRefusalsInTheirOrder) {
    struct Case {
        std::string name;
        Json changes;
        std::string actor, message;
    };
    const std::string within = "End must follow start, within 31 days";
    // The edges matter here. A length of exactly kMaxEventSeconds passes while one nanosecond more
    // is refused, so the comparison must keep fractions of a second. A start equal to now counts
    // as already started. Revision 0.0 is not taken for the integer 0.
    const std::vector<Case> cases = {
        {"no permission", Json::object(), kMember, "Manage events permission required"},
        {"bad id", {{"eventId", "abc"}}, kMember, "invalid length: found 3"},
        {"new at revision 1", {{"expectedRevision", 1}}, kPlanner, "Event no longer exists"},
        {"new at revision 0.0", {{"expectedRevision", 0.0}}, kPlanner, "Event no longer exists"},
        {"missing start", {{"startsAt", nullptr}}, kPlanner, "Invalid startsAt"},
        {"start over 40 characters", {{"startsAt", at(3'600) + std::string(20, ' ') + "x"}}, kPlanner,
         "Invalid startsAt"},
        {"unreadable end", {{"endsAt", "tomorrow"}}, kPlanner, "input contains invalid characters"},
        {"end equals start", {{"endsAt", at(3'600)}}, kPlanner, within},
        {"31 days and a second", {{"endsAt", at(3'600 + kMaxEventSeconds + 1)}}, kPlanner, within},
        {"31 days and a nanosecond",
         {{"endsAt", format_rfc3339_instant(Rfc3339Instant{1'797'249'600 + 3'600 + kMaxEventSeconds, 1})}}, kPlanner,
         within},
        {"two years ahead", {{"startsAt", at(kEventHorizonSeconds)}, {"endsAt", at(kEventHorizonSeconds + 60)}},
         kPlanner, "Plan events within two years"},
        {"status", {{"status", "postponed"}}, kPlanner, "Invalid event status"},
        {"started", {{"startsAt", at(0)}}, kPlanner, "Choose a future start time"},
        {"visibility", {{"public", "yes"}}, kPlanner, "Choose event visibility"},
        {"chat room", {{"roomId", "chat"}}, kPlanner, "Choose an accessible voice channel"},
        {"hidden room", {{"roomId", "hidden"}}, kPlanner, "Choose an accessible voice channel"},
        {"room id not text", {{"roomId", 7}}, kPlanner, "Choose an accessible voice channel"},
        {"public with room", {{"roomId", "voice"}, {"public", true}}, kPlanner,
         "Public events need a location name instead of a private channel link"},
        {"blank name", {{"name", "   "}}, kPlanner, "Invalid name"},
        {"name of 101", {{"name", std::string(101, 'n')}}, kPlanner, "Invalid name"},
        {"description of 2001", {{"description", std::string(2'001, 'd')}}, kPlanner, "Invalid description"},
        {"no location", {{"location", 5}}, kPlanner, "Invalid location"},
        {"location of 121", {{"location", std::string(121, 'l')}}, kPlanner, "Invalid location"},
        {"exactly 31 days", {{"endsAt", at(3'600 + kMaxEventSeconds)}}, kPlanner, "ok"},
        {"owner in the hidden room", {{"roomId", "hidden"}}, kOwner, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, otherwise an event saved by an "ok" row would meet the next
        // one.
        Json state = community();
        EXPECT_EQ(run(state, c.actor, save(c.changes)), c.message);
        // A refusal must leave the document without the event, not merely report an error.
        EXPECT_EQ(state["scheduledEvents"].size(), c.message == "ok" ? 1u : 0u);
    }
}

TEST(EventCommands, RecordsRevisionsAndDeletion) {
    Json state = community();
    // 15:00:00.120 at +02:00 is 13:00:00.120 in UTC, which is how it must be stored, with the
    // milliseconds kept.
    ASSERT_EQ(run(state, kPlanner, save({{"startsAt", "2026-12-14T15:00:00.120+02:00"}})), "ok");
    const Json& stored = state["scheduledEvents"][0];
    EXPECT_EQ(stored, Json({{"id", kEventId},
                            {"name", "Launch"},
                            {"description", ""},
                            {"location", "Main hall"},
                            {"roomId", nullptr},
                            {"startsAt", "2026-12-14T13:00:00.120+00:00"},
                            {"endsAt", at(7'200)},
                            {"status", "scheduled"},
                            {"public", false},
                            {"creatorId", kPlanner},
                            {"revision", 1},
                            {"interestedIds", Json::array()}}));
    ASSERT_EQ(run(state, kMember, {{"type", "eventInterest"}, {"eventId", kEventId}, {"interested", true}}), "ok");

    // Edits quote the current revision exactly; the creator and the interest
    // list stay, and a start in the past is fine for an edit.
    EXPECT_EQ(run(state, kOwner, save({{"expectedRevision", 1.0}})), "Event changed. Reload before saving.");
    // This success moves the revision from 1 to 2, so the same command quoting 1 is refused on the
    // next line.
    EXPECT_EQ(run(state, kOwner, save({{"expectedRevision", 1}, {"roomId", "voice"}})), "ok");
    EXPECT_EQ(run(state, kOwner, save({{"expectedRevision", 1}})), "Event changed. Reload before saving.");
    // 13:30 falls between the default start at 13:00 and the end at 14:00; a new event with that
    // start would be refused.
    const SystemTime later = kNow + std::chrono::hours(1) + std::chrono::minutes(30);
    EXPECT_EQ(run(state, kOwner, save({{"expectedRevision", 2}, {"status", "cancelled"}}), later), "ok");
    EXPECT_EQ(state["scheduledEvents"][0]["creatorId"], kPlanner);
    // Created at 1, then raised by two accepted edits. The interest click and the refused saves
    // added nothing.
    EXPECT_EQ(state["scheduledEvents"][0]["revision"], 3);
    EXPECT_EQ(state["scheduledEvents"][0]["interestedIds"], Json::array({kMember}));

    auto remove = [](int revision) {
        return Json{{"type", "deleteEvent"}, {"eventId", kEventId}, {"expectedRevision", revision}};
    };
    EXPECT_EQ(run(state, kPlanner, remove(2)), "Event changed. Reload before saving.");
    EXPECT_EQ(run(state, kMember, remove(3)), "Manage events permission required");
    EXPECT_EQ(run(state, kPlanner, remove(3)), "ok");
    EXPECT_EQ(state["scheduledEvents"], Json::array());
    // A deleted id does not come back through an edit that quotes its last revision.
    EXPECT_EQ(run(state, kPlanner, save({{"expectedRevision", 3}})), "Event no longer exists");
}

TEST(EventCommands, TwoHundredEventsAtMost) {
    Json state = community();
    for (int i = 0; i < 200; ++i) {
        char id[37];
        // Eight, four, four, four and twelve digits with four dashes make 36 characters, and the
        // 37th place holds the terminator.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        state["scheduledEvents"].push_back(Json{{"id", id}, {"revision", 1}});
    }
    EXPECT_EQ(run(state, kPlanner, save()), "Remove old events before adding more");
    // The limit applies to additions: editing the last of the 200 succeeds, and the event keeps
    // its place at index 199.
    const Json last = save({{"eventId", "00000000-0000-4000-8000-000000000199"}, {"expectedRevision", 1}});
    EXPECT_EQ(run(state, kPlanner, last),
              "ok");
    EXPECT_EQ(state["scheduledEvents"].size(), 200u);
    EXPECT_EQ(state["scheduledEvents"][199]["name"], "Launch");
}

TEST(EventCommands, InterestIsASetInClickOrder) {
    Json state = community();
    ASSERT_EQ(run(state, kPlanner, save()), "ok");
    auto interest = [&](const std::string& actor, const Json& value, SystemTime now = kNow) {
        return run(state, actor, {{"type", "eventInterest"}, {"eventId", kEventId}, {"interested", value}}, now);
    };
    // A reference into the document, not a copy, so later checks see what each command left, as
    // well as the full list assigned by hand below. It holds only while the event's list stays
    // where it is.
    const Json& ids = state["scheduledEvents"][0]["interestedIds"];
    EXPECT_EQ(interest(kMember, true), "ok");
    EXPECT_EQ(interest(kOwner, true), "ok");
    EXPECT_EQ(interest(kMember, true), "ok");
    // The second click moved the member to the end: [member], then [member, owner], then [owner,
    // member].
    EXPECT_EQ(ids, Json::array({kOwner, kMember}));
    EXPECT_EQ(interest(kPlanner, false), "ok");
    EXPECT_EQ(ids, Json::array({kOwner, kMember}));
    // Clicks leave the revision alone, so they do not make a planner's pending edit stale.
    EXPECT_EQ(state["scheduledEvents"][0]["revision"], 1);

    EXPECT_EQ(interest(kOutsider, true), "Membership required");
    EXPECT_EQ(interest(kMember, "yes"), "Invalid interest");
    // Two hours on is exactly the end time, and the event already counts as ended at that instant.
    EXPECT_EQ(interest(kMember, true, kNow + std::chrono::hours(2)), "Event has ended");

    // A full list refuses newcomers, but its members may move or withdraw.
    Json full = Json::array();
    // Adds one id fewer than the maximum, so that the member pushed next fills the last place.
    for (std::size_t i = 0; i + 1 < kMaxInterestedIds; ++i) full.push_back("tw_" + std::to_string(i));
    full.push_back(kMember);
    state["scheduledEvents"][0]["interestedIds"] = full;
    EXPECT_EQ(interest(kOwner, true), "Interest list is full");
    EXPECT_EQ(interest(kOwner, false), "ok");
    EXPECT_EQ(interest(kMember, true), "ok");
    EXPECT_EQ(interest(kMember, false), "ok");
    EXPECT_EQ(ids.size(), kMaxInterestedIds - 1);

    Json& event = state["scheduledEvents"][0];
    // From here the event is altered directly, and each fault is undone before the next, so that
    // every refusal has a single cause.
    event["roomId"] = "hidden";
    EXPECT_EQ(interest(kMember, true), "Event unavailable");
    event["roomId"] = nullptr;
    event["status"] = "cancelled";
    EXPECT_EQ(interest(kMember, true), "Event has ended");
    event["status"] = "scheduled";
    event["endsAt"] = "soon";
    EXPECT_EQ(interest(kMember, true), "input contains invalid characters");
    EXPECT_EQ(run(state, kMember, {{"type", "eventInterest"}, {"eventId", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ac"},
                                   {"interested", true}}),
              "Event no longer exists");
}

TEST(EventCommands, PrivacyHasItsOwnRevision) {
    Json state = community();
    state["access"] = Json{{"passwordHash", "$argon2id$stored"}};
    const Json announce = save({{"public", true}});
    EXPECT_EQ(run(state, kPlanner, announce),
              "This password-protected server keeps events private. Only its owner can allow public announcements.");
    // The revision and the setting are taken as Json so that wrong types, such as 0.0 or "true",
    // can be sent too.
    auto privacy = [&](const std::string& actor, const Json& revision, const Json& allow) {
        return run(state, actor,
                   {{"type", "setEventPrivacy"},
                    {"expectedRevision", revision},
                    {"allowPublicEventsWithPassword", allow}});
    };
    EXPECT_EQ(privacy(kPlanner, 0, true), "Only the server owner can allow public announcements");
    EXPECT_EQ(privacy(kOwner, 1, true), "Privacy settings changed. Reopen events before saving.");
    EXPECT_EQ(privacy(kOwner, 0.0, true), "Privacy settings changed. Reopen events before saving.");
    EXPECT_EQ(privacy(kOwner, 0, "true"), "Invalid visibility setting");
    // The document has no eventPrivacyRevision yet, which counts as 0. This success stores 1, so
    // quoting 0 again fails.
    EXPECT_EQ(privacy(kOwner, 0, true), "ok");
    EXPECT_EQ(privacy(kOwner, 0, false), "Privacy settings changed. Reopen events before saving.");
    EXPECT_EQ(state["eventPrivacyRevision"], 1);
    EXPECT_EQ(run(state, kPlanner, announce), "ok");
    EXPECT_EQ(visible_scheduled_events(tw::StateRef(state), std::nullopt).size(), 1u);

    // With the right owner and revision, the malformed events list alone causes the refusal.
    state["scheduledEvents"] = "many";
    EXPECT_EQ(privacy(kOwner, 1, false), "Invalid scheduledEvents");
}

}  // namespace
}  // namespace tw
