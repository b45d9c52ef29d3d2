/*
 * Checks that normalize_document refuses documents of unusable shape, fills in what others lack,
 * and changes nothing on a second run. Each case starts from a complete first-start document and
 * replaces a few keys through loaded(), so the outcome depends on those keys alone. Normalisation
 * edits the document in place and reports only success or an error, which is why the helpers
 * return either the message or the resulting state. Room removal is tested here too, both through
 * normalisation, which drops temporary rooms, and by calling its functions directly.
 */
#include "community/normalization.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "community/room_removal.hpp"
#include "store/store_fixture.hpp"

namespace {

using tw::CommunityDocument;
using tw::Json;

// The plain lower-case form with hyphens; a test below writes the same UUID in four other ways.
constexpr const char* kCategory = "5b0f6a7e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// A loaded document: the first-start keys with `changes` written over them.
CommunityDocument loaded(const Json& changes, const Json& events = Json::array()) {
    Json document = tw::first_start_document(twtest::community_config());
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // This marker removes the key, which JSON null cannot express. The two differ: null
        // categories are refused, while absent ones become an empty list.
        if (it.value().is_string() && it.value() == "<absent>")
            document.erase(it.key());
        else
            document[it.key()] = it.value();
    }
    // Set after the changes, so an "events" key among them would be overwritten; events have to
    // come in through the second argument.
    document["events"] = events;
    return CommunityDocument::from_json(document);
}

// Takes its own copy, because normalisation writes into the document it is given.
std::string normalize_message(CommunityDocument document) {
    auto normalized = tw::normalize_document(document);
    return normalized ? "ok" : normalized.error().message;
}

Json normalized_state(const Json& changes) {
    CommunityDocument document = loaded(changes);
    auto normalized = tw::normalize_document(document);
    // EXPECT is used because ASSERT can only return from a function without a result. The message
    // is read only when the check fails, so a success never touches error().
    EXPECT_TRUE(normalized) << normalized.error().message;
    return document.state_json();
}

Json categories(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // Room for the 36 characters of a UUID and the closing zero byte. The counter is padded to
        // 12 digits, so number 50 ends in 000000000050 and the ids are well formed and distinct.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
        list.push_back(Json{{"id", id}, {"name", "c"}});
    }
    return list;
}

// The role that normalisation appends when a document lacks it. It comes after the roles already
// listed, although its position is 0.
const Json kEveryone = {{"color", "#99aab5"},
                        {"id", "00000000-0000-4000-8000-000000000000"},
                        {"name", "@everyone"},
                        {"permissions", {"viewChannel", "sendMessages", "connect", "useSoundboard"}},
                        {"position", 0}};

