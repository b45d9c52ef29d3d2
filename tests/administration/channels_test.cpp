// Rooms, temporary rooms and the channel layout, through the command applier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "administration/channel_layout.hpp"
#include "administration/channels.hpp"
#include "administration/command_applier.hpp"
#include "community/call_quality.hpp"
#include "community/domain.hpp"
#include "support/commands.hpp"

namespace {

using tw::CommunityDocument;
using tw::Json;

// The three actors differ in rights: the owner passes every check the tests expect to pass, the
// editor gets its rights through the editor role, and the member has no role at all. Refusals and
// successes rely on that difference, so giving the member a role would change what the tables
// prove.
const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kEditor = "tw_" + std::string(64, 'b');
const std::string kMember = "tw_" + std::string(64, 'c');
// These ids are lower case with hyphens and no braces, the form in which createTemporaryRoom
// stores a new id. Tests that pass capitals, braces or no hyphens write their ids out by hand.
const std::string kCatA = "0a000000-0000-4000-8000-000000000001";
const std::string kCatB = "0b000000-0000-4000-8000-000000000002";
const std::string kSynced = "0c000000-0000-4000-8000-000000000001";
const std::string kOwnList = "0c000000-0000-4000-8000-000000000002";
const std::string kCall = "0c000000-0000-4000-8000-000000000003";
const std::string kLoose = "0c000000-0000-4000-8000-000000000004";
const std::string kTemporary = "0c000000-0000-4000-8000-000000000005";
// A fixed clock, handed to every command by run(), so that a stored time can be compared exactly:
// temporaryCreatedAt must come out as these same 1,800,000,000,000 milliseconds.
const tw::SystemTime kNow{std::chrono::milliseconds(1'800'000'000'000)};

// The allow list holds just the one permission given and the deny list is empty, so two overwrites
// for the same member can be told apart by that permission alone.
Json overwrite(const std::string& member, const char* allow) {
    return Json{{"type", "member"}, {"targetId", member}, {"allow", {allow}}, {"deny", Json::array()}};
}

// Category A (position 0) holds a synced room at 5 and a room with its own
// overwrites at 2; category B sits at 3; outside every category a call room
// and a chat room share position 7, and a temporary room hangs off the call
// room. The editor manages rooms but not permissions.
CommunityDocument community() {
    // Built anew on each call, so a test may change its copy freely and call community() again for
    // the untouched document to compare with.
    CommunityDocument d;
    // Array order matters here, because expectations address rooms by index: 0 synced, 1 own, 2
    // call, 3 loose, 4 temporary. The synced room stores an empty overwrite list on purpose, so
    // when category A's list turns up on it after a move, it can only have been copied from the
    // category. The call room has a null categoryId while loose and temporary have none, which
    // makes both spellings of "no category" take part. Settings such as nsfw, shareHistory,
    // userLimit and callQuality are left out, so the first update of each is checked against its
    // default.
    d.state = Json{
        {"ownerId", kOwner},
        {"channelLayoutRevision", 41},
        {"roles", Json::array({Json{{"id", "editor"}, {"name", "Editor"}, {"position", 1},
                                    {"permissions", {"manageRooms", "viewChannel", "connect"}}}})},
        {"members", Json::array({Json{{"id", kOwner}}, Json{{"id", kEditor}, {"roleIds", {"editor"}}},
                                 Json{{"id", kMember}}})},
        {"categories",
         Json::array({Json{{"id", kCatA}, {"name", "A"}, {"position", 0},
                           {"overwrites", Json::array({overwrite(kMember, "pinMessages")})}},
                      Json{{"id", kCatB}, {"name", "B"}, {"position", 3}, {"overwrites", Json::array()}}})},
        {"rooms", Json::array({
                      Json{{"id", kSynced}, {"name", "synced"}, {"type", "chat"}, {"topic", ""}, {"position", 5},
                           {"categoryId", kCatA}, {"permissionsSynced", true}, {"overwrites", Json::array()}},
                      Json{{"id", kOwnList}, {"name", "own"}, {"type", "chat"}, {"topic", "t"}, {"position", 2},
                           {"categoryId", kCatA}, {"permissionsSynced", false},
                           {"overwrites", Json::array({overwrite(kMember, "sendMessages")})}},
                      Json{{"id", kCall}, {"name", "call"}, {"type", "call"}, {"topic", ""}, {"position", 7},
                           {"categoryId", nullptr}, {"permissionsSynced", false}, {"overwrites", Json::array()},
                           {"allowTemporaryRooms", true}},
                      Json{{"id", kLoose}, {"name", "loose"}, {"type", "chat"}, {"topic", ""}, {"position", 7},
                           {"overwrites", Json::array()}},
                      Json{{"id", kTemporary}, {"name", "tmp"}, {"type", "call"}, {"topic", ""}, {"position", 8},
                           {"temporaryParentId", kCall}, {"creatorId", kEditor}, {"overwrites", Json::array()}},
                  })},
        {"events", Json::array()},
    };
    return d;
}

// Folds the outcome into one string, so tables can hold either "ok" or the exact refusal text. The
// document is taken by reference because callers inspect it afterwards, after a refusal as well as
// after a success.
std::string run(CommunityDocument& d, const std::string& actor, const Json& command) {
    auto result = twtest::apply_command(d, actor, command, kNow);
    return result ? "ok" : result.error().message;
}

// Completes a command that changes the channel layout. The default revision equals the fixture's
// channelLayoutRevision, so a test passes its own only to be stale, as with 40 against 41.
// Changing the fixture's number means changing this default too.
Json layout(const char* type, Json fields, std::uint64_t revision = 41) {
    fields["type"] = type;
    fields["expectedRevision"] = revision;
    return fields;
}

// Builds an updateRoom command that is up to date and changes nothing by itself, so that a case
// lists just the fields it is about. The room id must be one from community(), since the search
// result is used directly.
Json update(const std::string& room_id, Json fields) {
    // Kept in a named local because the search below needs both iterators to come from one array
    // that outlives it; two calls to community() would give iterators into different documents.
    const Json rooms = community().state["rooms"];
    const Json room = *std::find_if(rooms.begin(), rooms.end(), [&](const Json& r) { return r["id"] == room_id; });
    // Expected and new values both come from the fixture, so the name and topic checks pass and a
    // refusal has to come from the fields added below.
    Json command{{"type", "updateRoom"}, {"roomId", room_id}, {"expectedName", room["name"]},
                 {"expectedTopic", room["topic"]}, {"name", room["name"]}, {"topic", room["topic"]}};
    // Applied last so that a case can override any default, as the rename does with name. An empty
    // argument arrives as null, which iterates zero times and leaves the command as it is.
    for (auto& [k, v] : fields.items()) command[k] = v;
    return command;
}

// Each case starts from a fresh fixture and must both give the exact message and leave the whole
// document equal to an untouched one, so a command that writes first and checks later fails here
// even when its message is right.
TEST(ChannelCommands, RefusalsLeaveTheDocumentAsItWas) {
    // Used as both the new and the expected quality, so the chat room case is refused for the kind
    // of room and not for a stale value.
    const Json quality = tw::default_call_quality();
    struct Case {
        const char* name;
        std::string actor;
        Json command;
        std::string message;
    };
    // Several cases also pin the order of checks. Slow mode on the temporary room sends no
    // expected value, yet the answer names the parent channel, so that check comes before the
    // stale one. The temporary room under a chat room reuses category B's id, yet the parent's
    // type is reported first. Boundary values sit one past the accepted ones: 65 places against
    // 64, and 21,601 seconds against 21,600, which is six hours. A category id in braces is not
    // found, although a new temporary room's id may be written that way.
    const std::vector<Case> cases = {
        {"layout without revision", kOwner, Json{{"type", "createCategory"}, {"name", "x"}},
         "Channels changed. Try again with the latest layout."},
        {"revision as text", kOwner, Json{{"type", "createCategory"}, {"name", "x"}, {"expectedRevision", "41"}},
         "Channels changed. Try again with the latest layout."},
        {"stale revision", kOwner, layout("createCategory", {{"name", "x"}}, 40),
         "Channels changed. Try again with the latest layout."},
        {"drop in front of itself", kOwner,
         layout("moveRoom", {{"roomId", kLoose}, {"syncPermissions", false}, {"beforeRoomId", kLoose}}),
         "Drop target changed. Try again."},
        {"drop in front of another category's room", kOwner,
         layout("moveRoom", {{"roomId", kLoose}, {"syncPermissions", false}, {"beforeRoomId", kSynced}}),
         "Drop target changed. Try again."},
        {"category drop in front of itself", kOwner,
         layout("moveCategory", {{"categoryId", kCatA}, {"beforeCategoryId", kCatA}}),
         "Drop target changed. Try again."},
        {"unknown layout id form", kOwner, layout("updateCategory", {{"categoryId", "{" + kCatA + "}"}, {"name", "x"}}),
         "Category no longer exists"},
        {"category name of spaces", kOwner, layout("createCategory", {{"name", "   "}}),
         "Use 1–40 characters for the category name"},
        {"category name of 41", kOwner, layout("createCategory", {{"name", std::string(41, 'n')}}),
         "Use 1–40 characters for the category name"},
        {"sync without a category", kOwner, layout("moveRoom", {{"roomId", kLoose}, {"syncPermissions", true}}),
         "Choose a category to sync permissions"},
        {"sync not a boolean", kOwner, layout("moveRoom", {{"roomId", kLoose}, {"syncPermissions", "yes"}}),
         "Choose whether to sync permissions"},
        {"unsync in place without manageRoles", kEditor,
         layout("moveRoom", {{"roomId", kSynced}, {"categoryId", kCatA}, {"syncPermissions", false}}),
         "Manage permissions required to change synchronization"},
        {"sync elsewhere without manageRoles", kEditor,
         layout("moveRoom", {{"roomId", kLoose}, {"categoryId", kCatB}, {"syncPermissions", true}}),
         "Manage permissions required to change synchronization"},
        {"room by a plain member", kMember, Json{{"type", "createRoom"}, {"roomType", "chat"}, {"name", "x"}},
         "Room management permission required"},
        {"room type", kOwner, Json{{"type", "createRoom"}, {"roomType", "voice"}, {"name", "x"}}, "Invalid room type"},
        {"room in a category that went", kOwner,
         Json{{"type", "createRoom"}, {"roomType", "chat"}, {"name", "x"}, {"categoryId", kTemporary}},
         "Category no longer exists"},
        {"room name of spaces", kOwner, Json{{"type", "createRoom"}, {"roomType", "chat"}, {"name", "  "}},
         "Invalid name"},
        {"stale name on delete", kOwner, Json{{"type", "deleteRoom"}, {"roomId", kLoose}, {"expectedName", "old"}},
         "Channel details changed. Reload before saving."},
        {"no expected name on delete", kOwner, Json{{"type", "deleteRoom"}, {"roomId", kLoose}},
         "Channel details changed. Reload before saving."},
        {"no expected topic", kOwner, [] { Json c = update(kLoose, {}); c.erase("expectedTopic"); return c; }(),
         "Channel details changed. Reload before saving."},
        {"history without expected", kOwner, update(kLoose, {{"shareHistory", false}}),
         "Channel history setting changed. Reload before saving."},
        {"history as text", kOwner, update(kLoose, {{"shareHistory", "no"}, {"expectedShareHistory", true}}),
         "Invalid history setting"},
        {"stale nsfw", kOwner, update(kLoose, {{"nsfw", true}, {"expectedNsfw", true}}),
         "Channel NSFW setting changed. Reload before saving."},
        {"quality on a chat room", kOwner, update(kLoose, {{"callQuality", quality}, {"expectedCallQuality", quality}}),
         "Quality settings apply only to call channels"},
        {"quality without expected", kOwner, update(kCall, {{"callQuality", quality}}),
         "Invalid call quality: audioBitrate"},
        {"stale quality", kOwner,
         update(kCall, {{"callQuality", quality},
                        {"expectedCallQuality", [&] { Json q = quality; q["audioBitrate"] = 96; return q; }()}}),
         "Call quality changed. Reload the latest details before saving."},
        {"65 places", kOwner, update(kCall, {{"userLimit", 65}, {"expectedUserLimit", 0}}), "Invalid userLimit"},
        {"limit without expected", kOwner, update(kCall, {{"userLimit", 0}}),
         "Channel limits changed. Reload before saving."},
        {"places on a chat room", kOwner, update(kLoose, {{"userLimit", 0}, {"expectedUserLimit", 0}}),
         "User limits require a voice channel"},
        {"stale slow mode", kOwner, update(kLoose, {{"slowModeSeconds", 10}, {"expectedSlowModeSeconds", 5}}),
         "Channel limits changed. Reload before saving."},
        {"slow mode beyond six hours", kOwner,
         update(kLoose, {{"slowModeSeconds", 21'601}, {"expectedSlowModeSeconds", 0}}), "Invalid slowModeSeconds"},
        {"limit on a temporary room", kOwner, update(kTemporary, {{"slowModeSeconds", 0}}),
         "Change limits on the parent channel"},
        {"stale policy", kOwner,
         Json{{"type", "setTemporaryRoomPolicy"}, {"roomId", kCall}, {"enabled", false}, {"expectedEnabled", false}},
         "Channel settings changed. Reload before saving."},
        {"policy as text", kOwner,
         Json{{"type", "setTemporaryRoomPolicy"}, {"roomId", kCall}, {"enabled", "off"}, {"expectedEnabled", true}},
         "Invalid room policy"},
        {"temporary room under a chat room", kMember,
         Json{{"type", "createTemporaryRoom"}, {"roomId", kLoose}, {"newRoomId", kCatB}, {"name", "x"}},
         "Choose a permanent voice channel"},
        {"second temporary room", kEditor,
         Json{{"type", "createTemporaryRoom"}, {"roomId", kCall}, {"newRoomId", "0d000000000040008000000000000001"},
              {"name", "x"}},
         "You already have a temporary room"},
        {"temporary id of a category in capitals", kMember,
         Json{{"type", "createTemporaryRoom"}, {"roomId", kCall}, {"newRoomId", "0B000000-0000-4000-8000-000000000002"},
              {"name", "x"}},
         "Channel already exists"},
        {"temporary id of three letters", kMember,
         Json{{"type", "createTemporaryRoom"}, {"roomId", kCall}, {"newRoomId", "abc"}, {"name", "x"}},
         "invalid length: found 3"},
        {"temporary name as a number", kMember,
         Json{{"type", "createTemporaryRoom"}, {"roomId", kCall}, {"newRoomId", "0d000000000040008000000000000001"},
              {"name", 5}},
         "Use a room name of 1–40 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new document for each case keeps a command that wrongly succeeds from spoiling the
        // cases after it.
        CommunityDocument d = community();
        EXPECT_EQ(run(d, c.actor, c.command), c.message);
        // Compares the full serialised document and not just the state, so a stray change outside
        // the rooms and categories shows up as well.
        EXPECT_EQ(d.to_json(), community().to_json());
    }
}

// Also serves as the seed for the wrong-type test, which damages each command field by field. A
// case added here is therefore tried with bad types too.
struct SuccessCase {
    const char* name;
    std::string actor;
    Json command;
    // Pairs of a JSON pointer into the state and the value it must hold afterwards. Paths not
    // listed are not checked, so a neighbour that must stay put has to be named, as category A's
    // untouched room at position 2 is.
    std::vector<std::pair<std::string, Json>> expected;
};

// Each successful command, and what it leaves at the paths it changes.
std::vector<SuccessCase> success_cases() {
    // The two lists differ by one permission, which shows whether a room ended up with the
    // category's overwrites or kept its own.
    const Json a_list = Json::array({overwrite(kMember, "pinMessages")});
    const Json own_list = Json::array({overwrite(kMember, "sendMessages")});
    // New entries take the highest position plus one, not the count: categories at 0 and 3 give 4,
    // and rooms up to 8 give 9. A move renumbers the destination group from 0 and leaves the array
    // order alone. Moving loose into A sorts own (2) and synced (5), adds loose, and gives 0, 1,
    // 2, while call stays at 7. Moving call before temporary gives loose 0, call 1, temporary 2.
    // Deleting A does not renumber: its rooms follow the highest position 8 in their old order,
    // own at 9 and synced at 10.
    return {
        {"categories count from 0 and keep gaps", kOwner, layout("createCategory", {{"name", "  Ünïcødé  "}}),
         {{"/categories/2/position", 4}, {"/categories/2/name", "Ünïcødé"}, {"/categories/2/overwrites", Json::array()},
          {"/channelLayoutRevision", 42}}},
        {"a room goes after the last one", kOwner,
         Json{{"type", "createRoom"}, {"roomType", "chat"}, {"name", " new "}},
         {{"/rooms/5/position", 9}, {"/rooms/5/name", "new"}, {"/rooms/5/topic", ""}, {"/rooms/5/categoryId", nullptr},
          {"/rooms/5/permissionsSynced", false}, {"/rooms/5/overwrites", Json::array()},
          {"/rooms/5/creatorId", kOwner}, {"/channelLayoutRevision", 42}}},
        {"a room in a category follows it", kOwner,
         Json{{"type", "createRoom"}, {"roomType", "call"}, {"name", "x"}, {"categoryId", kCatA}},
         {{"/rooms/5/categoryId", kCatA}, {"/rooms/5/permissionsSynced", true}, {"/rooms/5/overwrites", a_list}}},
        {"moving in renumbers the destination only", kEditor,
         layout("moveRoom", {{"roomId", kLoose}, {"categoryId", kCatA}, {"syncPermissions", false}}),
         {{"/rooms/1/position", 0}, {"/rooms/0/position", 1}, {"/rooms/3/position", 2}, {"/rooms/3/categoryId", kCatA},
          {"/rooms/2/position", 7}, {"/rooms/4/position", 8}}},
        {"equal positions keep array order", kOwner,
         layout("moveRoom", {{"roomId", kSynced}, {"categoryId", nullptr}, {"syncPermissions", false}}),
         {{"/rooms/2/position", 0}, {"/rooms/3/position", 1}, {"/rooms/4/position", 2}, {"/rooms/0/position", 3},
          {"/rooms/0/categoryId", nullptr}, {"/rooms/0/permissionsSynced", false}, {"/rooms/0/overwrites", a_list},
          {"/rooms/1/position", 2}}},
        {"a missing category is the null group", kOwner,
         layout("moveRoom", {{"roomId", kCall}, {"syncPermissions", false}, {"beforeRoomId", kTemporary}}),
         {{"/rooms/3/position", 0}, {"/rooms/2/position", 1}, {"/rooms/4/position", 2}}},
        {"unsynced to another category keeps the old list", kEditor,
         layout("moveRoom", {{"roomId", kSynced}, {"categoryId", kCatB}, {"syncPermissions", false}}),
         {{"/rooms/0/categoryId", kCatB}, {"/rooms/0/permissionsSynced", false}, {"/rooms/0/overwrites", a_list},
          {"/rooms/0/position", 0}}},
        {"synced in place needs no manageRoles", kEditor,
         layout("moveRoom", {{"roomId", kSynced}, {"categoryId", kCatA}, {"syncPermissions", true},
                             {"beforeRoomId", kOwnList}}),
         {{"/rooms/0/position", 0}, {"/rooms/1/position", 1}, {"/rooms/0/permissionsSynced", true}}},
        {"syncing takes the destination's list", kOwner,
         layout("moveRoom", {{"roomId", kOwnList}, {"categoryId", kCatA}, {"syncPermissions", true}}),
         {{"/rooms/1/permissionsSynced", true}, {"/rooms/1/overwrites", a_list}, {"/rooms/1/position", 1}}},
        {"a category to the front", kEditor, layout("moveCategory", {{"categoryId", kCatB}, {"beforeCategoryId", kCatA}}),
         {{"/categories/1/position", 0}, {"/categories/0/position", 1}}},
        {"a category to the end", kEditor, layout("moveCategory", {{"categoryId", kCatA}, {"beforeCategoryId", nullptr}}),
         {{"/categories/1/position", 0}, {"/categories/0/position", 1}}},
        {"deleting a category puts its rooms last in order", kEditor, layout("deleteCategory", {{"categoryId", kCatA}}),
         {{"/rooms/1/position", 9}, {"/rooms/0/position", 10}, {"/rooms/0/overwrites", a_list},
          {"/rooms/1/overwrites", own_list}, {"/rooms/0/categoryId", nullptr}, {"/rooms/0/permissionsSynced", false},
          {"/categories/0/id", kCatB}, {"/categories/0/position", 3}}},
        {"category permissions reach synced rooms only", kOwner,
         layout("setCategoryPermissions", {{"categoryId", kCatA}, {"overwrites", Json::array()}}),
         {{"/categories/0/overwrites", Json::array()}, {"/rooms/0/overwrites", Json::array()},
          {"/rooms/1/overwrites", own_list}}},
        {"renaming a room leaves the revision", kOwner, update(kLoose, {{"name", "renamed"}}),
         {{"/rooms/3/name", "renamed"}, {"/channelLayoutRevision", 41}}},
        {"history and nsfw from their defaults", kOwner,
         update(kLoose, {{"shareHistory", false}, {"expectedShareHistory", true}, {"nsfw", true},
                         {"expectedNsfw", false}}),
         {{"/rooms/3/shareHistory", false}, {"/rooms/3/nsfw", true}}},
        {"limits at their maximum", kOwner,
         update(kCall, {{"userLimit", 64}, {"expectedUserLimit", 0}, {"slowModeSeconds", 21'600},
                        {"expectedSlowModeSeconds", 0}}),
         {{"/rooms/2/userLimit", 64}, {"/rooms/2/slowModeSeconds", 21'600}}},
        {"music quality stored normalised", kOwner,
         update(kCall, {{"callQuality", [] { Json q = tw::default_call_quality(); q["audioMode"] = "music";
                                             // A key the settings do not know must not make the
                                             // command fail.
                                             q["x"] = 1; return q; }()},
                        {"expectedCallQuality", tw::default_call_quality()}}),
         {{"/rooms/2/callQuality/audioMode", "music"}, {"/rooms/2/callQuality/audioBitrate", 64}}},
        {"policy off", kOwner,
         Json{{"type", "setTemporaryRoomPolicy"}, {"roomId", kCall}, {"enabled", false}, {"expectedEnabled", true}},
         {{"/rooms/2/allowTemporaryRooms", false}, {"/rooms/4/temporaryParentId", kCall},
          {"/channelLayoutRevision", 41}}},
        {"temporary room id in braces stored canonical", kMember,
         Json{{"type", "createTemporaryRoom"}, {"roomId", kCall}, {"newRoomId", "{0D00000A-0000-4000-8000-00000000000F}"},
              {"name", " mine "}},
         {{"/rooms/5/id", "0d00000a-0000-4000-8000-00000000000f"}, {"/rooms/5/name", "mine"},
          {"/rooms/5/topic", "Temporary room · removed when empty"}, {"/rooms/5/position", 9},
          {"/rooms/5/temporaryCreatedAt", 1'800'000'000'000}, {"/rooms/5/shareHistory", true},
          {"/rooms/5/nsfw", false}, {"/rooms/5/callQuality", tw::default_call_quality()},
          {"/channelLayoutRevision", 42}}},
    };
}

// Runs the table above, each case on its own document, and also ties every success to an audit
// entry.
TEST(ChannelCommands, PositionsSyncAndSettings) {
    for (const auto& c : success_cases()) {
        SCOPED_TRACE(c.name);
        CommunityDocument d = community();
        // An assertion that ends the test, because the paths and the audit entry below mean
        // something only once the command has been applied.
        ASSERT_EQ(run(d, c.actor, c.command), "ok");
        for (const auto& [pointer, value] : c.expected)
            EXPECT_EQ(d.state.at(Json::json_pointer(pointer)), value) << pointer;
        // The newest audit entry must carry the command's own type as its action, so a command
        // that succeeds without being recorded fails here.
        EXPECT_EQ(d.audit.back()["action"], c.command["type"]);
    }
}

// Every field of every successful command, and of a damaged document's
// collections, given each wrong type: an answer every time, never a throw.
TEST(ChannelCommands, WrongTypesAreAnsweredNeverThrown) {
    // One value for each JSON type, with numbers both as a negative integer and as a fraction. The
    // array holds mixed elements, so code that accepts an array must still check what is inside.
    const std::vector<Json> values = {nullptr, true, -1, 1.5, "x", Json::array({1, nullptr}), Json::object()};
    for (const auto& c : success_cases()) {
        // The keys include type and expectedRevision, so the dispatch and the revision check are
        // tried as well as the command's own fields.
        for (const auto& [key, ignored] : c.command.items()) {
            for (const auto& value : values) {
                Json command = c.command;
                command[key] = value;
                CommunityDocument d = community();
                // The result is ignored because some replacements are valid, such as null for a
                // categoryId. Just an exception counts as a failure, and the dump shows which
                // command caused it.
                EXPECT_NO_THROW(run(d, c.actor, command)) << command.dump();
            }
        }
        for (const char* collection : {"rooms", "categories", "roles", "members"}) {
            for (const auto& value : values) {
                CommunityDocument d = community();
                // Here the command is intact and the stored document is wrong: the whole
                // collection becomes, for instance, a string or null.
                d.state[collection] = value;
                EXPECT_NO_THROW(run(d, c.actor, c.command)) << collection << " " << value.dump();
                // Needed because the collection was just overwritten, and rooms might no longer be
                // an array whose items can be replaced.
                d = community();
                // The array keeps its five entries and each becomes the bad value, which reaches
                // code that trusts the array but reads fields from its items.
                for (Json& item : d.state["rooms"]) item = value;
                EXPECT_NO_THROW(run(d, c.actor, c.command)) << "rooms of " << value.dump();
            }
        }
    }
}

// The editor's manageRooms is enough for this deletion. Each collection mixes entries for the
// deleted room with ones that must survive, including entries that name no room.
TEST(ChannelCommands, DeleteRoomTakesItsEventsScheduledEventsAndFiles) {
    CommunityDocument d = community();
    // The two events of the deleted room surround one of another room, so removing just the first
    // match, or skipping an element while erasing, would show.
    d.events = tw::JsonList(Json::array({Json{{"id", "e1"}, {"roomId", kLoose}}, Json{{"id", "e2"}, {"roomId", kCall}},
                                         Json{{"id", "e3"}, {"roomId", kLoose}}}));
    // The second scheduled event has no roomId, and must be kept without the lookup failing on the
    // absent key.
    d.state["scheduledEvents"] = Json::array({Json{{"id", "s1"}, {"roomId", kLoose}}, Json{{"id", "s2"}}});
    // Files are an object keyed by file id and name their room under "room", unlike the roomId
    // used by events.
    d.state["files"] = Json{{"f1", {{"room", kLoose}}}, {"f2", {{"room", kCall}}}, {"f3", Json::object()}};
    ASSERT_EQ(run(d, kEditor, Json{{"type", "deleteRoom"}, {"roomId", kLoose}, {"expectedName", "loose"}}), "ok");
    EXPECT_EQ(d.state["rooms"].size(), 4u);
    EXPECT_EQ(d.events.to_json(), Json::array({Json{{"id", "e2"}, {"roomId", kCall}}}));
    EXPECT_EQ(d.state["scheduledEvents"], Json::array({Json{{"id", "s2"}}}));
    // Files are not removed with the room: f1 keeps its entry and its room id and gains an
    // orphaned flag, while f2 and f3 stay exactly as they were.
    EXPECT_EQ(d.state["files"], (Json{{"f1", {{"room", kLoose}, {"orphaned", true}}}, {"f2", {{"room", kCall}}},
                                      {"f3", Json::object()}}));
    // Deleting a room counts as a layout change, so the revision goes from 41 to 42 even though
    // deleteRoom itself sends no expected revision.
    EXPECT_EQ(d.state["channelLayoutRevision"], 42);
}

// Fills the document to a chosen number of rooms and then tries one more, to find the exact edge
// of each limit and which limit answers first.
TEST(ChannelCommands, RoomAndTemporaryRoomLimits) {
    struct Case {
        const char* name;
        std::size_t rooms;
        std::size_t temporary;
        std::string actor;
        const char* type;
        std::string expected;
    };
    // The rooms column is the total before the command, with the four fixture rooms included, so
    // 99 allows one more and 100 does not. In the third case the editor already owns a temporary
    // room, yet the total limit is what gets reported, which fixes the order of those two checks.
    const std::vector<Case> cases = {
        {"99 rooms", 99, 0, kOwner, "createRoom", "ok"},
        {"100 rooms", 100, 0, kOwner, "createRoom", "Room limit reached"},
        {"100 rooms before the creator's own", 100, 3, kEditor, "createTemporaryRoom", "Channel limit reached"},
        {"ten temporary rooms", 20, 10, kMember, "createTemporaryRoom", "Temporary room limit reached"},
        {"nine temporary rooms", 20, 9, kMember, "createTemporaryRoom", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommunityDocument d = community();
        Json& rooms = d.state["rooms"];
        // Removes the fixture's temporary room, so the number of temporary rooms comes from the
        // table alone. Four permanent rooms remain, at indexes 0 to 3.
        rooms.erase(4);
        // Starts at the current size, 4, so the array ends with exactly c.rooms entries. Fillers
        // have no name or position, which the commands must tolerate.
        for (std::size_t i = rooms.size(); i < c.rooms; ++i) {
            Json room{{"id", "filler-" + std::to_string(i)}, {"type", "call"}};
            // The first c.temporary fillers hang off the call room: with 10 these are indexes 4 to
            // 13, with 9 they are 4 to 12.
            if (i < 4 + c.temporary) room["temporaryParentId"] = kCall;
            // The first filler belongs to the editor. It is a temporary room whenever the
            // temporary count is above zero, which gives the third case its existing room.
            if (i == 4) room["creatorId"] = kEditor;
            rooms.push_back(room);
        }
        // The new id is valid and unused, so a refused temporary room is refused for a limit and
        // not for its id.
        const Json command = std::string(c.type) == "createRoom"
                                 ? Json{{"type", "createRoom"}, {"roomType", "call"}, {"name", "x"}}
                                 : Json{{"type", c.type}, {"roomId", kCall},
                                        {"newRoomId", "0d000000-0000-4000-8000-000000000001"}, {"name", "x"}};
        EXPECT_EQ(run(d, c.actor, command), c.expected);
    }
}

// Calls the ordering helper directly, without a command or a document around it.
TEST(PlaceBefore, AGoneTargetChangesNothing) {
    // Positions have a gap and a tie, so any renumbering would be visible, and the order of b and
    // c can come just from their place in the array.
    Json::array_t items = {Json{{"id", "a"}, {"position", 3}}, Json{{"id", "b"}, {"position", 7}},
                           Json{{"id", "c"}, {"position", 7}}};
    const Json::array_t before = items;
    // A null value stands for the group without a category. The items have no categoryId and so
    // belong to it, as rooms do in the move cases.
    const Json group;
    // The moved item exists and its target does not, so the target must be looked up before any
    // position is written.
    auto placed = tw::place_before(items, "a", "gone", &group);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().message, "Drop target changed. Try again.");
    EXPECT_EQ(items, before);
    // A null target means the end, and this call passes no group. The id "d" is not among the
    // items: the call still succeeds and renumbers the others, without adding an entry for it.
    ASSERT_TRUE(tw::place_before(items, "d", Json(), nullptr));
    // Positions 3, 7, 7 close up to 0, 1, 2, with b still ahead of c.
    EXPECT_EQ(Json(items), Json::parse(R"([{"id":"a","position":0},{"id":"b","position":1},{"id":"c","position":2}])"));
}

}  // namespace
