/*
 * Checks the readers, orderings and access rules that work on community documents held as JSON.
 * Many tests push a table of values through one function and print the failing input, so a broken
 * row names itself. The access tests compare two routes to one answer: a MembershipIndex asked
 * through standing(), and a plain scan of the lists from the fixture. That index carries state
 * from document to document, so follow() needs the document it last saw together with the new one,
 * step by step. Results that can fail are flattened by message_of, which lets success and refusal
 * share one expected column.
 */
#include "community/domain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace tw {
namespace {

// Malformed text throws, so a slip in a fixture stops the test instead of passing as an empty
// value.
Json parse(std::string_view text) { return Json::parse(text); }

// The prefix keeps an accepted text apart from an error message: an accepted empty text gives "ok:
// ", while a refusal gives the bare message.
std::string message_of(const Result<std::string>& result) { return result ? "ok: " + *result : result.error().message; }

// The keys go in unsorted, so the expected text can only come from sorting. Bytes decide the
// order: "Z" is 0x5A and comes before "a" at 0x61, and é starts with 0xC3. Text stored or compared
// elsewhere in this form changes if the order does.
TEST(CommunityDocument, SerialisesKeysInAscendingByteOrder) {
    Json doc;
    doc["rooms"] = Json::array();
    doc["Zeta"] = 1;
    doc["ownerId"] = nullptr;
    doc["id"] = "x";
    doc["\xc3\xa9"] = 2;  // non-ASCII sorts after every ASCII key
    doc["activityReads"] = Json::object();
    EXPECT_EQ(doc.dump(), R"({"Zeta":1,"activityReads":{},"id":"x","ownerId":null,"rooms":[],"é":2})");
}

TEST(LenientReaders, ReadWrongTypesAsEmpty) {
    const Json room = parse(R"({"id": "r1", "name": 5, "overwrites": [{"type": "role"}, 7], "tags": "a",
                                "topic": "hi", "position": 3})");
    EXPECT_EQ(str_field(room, "topic"), "hi");
    EXPECT_EQ(str_field(room, "name"), "");  // a number is not its digits
    EXPECT_EQ(str_field(room, "missing"), "");
    EXPECT_EQ(str_field(Json(5), "topic"), "");
    // An array that holds the key as an element is still not an object with that key.
    EXPECT_EQ(str_field(Json::array({"topic"}), "topic"), "");

    // Only the list itself is checked, not its elements: the object and the 7 both count.
    EXPECT_EQ(array_field(room, "overwrites").size(), 2u);
    // A single text is not wrapped into a list of one; it reads the same as a missing key.
    EXPECT_TRUE(array_field(room, "tags").empty());
    EXPECT_TRUE(array_field(room, "missing").empty());
    EXPECT_TRUE(array_field(Json(nullptr), "overwrites").empty());

    // Null stands for both a missing key and a value that is no object, so a caller cannot tell
    // these from a stored null through field() alone.
    EXPECT_TRUE(field(room, "missing").is_null());
    EXPECT_TRUE(field(Json("text"), "id").is_null());
    EXPECT_EQ(field(room, "position"), 3);

    // The two id readers differ for ids that are not text: id_of gives the empty text for 9, while
    // id_value hands back the 9 as JSON and gives null where there is no id.
    EXPECT_EQ(id_of(room), "r1");
    EXPECT_EQ(id_of(parse(R"({"id": 9})")), "");
    EXPECT_EQ(id_value(parse(R"({"id": 9})")), 9);
    EXPECT_TRUE(id_value(parse(R"({"name": "x"})")).is_null());
    EXPECT_TRUE(id_value(Json::array()).is_null());

    const Json copied = overwrites_value(room);
    EXPECT_EQ(copied, room.at("overwrites"));
    EXPECT_NE(&copied, &room.at("overwrites"));
    // A lone overwrite object is not treated as a list of one; what is no list becomes an empty
    // list, also when the room itself is a number.
    EXPECT_EQ(overwrites_value(parse(R"({"overwrites": {"type": "role"}})")), Json::array());
    EXPECT_EQ(overwrites_value(Json(3)), Json::array());
}