TEST(Normalization, RefusesShapesTheServerCannotWorkWith) {
    // Each row expects exactly one message, also where several things are wrong. In the first row
    // both rooms and roles are no lists, and rooms is reported. Entries are counted from 0, so a
    // number after one good room is rooms[1]. A number in front of a room with an unknown category
    // is not reported at all, because the category is found first.
    const struct {
        const char* what;
        Json changes;
        const char* message;
    } cases[] = {
        {"rooms not a list", {{"rooms", Json::object()}, {"roles", 1}}, "Invalid state collection: rooms"},
        {"members missing", {{"members", "<absent>"}}, "Invalid state collection: members"},
        {"roles an object", {{"roles", Json::object()}}, "Invalid state collection: roles"},
        {"a room that is a number", {{"rooms", {Json::object(), 5}}}, "Invalid state collection entry: rooms[1]"},
        {"a role that is a text", {{"roles", {"admin"}}}, "Invalid state collection entry: roles[0]"},
        // An element is judged where it is first written: earlier faults win.
        {"bans a text before a role that is a text", {{"bans", "none"}, {"roles", {"admin"}}}, "Invalid bans"},
        {"categories null before a room that is a number", {{"categories", nullptr}, {"rooms", {5}}},
         "Invalid categories"},
        {"unknown category before a room that is a number",
         {{"rooms", {5, {{"id", "r"}, {"categoryId", kCategory}}}}}, "Unknown channel category"},
        {"bans a text", {{"bans", "none"}}, "Invalid bans"},
        {"categories null", {{"categories", nullptr}}, "Invalid categories"},
        {"51 categories", {{"categories", categories(51)}}, "Invalid categories"},
        {"category id not a UUID", {{"categories", {{{"id", "general"}}}}}, "Invalid category identity"},
        {"category id a number", {{"categories", {{{"id", 5}}}}}, "Invalid category identity"},
        {"category not an object", {{"categories", {7}}}, "Invalid category identity"},
        {"category id repeated", {{"categories", {{{"id", kCategory}}, {{"id", kCategory}}}}},
         "Invalid category identity"},
        {"room id equals a category id",
         {{"categories", {{{"id", kCategory}}}}, {"rooms", {{{"id", kCategory}}}}},
         "Duplicate channel/category identity"},
        {"unknown category", {{"rooms", {{{"id", "r"}, {"categoryId", kCategory}}}}}, "Unknown channel category"},
        {"category id a number", {{"categories", {{{"id", kCategory}}}}, {"rooms", {{{"id", "r"}, {"categoryId", 1}}}}},
         "Unknown channel category"},
        {"synced without category", {{"rooms", {{{"id", "r"}, {"permissionsSynced", true}, {"categoryId", nullptr}}}}},
         "Synced channel needs a category"},
        {"scheduled events a text", {{"scheduledEvents", "soon"}}, "Invalid scheduledEvents"},
        {"soundboard a number", {{"soundboard", 3}}, "Invalid soundboard"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_message(loaded(c.changes)), c.message) << c.what;
}

// Marks the near side of the limits above: 50 categories pass where 51 do not. The five category
// ids spell one UUID in different ways and are accepted together, so repeats are judged by the
// text and not by the UUID. Two rooms may share an id, while a room and a category may not.
TEST(Normalization, AcceptsWhatIsMerelyUnusual) {
    const struct {
        const char* what;
        Json changes;
    } cases[] = {
        {"50 categories", {{"categories", categories(50)}}},
        {"category id forms",
         {{"categories",
           {{{"id", "5B0F6A7E-1C2D-4E3F-8A9B-0C1D2E3F4A5B"}},
            {{"id", "5b0f6a7e1c2d4e3f8a9b0c1d2e3f4a5b"}},
            {{"id", "{5b0f6a7e-1c2d-4e3f-8a9b-0c1d2e3f4a5b}"}},
            {{"id", "urn:uuid:5b0f6a7e-1c2d-4e3f-8a9b-0c1d2e3f4a5b"}},
            {{"id", kCategory}}}}}},
        {"two rooms with one id", {{"rooms", {{{"id", "r"}}, {{"id", "r"}}}}}},
        {"unsynced room without category",
         {{"rooms", {{{"id", "r"}, {"categoryId", nullptr}, {"permissionsSynced", false}}}}}},
        {"synced room with category",
         {{"categories", {{{"id", kCategory}}}}, {"rooms", {{{"id", "r"}, {"categoryId", kCategory}, {"permissionsSynced", true}}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_message(loaded(c.changes)), "ok") << c.what;
}

TEST(Normalization, CompletesAFirstStartDocument) {
    const Json state = normalized_state(Json::object());
    Json expected = tw::first_start_document(twtest::community_config());
    // The state does not include these two lists, which the document keeps in members of their
    // own, so they have to go before comparing.
    expected.erase("events");
    expected.erase("audit");
    expected["roles"] = Json::array({kEveryone});
    expected["communityFeaturesVersion"] = 1;
    expected["scheduledEvents"] = Json::array();
    expected["soundboard"] = Json::array();
    EXPECT_EQ(state, expected);
}

TEST(Normalization, FillsPositionsColoursAndRevision) {
    // A missing or null position comes from the place in the list: the index for rooms and
    // categories, the index plus one for roles. A role at index 2 gets 3 and a null room at index
    // 2 gets 2. Positions and colours of another type are kept, but a revision that is no
    // non-negative integer is reset to 0. A features version that is present, even 0, leaves the
    // permissions alone.
    const struct {
        const char* what;
        Json changes;
        const char* pointer;
        Json value;
    } cases[] = {
        {"roles count from 1", {{"roles", {{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}, {"position", nullptr}}}}},
         "/roles", {{{"color", "#99aab5"}, {"id", "a"}, {"position", 1}},
                    {{"color", "#99aab5"}, {"id", "b"}, {"position", 2}},
                    {{"color", "#99aab5"}, {"id", "c"}, {"position", 3}},
                    kEveryone}},
        {"role position kept, colour filled", {{"roles", {{{"position", 7}}}}}, "/roles/0",
         {{"color", "#99aab5"}, {"position", 7}}},
        {"role colour of another type kept", {{"roles", {{{"color", 5}, {"position", "x"}}}}}, "/roles/0",
         {{"color", 5}, {"position", "x"}}},
        {"null role becomes an object", {{"roles", {nullptr}}}, "/roles/0", {{"color", "#99aab5"}, {"position", 1}}},
        {"rooms count from 0", {{"rooms", {{{"id", "a"}}, {{"id", "b"}, {"position", 9}}, nullptr}}}, "/rooms",
         {{{"id", "a"}, {"position", 0}}, {{"id", "b"}, {"position", 9}}, {{"position", 2}}}},
        {"categories count from 0", {{"categories", {{{"id", kCategory}}}}}, "/categories",
         {{{"id", kCategory}, {"position", 0}}}},
        {"bans null", {{"bans", nullptr}}, "/bans", Json::array()},
        {"bans absent", {{"bans", "<absent>"}}, "/bans", Json::array()},
        {"categories absent", {{"categories", "<absent>"}}, "/categories", Json::array()},
        {"revision negative", {{"channelLayoutRevision", -3}}, "/channelLayoutRevision", 0},
        {"revision fractional", {{"channelLayoutRevision", 1.5}}, "/channelLayoutRevision", 0},
        {"revision a text", {{"channelLayoutRevision", "4"}}, "/channelLayoutRevision", 0},
        {"revision absent", {{"channelLayoutRevision", "<absent>"}}, "/channelLayoutRevision", 0},
        {"revision kept", {{"channelLayoutRevision", 7}}, "/channelLayoutRevision", 7},
        {"everyone without connect",
         {{"roles", {{{"id", "00000000-0000-4000-8000-000000000000"}, {"permissions", {"viewChannel"}}}}}},
         "/roles/0/permissions", {"viewChannel"}},
        {"features already upgraded",
         {{"communityFeaturesVersion", 0},
          {"roles", {{{"id", "00000000-0000-4000-8000-000000000000"}, {"permissions", {"connect"}}}}}},
         "/roles/0/permissions", {"connect"}},
        {"soundboard already granted",
         {{"roles", {{{"id", "00000000-0000-4000-8000-000000000000"}, {"permissions", {"useSoundboard", "connect"}}}}}},
         "/roles/0/permissions", {"useSoundboard", "connect"}},
        {"features version set", {{"communityFeaturesVersion", nullptr}}, "/communityFeaturesVersion", 1},
        {"scheduled events null", {{"scheduledEvents", nullptr}}, "/scheduledEvents", Json::array()},
    };
    for (const auto& c : cases) {
        const Json state = normalized_state(c.changes);
        // A path that does not exist yields the fallback text, so the row fails with something
        // readable instead of an exception.
        EXPECT_EQ(state.value(Json::json_pointer(c.pointer), Json("<missing>")), c.value) << c.what;
    }
}

TEST(Normalization, RemovesTemporaryRoomsWithWhatBelongsToThem) {
    // The presence of "temporaryParentId" makes a room temporary, even when it is null as in
    // temp-1. "keep" lacks the key and stays, although temp-2 names it as parent.
    const Json changes = {
        {"channelLayoutRevision", "<absent>"},
        {"rooms",
         {{{"id", "keep"}, {"position", 0}},
          {{"id", "temp-1"}, {"temporaryParentId", nullptr}},
          {{"id", "temp-2"}, {"temporaryParentId", "keep"}, {"position", 3}}}},
        {"scheduledEvents", {{{"roomId", "temp-1"}}, {{"roomId", "keep"}}}},
        {"files", {{"f1", {{"room", "temp-2"}}}, {"f2", {{"room", "keep"}}}, {"f3", {{"size", 1}}}}},
    };
    const Json events = {twtest::make_event("a", "keep", 1), twtest::make_event("b", "temp-1", 1),
                         twtest::make_event("c", "keep", 2), twtest::make_event("d", "temp-2", 1)};
    CommunityDocument document = loaded(changes, events);
    ASSERT_TRUE(tw::normalize_document(document));
    EXPECT_EQ(document.state_json()["rooms"], (Json{{{"id", "keep"}, {"position", 0}}}));
    // The absent revision starts at 0 and rises once for the whole clean-up, not once for each of
    // the two rooms.
    EXPECT_EQ(document.state["channelLayoutRevision"], 1);
    EXPECT_EQ(document.state["scheduledEvents"], (Json{{{"roomId", "keep"}}}));
    const Json files = document.state_json()["files"];
    // Files are marked rather than removed. f2 belongs to the room that stays and f3 names no
    // room, so neither gets the mark.
    EXPECT_EQ(files["f1"]["orphaned"], true);
    EXPECT_FALSE(files["f2"].contains("orphaned"));
    EXPECT_FALSE(files["f3"].contains("orphaned"));
    // The kept events are a and c, in their old order; the size is asserted first because the next
    // lines index into the list.
    ASSERT_EQ(document.events.size(), 2u);
    EXPECT_EQ(document.events[0]["id"], "a");
    EXPECT_EQ(document.events[1]["id"], "c");
}

TEST(Normalization, CapsTheAuditLog) {
    CommunityDocument document = loaded(Json::object());
    // Entries 0 to 10,000 are one more than the log may hold. Entry 0 is dropped, so the oldest
    // goes first and the log then begins with 1.
    for (int i = 0; i < 10'001; ++i) document.audit.push_back(i);
    ASSERT_TRUE(tw::normalize_document(document));
    EXPECT_EQ(document.audit.size(), 10'000u);
    EXPECT_EQ(document.audit.front(), 1);
}

TEST(Normalization, ANormalisedDocumentIsLeftAsItIs) {
    CommunityDocument document = loaded({{"rooms", {{{"id", "r"}}}}, {"roles", {{{"id", "x"}}}}});
    ASSERT_TRUE(tw::normalize_document(document));
    // The first run fills in positions, a colour and the everyone role. Running again on a copy
    // must add nothing: a second everyone role or a raised revision would alter the document each
    // time it is loaded.
    CommunityDocument again = document;
    ASSERT_TRUE(tw::normalize_document(again));
    EXPECT_TRUE(again == document);
}

TEST(RoomRemoval, DeleteRoomsRaisesTheRevisionOncePerCall) {
    CommunityDocument document = loaded({{"channelLayoutRevision", 4}});
    // An empty set of rooms is no change and leaves the revision at 4, while an id that matches no
    // room still counts as a call and raises it to 5.
    ASSERT_TRUE(tw::delete_rooms(document, {}));
    EXPECT_EQ(document.state["channelLayoutRevision"], 4);
    ASSERT_TRUE(tw::delete_rooms(document, {"no-such-room"}));
    EXPECT_EQ(document.state["channelLayoutRevision"], 5);

    // This revision is the largest 64-bit value and one more would wrap to 0. The call is refused
    // as a whole: the room must still be there afterwards, which the comparison with `before`
    // checks.
    CommunityDocument at_limit = loaded({{"channelLayoutRevision", std::numeric_limits<std::uint64_t>::max()},
                                         {"rooms", {{{"id", "r"}}}}});
    const CommunityDocument before = at_limit;
    auto refused = tw::delete_rooms(at_limit, {"r"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Channel layout revision limit reached");
    EXPECT_TRUE(at_limit == before);
}

TEST(RoomRemoval, EventsOfOtherRoomsStayInOrderAndShareStorage) {
    CommunityDocument document =
        loaded({{"rooms", {{{"id", "a"}}, {{"id", "b"}}}}},
               {twtest::make_event("1", "a", 1), twtest::make_event("2", "b", 1), twtest::make_event("3", "a", 2)});
    const CommunityDocument original = document;
    tw::remove_rooms_and_dependents(document, {"c"});
    // No event belongs to "c", so the list must not be rewritten; the copied document goes on
    // sharing its events with `original`.
    EXPECT_TRUE(document.events.shares_storage(original.events));
    tw::remove_rooms_and_dependents(document, {"b"});
    ASSERT_EQ(document.events.size(), 2u);
    EXPECT_EQ(document.events[1]["id"], "3");
    // The removal gave `document` a list without event 2, and the holder of the earlier list still
    // sees all three events.
    EXPECT_EQ(original.events.size(), 3u);
}

}  // namespace