TEST(LenientReaders, UnsignedIntegerAcceptsOnlyNonNegativeIntegers) {
    // The top of the 64-bit range must come through exactly; a detour through a floating-point
    // number would round it.
    EXPECT_EQ(unsigned_integer(parse("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(unsigned_integer(Json(7)), 7u);  // written in process as a signed integer
    EXPECT_EQ(unsigned_integer(parse("0")), 0u);
    // The type decides, not the value: 1.0 is parsed as a floating-point number and is refused
    // although it is whole, and neither a quoted 3 nor true is converted.
    for (const char* text : {"-1", "1.5", "1.0", "\"3\"", "null", "true", "[]", "{}"})
        EXPECT_EQ(unsigned_integer(parse(text)), std::nullopt) << text;
}

// The field passes two gates, and the message tells which one stopped it. Text of the wrong length
// and values of other types get the general refusal with the key's name; only text of 36 bytes
// reaches the parser and its detailed messages.
TEST(CheckingReaders, UuidField) {
    struct Case {
        Json value;
        std::string expected;
    };
    // Characters are counted from 1 and groups from 0. In the é row 34 bytes come first, so the
    // two-byte character is reported whole at 35. The row with braces has bad characters at 1 and
    // 36, and the first is reported. In the last row the group "8c7d9" is the fourth, hence group
    // 3.
    const std::vector<Case> cases{
        // Upper-case digits pass and come back unchanged.
        {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "ok: 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
        {"00000000-0000-4000-8000-000000000000", "ok: 00000000-0000-4000-8000-000000000000"},
        // Anything but 36 bytes of text is refused with the key's name.
        {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "Invalid roomId"},
        {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", "Invalid roomId"},
        {"", "Invalid roomId"},
        {5, "Invalid roomId"},
        {nullptr, "Invalid roomId"},
        {Json::array(), "Invalid roomId"},
        // 36 bytes that do not parse: the parser's own description.
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", "invalid character: found `g` at 36"},
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c\xc3\xa9", "invalid character: found `\xc3\xa9` at 35"},
        {"{a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4}", "invalid character: found `{` at 1"},
        {"0a1b2c3d-4e5f-4a6b-8c7d9e0f1a2b3c4d0", "invalid group count: expected 5, found 4"},
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f-1a2b3c4", "invalid group count: expected 5, found 6"},
        {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d0a1b", "invalid group count: expected 5, found 1"},
        {"0a1b2c3d0-4e5-4a6b-8c7d-9e0f1a2b3c4d", "invalid group length in group 0: expected 8, found 9"},
        {"0a1b2c3d-4e5f-4a6b-8c7d9-e0f1a2b3c4d", "invalid group length in group 3: expected 4, found 5"},
    };
    for (const auto& c : cases) {
        Json object{{"roomId", c.value}};
        EXPECT_EQ(message_of(uuid_field(object, "roomId")), c.expected) << c.value.dump();
    }
    // A missing key and a value that is no object end in the same refusal as a wrong type. A bare
    // UUID text is not taken for the field, and the message follows the key asked for, here "id".
    EXPECT_EQ(message_of(uuid_field(Json::object(), "roomId")), "Invalid roomId");
    EXPECT_EQ(message_of(uuid_field(Json("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "id")), "Invalid id");
}

// Trimming comes before counting, and both limits are inclusive. Forty letters with two spaces on
// each side are 44 characters as sent but 40 once trimmed, so they pass a maximum of 40; 41
// letters do not.
TEST(CheckingReaders, TextFieldTrimsUnicodeWhiteSpaceAndCountsCharacters) {
    struct Case {
        Json value;
        std::size_t min, max;
        std::string expected;
    };
    const std::string forty(40, 'a');
    // Tells characters from bytes: this text is 40 characters long but would fail a limit of 40
    // counted in bytes.
    std::string forty_two_byte;
    for (int i = 0; i < 40; ++i) forty_two_byte += "\xc3\xa9";  // é, 80 bytes
    const std::vector<Case> cases{
        {"  general  ", 1, 40, "ok: general"},
        {"   ", 1, 40, "Invalid name"},
        {"", 1, 40, "Invalid name"},
        {"", 0, 160, "ok: "},
        {"\t \n", 0, 160, "ok: "},
        {"  " + forty + "  ", 1, 40, "ok: " + forty},
        {forty + "a", 1, 40, "Invalid name"},
        {forty_two_byte, 1, 40, "ok: " + forty_two_byte},
        {forty_two_byte + "\xc3\xa9", 1, 40, "Invalid name"},
        // No-break space, ideographic space and em space are white space ...
        {"\xc2\xa0\xe3\x80\x80lounge\xe2\x80\x83", 1, 40, "ok: lounge"},
        // ... a zero-width space is not, and counts as a character.
        {"\xe2\x80\x8b", 1, 1, "ok: \xe2\x80\x8b"},
        {"x", 2, 40, "Invalid name"},
        {5, 0, 40, "Invalid name"},
        {nullptr, 0, 40, "Invalid name"},
    };
    for (const auto& c : cases) {
        Json object{{"name", c.value}};
        EXPECT_EQ(message_of(text_field(object, "name", c.min, c.max)), c.expected) << c.value.dump();
    }
    // A minimum of 0 allows an empty text, not an absent one: without an object to read from, the
    // field is refused, just as the number and the null in the table are.
    EXPECT_EQ(message_of(text_field(Json::array(), "topic", 0, 160)), "Invalid topic");
}

TEST(CheckingReaders, RoomsMut) {
    // The rooms are edited where the document holds them: a copy of their
    // own for the edited document, the other holder's value left alone.
    const CommunityDocument original = CommunityDocument::from_json(parse(R"({"rooms": [{"id": "a"}]})"));
    CommunityDocument doc = original;
    auto rooms = rooms_mut(doc);
    // Stops here on failure, because the next line reaches through the result.
    ASSERT_TRUE(rooms);
    rooms->push_back(Json{{"id", "b"}});
    // The edit made through `rooms` shows in `doc` without being written back, while `original`,
    // which `doc` was copied from, still has its one room.
    EXPECT_EQ(doc.whole_state().rooms().size(), 2u);
    EXPECT_EQ(original.whole_state().rooms().size(), 1u);
    // The rooms live outside `state` and appear only in whole_state(). Code that looks for them
    // among the keys of `state` finds nothing, and an edit must not put them there.
    EXPECT_FALSE(doc.state.contains("rooms"));

    // A document without a list of rooms is left as it was.
    const std::vector<Json> failing{
        nullptr,
        Json::object(),
        parse(R"({"rooms": {"id": "a"}})"),
        parse(R"({"rooms": 3})"),
        parse(R"({"rooms": null})"),
        parse("[1, 2]"),
        Json("rooms"),
    };
    for (const Json& whole : failing) {
        // from_json takes shapes that are not objects as well, such as null, a list or a text, so
        // the refusal has to come from rooms_mut.
        CommunityDocument c = CommunityDocument::from_json(whole);
        const CommunityDocument before = c;
        const auto result = rooms_mut(c);
        ASSERT_FALSE(result) << whole.dump();
        EXPECT_EQ(result.error().message, "Invalid state: rooms");
        // A refusal must leave no trace, for example no empty list created in place of the missing
        // or null one.
        EXPECT_EQ(c, before) << whole.dump();
    }
}

TEST(PositionOrder, PositionKeyAndMaximum) {
    const Json values = parse(R"([{"position": 3}, {"position": "9"}, {}])");
    // The text "9" and the missing position both count as 0, so 3 is the maximum and not 9.
    EXPECT_EQ(max_position(values.get_ref<const Json::array_t&>()), 3u);
    // No rooms gives no maximum rather than 0, which keeps an empty list apart from one whose
    // rooms all count as 0.
    EXPECT_EQ(max_position(std::span<const Json>()), std::nullopt);
    // A single room without a position gives 0, so the next room gets 1.
    const Json single = parse(R"([{"id": "a"}])");
    EXPECT_EQ(max_position(single.get_ref<const Json::array_t&>()), 0u);

    // What unsigned_integer refuses becomes 0 here, as does a missing key or a value that is no
    // object, so a damaged position still has a place in the order.
    for (const char* text : {R"({"position": -1})", R"({"position": 1.5})", R"({"position": 1.0})",
                             R"({"position": "2"})", R"({"position": null})", R"({})", "[]", "4"})
        EXPECT_EQ(position_key(parse(text)), 0u) << text;
    EXPECT_EQ(position_key(parse(R"({"position": 18446744073709551615})")), UINT64_MAX);
}

// Equal positions keep their list order in both directions, so descending is not ascending
// reversed. With a=2, b=5, c=2 ascending gives a, c, b; its reverse would be b, c, a, but
// descending must give b, a, c.
TEST(PositionOrder, StableInBothDirections) {
    struct Case {
        const char* values;
        PositionOrder order;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        // Absent, 0 and negative all count 0 and keep their order.
        {R"([{"id": "none"}, {"id": "zero", "position": 0}, {"id": "neg", "position": -1}])",
         PositionOrder::ascending, {"none", "zero", "neg"}},
        {R"([{"id": "a", "position": 2}, {"id": "b", "position": 5}, {"id": "c", "position": 2}])",
         PositionOrder::ascending, {"a", "c", "b"}},
        {R"([{"id": "a", "position": 2}, {"id": "b", "position": 5}, {"id": "c", "position": 2}])",
         PositionOrder::descending, {"b", "a", "c"}},
        // Fractional and text positions sort as 0.
        {R"([{"id": "one", "position": 1}, {"id": "frac", "position": 1.5}, {"id": "whole", "position": 1.0},
             {"id": "text", "position": "0"}])",
         PositionOrder::ascending, {"frac", "whole", "text", "one"}},
        {R"([{"id": "low", "position": 0}, {"id": "high", "position": 9}, 7, {"id": "mid", "position": 4}])",
         PositionOrder::descending, {"high", "mid", "low", ""}},
    };
    for (const auto& c : cases) {
        Json values = parse(c.values);
        std::vector<std::string> viewed;
        // The view is taken first, while the list still has its parsed order; after the in-place
        // sort below it would have nothing left to prove. In the last row the 7 has no position
        // and counts 0, so it stays behind "low", with an empty id.
        for (const Json* v : ordered_by_position(values.get_ref<const Json::array_t&>(), c.order))
            viewed.emplace_back(id_of(*v));
        EXPECT_EQ(viewed, c.ids) << c.values;

        // This one reorders the list itself, and must agree with the view element by element.
        sort_by_position(values.get_ref<Json::array_t&>(), c.order);
        std::vector<std::string> sorted;
        for (const Json& v : values) sorted.emplace_back(id_of(v));
        EXPECT_EQ(sorted, c.ids) << c.values;
    }
}

TEST(CommunityAccess, BansOwnerPasswordAndApprovals) {
    struct Case {
        const char* doc;
        const char* user;
        bool expected;
    };
    const std::vector<Case> cases{
        // No password: every account no ban names, member or not.
        {R"({"ownerId": "tw_owner", "members": []})", "tw_stranger", true},
        {R"({"access": {"passwordHash": ""}})", "tw_stranger", true},
        {R"({"access": {"passwordHash": 5}})", "tw_stranger", true},
        {R"({"access": "locked"})", "tw_stranger", true},
        // A ban refuses the account whether or not it is a member.
        {R"({"bans": [{"userId": "tw_gone"}]})", "tw_gone", false},
        {R"({"bans": [{"userId": "tw_gone"}]})", "tw_other", true},
        // A ban that names the owner shuts the owner out.
        {R"({"ownerId": "tw_owner", "bans": [{"userId": "tw_owner"}]})", "tw_owner", false},
        // A ban without "userId" refuses nobody with an id.
        {R"({"bans": [{"name": "x"}, 5, null]})", "tw_someone", true},
        // With a password: only the owner and approved accounts.
        {R"({"ownerId": "tw_owner", "access": {"passwordHash": "$argon2id$x"}})", "tw_owner", true},
        {R"({"access": {"passwordHash": "$argon2id$x", "approved": {"tw_a": true}}})", "tw_a", true},
        {R"({"access": {"passwordHash": "$argon2id$x", "approved": {"tw_a": false}}})", "tw_a", false},
        {R"({"access": {"passwordHash": "$argon2id$x", "approved": {"tw_a": "true"}}})", "tw_a", false},
        {R"({"access": {"passwordHash": "$argon2id$x", "approved": {"tw_a": 1}}})", "tw_a", false},
        {R"({"access": {"passwordHash": "$argon2id$x", "approved": {"tw_b": true}}})", "tw_a", false},
        {R"({"access": {"passwordHash": "$argon2id$x", "approved": ["tw_a"]}})", "tw_a", false},
        {R"({"access": {"passwordHash": "$argon2id$x"}})", "tw_a", false},
        // A community nobody has claimed has no owner.
        {R"({"ownerId": null, "access": {"passwordHash": "$argon2id$x"}})", "tw_a", false},
        // The empty id is nobody: not the owner of an unclaimed community,
        // not an account on a server without password.
        {R"({"ownerId": null})", "", false},
        {R"({"ownerId": ""})", "", false},
        {R"({"access": {"passwordHash": "$argon2id$x", "approved": {"": true}}})", "", false},
    };
    for (const auto& c : cases) {
        const Json doc = parse(c.doc);
        // The scan is held to the table as well, because the MembershipIndex test below takes its
        // expected access from it.
        EXPECT_EQ(tw::fixture::access_by_scan(doc, c.user), c.expected) << c.doc << " user " << c.user << " (scan)";
        EXPECT_EQ(tw::fixture::has_access(doc, c.user), c.expected) << c.doc << " user " << c.user;
        // An index that followed the document from an empty one answers the
        // same as one built on it.
        const Json empty = Json::object();
        tw::MembershipIndex followed{tw::StateRef(empty)};
        followed.follow(tw::StateRef(empty), tw::StateRef(doc));
        EXPECT_EQ(tw::standing(tw::StateRef(doc), followed, c.user).access, c.expected)
            << c.doc << " user " << c.user << " (followed)";
    }
    // A null document has no bans and no password, so it admits any id except the empty one.
    EXPECT_FALSE(tw::fixture::has_access(Json(nullptr), ""));
    EXPECT_TRUE(tw::fixture::has_access(Json(nullptr), "tw_a"));
}

// The index follows a document through every kind of change to its lists
// and answers, after each, exactly as the lists read one by one do.
TEST(MembershipIndex, FollowsEveryChangeAsTheListsRead) {
    // Some ids here are meant to miss: "5" must not match a record whose id is the number 5, the
    // empty text is nobody, and "tw_owner" has access at first without ever having a member
    // record.
    const std::vector<std::string_view> users{"tw_a", "tw_b", "tw_c", "tw_d", "tw_owner", "", "5"};
    const auto member = [](Json id) { return Json{{"id", std::move(id)}, {"roleIds", Json::array()}}; };
    const auto ban = [](Json id) { return Json{{"userId", std::move(id)}}; };
    // Each step is applied to the document before it.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> steps{
        {"join", [&](Json& d) { d["members"].push_back(member("tw_b")); }},
        {"join again", [&](Json& d) { d["members"].push_back(member("tw_c")); }},
        {"a second record of one id", [&](Json& d) { d["members"].push_back(member("tw_b")); }},
        {"leave from the front", [&](Json& d) { d["members"].erase(0); }},
        {"first of two records leaves", [&](Json& d) { d["members"].erase(0); }},
        {"reordered", [&](Json& d) { std::swap(d["members"][0], d["members"][1]); }},
        {"id of another type", [&](Json& d) { d["members"][0]["id"] = 5; }},
        {"id becomes the empty text", [&](Json& d) { d["members"][0]["id"] = ""; }},
        {"record that is no object", [&](Json& d) { d["members"].push_back("tw_d"); }},
        {"record changed, id kept", [&](Json& d) { d["members"][1]["roleIds"].push_back("role"); }},
        {"ban", [&](Json& d) { d["bans"].push_back(ban("tw_c")); }},
        {"ban the owner", [&](Json& d) { d["bans"].push_back(ban("tw_owner")); }},
        {"ban without an id", [&](Json& d) { d["bans"].push_back(Json{{"reason", "x"}}); }},
        {"unban", [&](Json& d) { d["bans"].erase(0); }},
        {"ban id changed in place", [&](Json& d) { d["bans"][0]["userId"] = "tw_a"; }},
        {"password set", [&](Json& d) { d["access"] = {{"passwordHash", "$argon2id$x"}, {"approved", Json::object()}}; }},
        {"approval", [&](Json& d) { d["access"]["approved"]["tw_c"] = true; }},
        {"approval of a member", [&](Json& d) { d["access"]["approved"]["tw_b"] = true; }},
        {"approval withdrawn", [&](Json& d) { d["access"]["approved"]["tw_b"] = false; }},
        {"ownership moved", [&](Json& d) { d["ownerId"] = "tw_b"; }},
        {"password cleared", [&](Json& d) { d["access"]["passwordHash"] = ""; }},
        {"members no list", [&](Json& d) { d["members"] = Json::object(); }},
        {"members again", [&](Json& d) { d["members"] = Json::array({member("tw_d"), member("tw_a")}); }},
        {"bans no list", [&](Json& d) { d["bans"] = "tw_a"; }},
        {"device", [&](Json& d) { d["devices"] = Json::array({{{"id", "dev-1"}, {"accountId", "tw_a"}}}); }},
        {"another device", [&](Json& d) { d["devices"].push_back({{"id", "dev-2"}, {"accountId", "tw_d"}}); }},
        {"a device again", [&](Json& d) { d["devices"].push_back({{"id", "dev-1"}, {"accountId", "tw_d"}}); }},
        {"first device gone", [&](Json& d) { d["devices"].erase(0); }},
        {"device id of another type", [&](Json& d) { d["devices"][0]["id"] = 7; }},
        {"everything gone", [&](Json& d) { d = Json(nullptr); }},
        {"joined after", [&](Json& d) { d = Json{{"members", Json::array({member("tw_a")})}, {"bans", Json::array()}}; }},
    };
    Json document = {{"ownerId", "tw_owner"}, {"members", Json::array({member("tw_a")})}, {"bans", Json::array()}};
    // Built once and from then on changed only by follow(), so a mistake in one step can carry
    // over and show up in later ones.
    MembershipIndex index{tw::StateRef(document)};
    for (const auto& [name, change] : steps) {
        // The change is made on a copy because follow() needs the old and the new document side by
        // side; the old one is replaced only afterwards.
        Json next = document;
        change(next);
        index.follow(tw::StateRef(document), tw::StateRef(next));
        document = std::move(next);
        for (std::string_view user : users) {
            const Standing answer = standing(tw::StateRef(document), index, user);
            EXPECT_EQ(answer.access, fixture::access_by_scan(document, user)) << name << ": " << user;
            // Records are compared by address, so the answer must be the very element in
            // `document`. Of two records with the id "tw_b", only the first one passes.
            EXPECT_EQ(answer.record, fixture::member_by_scan(document, user)) << name << ": " << user;
            // Access alone is not enough: after the first step "tw_owner" may enter but has no
            // member record, and so is not active.
            EXPECT_EQ(answer.active(), answer.access && answer.record != nullptr);
        }
        const auto devices = array_field(document, "devices");
        for (std::string_view device : {"dev-1", "dev-2", "dev-3", ""}) {
            // Works out the expected position by a plain scan: the first match wins and the empty
            // id matches nothing. After "a device again" the ids are dev-1, dev-2, dev-1, so dev-1
            // is at 0; once the first is erased, dev-2 moves to 0 and dev-1 is found at 1.
            std::optional<std::size_t> first;
            for (std::size_t i = 0; i < devices.size() && !first && !device.empty(); ++i)
                if (is_text(field(devices[i], "id"), device)) first = i;
            EXPECT_EQ(index.device_position(device), first) << name << ": " << device;
        }
    }
}

TEST(CommunityAccess, OwnerNeedsANonEmptyMatchingId) {
    EXPECT_TRUE(is_owner(parse(R"({"ownerId": "tw_owner"})"), "tw_owner"));
    // The whole id must match; a shared beginning is not enough.
    EXPECT_FALSE(is_owner(parse(R"({"ownerId": "tw_owner"})"), "tw_owner2"));
    EXPECT_FALSE(is_owner(parse(R"({"ownerId": null})"), ""));
    // Both sides are the empty text and would compare equal, so the empty id has to be ruled out
    // separately.
    EXPECT_FALSE(is_owner(parse(R"({"ownerId": ""})"), ""));
    EXPECT_FALSE(is_owner(parse(R"({})"), ""));
    EXPECT_FALSE(is_owner(parse(R"({"ownerId": 5})"), "5"));
}

}  // namespace
}  // namespace tw
