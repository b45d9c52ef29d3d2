#include "realtime/message_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "administration/command_applier.hpp"
#include "realtime/dispatch.hpp"
#include "realtime/inbound.hpp"
#include "realtime/message_handlers.hpp"
#include "store/metadata_edit.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::Json;
using tw::RateClass;

// The budgets and the protocol gate as the session's own lists held them
// before the table existed.
const std::vector<std::pair<std::vector<std::string>, RateClass>> kBudgets = {
    {{"voiceJoin", "voicePrepare"}, RateClass::voice_join},
    {{"history", "historyShareRequest"}, RateClass::history},
    {{"envelope", "historyShareResponse"}, RateClass::envelopes},
    {{"ping", "typing", "voiceKey", "roomGame", "voiceLeave", "voiceSignal", "voiceStatus", "voiceSfuOffer",
      "watchTogether", "soundboardPlay", "deliveryReceipt", "voiceSfuCandidate", "clientCapabilities"},
     RateClass::realtime},
};
const std::set<std::string> kPermissionsV2 = {
    "setRoles",       "moveRoom",       "banMember",      "kickMember",         "createRole",
    "updateRole",     "deleteRole",     "unbanMember",    "reorderRoles",       "moveCategory",
    "createCategory", "updateCategory", "deleteCategory", "setRoomPermissions", "setCategoryPermissions"};
// The types the dispatcher tested by name.
const std::vector<std::string> kDispatched = {"clientCapabilities", "reauthenticate", "typing",    "envelope",
                                              "history", "historyShareRequest", "historyShareResponse",
                                              "deliveryReceipt", "updateRoom", "deleteRoom", "kickMember",
                                              "banMember", "offerOwnership"};
// Answered by the voice handler, outside the locked step.
const std::vector<std::string> kVoiceTypes = {"voiceJoin", "voicePrepare", "voiceLeave",    "voiceSignal",
                                              "voiceStatus", "voiceKey", "voiceSfuOffer", "voiceSfuCandidate"};

bool is_voice(std::string_view type) { return std::find(kVoiceTypes.begin(), kVoiceTypes.end(), type) != kVoiceTypes.end(); }

RateClass old_budget(const std::string& type) {
    for (const auto& [types, rate] : kBudgets)
        if (std::find(types.begin(), types.end(), type) != types.end()) return rate;
    return RateClass::commands;
}

TEST(MessageTable, EveryRowKeepsTheRulesOfTheOldLists) {
    std::set<std::string> seen;
    for (const tw::MessageRow& row : tw::message_rows()) {
        const std::string type(row.type);
        SCOPED_TRACE(type);
        EXPECT_TRUE(seen.insert(type).second) << "listed twice";
        EXPECT_FALSE(type.empty());
        EXPECT_EQ(&tw::message_row(type), &row);
        EXPECT_EQ(row.rate, old_budget(type));
        EXPECT_EQ(tw::message_rate_class(type), old_budget(type));
        EXPECT_EQ(row.permissions_v2, kPermissionsV2.contains(type));
        EXPECT_EQ(row.step == tw::MessageStep::heartbeat, type == "ping");
        EXPECT_EQ(row.step == tw::MessageStep::voice, is_voice(type));
        // Every row reaches a handler that takes its typed request: the slot
        // of its step is filled through a binding of a reader and a handler
        // (reads, reads_command, reads_voice), and the command path reads
        // with the command's own binding.
        EXPECT_EQ(row.handler == nullptr, type == "ping" || is_voice(type));
        // A call's row names its voice handler; all but leaving name a room.
        EXPECT_EQ(row.voice != nullptr, is_voice(type));
        EXPECT_EQ(row.voice_room, type != "voiceLeave");
        EXPECT_EQ(row.echo_event_id, type == "envelope");
        // Gates fill their slots from the first; each has its check.
        const auto first_empty = std::find_if(row.gates.begin(), row.gates.end(),
                                              [](const tw::Gate& g) { return g.check == nullptr; });
        EXPECT_TRUE(std::all_of(first_empty, row.gates.end(),
                                [](const tw::Gate& g) { return g.check == nullptr && g.unless == nullptr; }));
        // Every community command commits through the command path, and
        // nothing else does but the envelope.
        const bool is_command = row.command.handler.run != nullptr;
        const bool committed = row.commit != tw::Commit::none;
        EXPECT_EQ(committed, is_command || type == "envelope");
        const auto first_free_step = std::find(row.command.steps.begin(), row.command.steps.end(), tw::CommandStep{});
        EXPECT_TRUE(std::all_of(first_free_step, row.command.steps.end(),
                                [](const tw::CommandStep& s) { return s == tw::CommandStep{}; }));
        if (!is_command) {
            EXPECT_EQ(row.command.steps[0], tw::CommandStep{});
        }
        // A gate or a step that takes fields takes them from the request the
        // row's command reader fills, which must then refuse nothing by
        // itself: the reader runs before them.
        for (const tw::Gate& g : row.gates)
            if (g.reads != nullptr) {
                ASSERT_TRUE(is_command);
                EXPECT_EQ(g.reads, row.command.handler.reads);
                EXPECT_TRUE(row.command.handler.deferred);
            }
        for (const tw::CommandStep& s : row.command.steps)
            if (s.reads != nullptr) {
                EXPECT_EQ(s.reads, row.command.handler.reads);
                EXPECT_TRUE(row.command.handler.deferred);
            }
        // Only moderation writes its own audit entry.
        EXPECT_EQ(is_command && row.command.tail == tw::CommandTail::own,
                  type == "kickMember" || type == "banMember" || type == "unbanMember");
        EXPECT_EQ(row.handler == tw::run_command_path, is_command);
        EXPECT_EQ(row.commit == tw::Commit::whole_document, type == "deleteRoom");
        EXPECT_EQ(row.commit == tw::Commit::room_event, type == "envelope");
    }
    std::vector<std::string> known(kPermissionsV2.begin(), kPermissionsV2.end());
    for (const auto& [types, rate] : kBudgets) known.insert(known.end(), types.begin(), types.end());
    known.insert(known.end(), kDispatched.begin(), kDispatched.end());
    for (const std::string& type : known) EXPECT_TRUE(seen.contains(type)) << type << " has no row";

    // What follows a commit, besides the snapshot and the "success".
    EXPECT_EQ(tw::message_row("kickMember").after, tw::AfterCommit::end_target_kicked);
    EXPECT_EQ(tw::message_row("banMember").after, tw::AfterCommit::end_target_banned);
    EXPECT_EQ(tw::message_row("offerOwnership").after, tw::AfterCommit::offer_ownership);
    const auto with_effects = std::count_if(tw::message_rows().begin(), tw::message_rows().end(),
                                            [](const tw::MessageRow& r) { return r.after != tw::AfterCommit::none; });
    EXPECT_EQ(with_effects, 3);

    // A type of no row: the command budget, no protocol gate, no gate, and
    // the command applier's answer.
    for (const char* type : {"", "dance", "createroom", "Envelope", "PING"}) {
        const tw::MessageRow& row = tw::message_row(type);
        EXPECT_EQ(&row, &tw::unknown_message_row()) << type;
        EXPECT_EQ(row.rate, RateClass::commands);
        EXPECT_FALSE(row.permissions_v2);
        EXPECT_EQ(row.gates[0].check, nullptr);
        EXPECT_EQ(row.handler, tw::refuse_unsupported);
        EXPECT_EQ(row.commit, tw::Commit::none);
        EXPECT_EQ(row.command.handler, tw::CommandHandler{});
        EXPECT_EQ(row.voice, nullptr);
    }
    // The HTTP door's "updateServer" is the row's.
    EXPECT_EQ(tw::message_row("updateServer").command.handler, tw::kUpdateServerCommand.handler);
}

// What the locked step answers, on a real store: the entry checks in their
// order, each kind of gate, and every type that no handler serves yet.
TEST(MessageTable, TheLockedStepAnswersByTheRow) {
    twtest::TempDir dir;
    const Json role{{"id", "mod"}, {"name", "Mod"}, {"permissions", {"banMembers"}}};
    auto context = twtest::make_context(
        dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
        {{"members", Json::array({{{"id", "tw_a"}, {"roleIds", Json::array()}}})},
         {"roles", Json::array({role})},
         {"bans", Json::array({{{"userId", "tw_banned"}}})}});
    auto state = context->server_state.try_lock();
    ASSERT_TRUE(state.has_value());
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    const tw::Id16 registered{1};
    const tw::Id16 removed{2};
    (*state)->realtime.connections.emplace(registered, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, false, {}});

    struct Case {
        const char* member;
        bool registered;
        bool permissions_v2;
        Json message;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"tw_banned", false, false, {{"type", "setRoles"}}, "Server password required"},
        {"tw_a", false, false, {{"type", "setRoles"}}, std::string(tw::kPermissionsV2Refusal)},
        {"tw_a", false, true, {{"type", "setRoles"}}, "This connection was removed from the server"},
        {"tw_stranger", true, true, {{"type", "setRoles"}}, "Community membership required"},
        {"tw_a", true, true, {{"type", "setRoles"}, {"roleIds", {"mod"}}}, "Update Tessellwind to assign moderation roles"},
        {"tw_a", true, true, {{"type", "kickMember"}}, "Update Tessellwind to moderate members"},
        {"tw_a", true, true, {{"type", "updateRole"}, {"roleId", "mod"}},
         "Update Tessellwind before editing a role with moderation permissions"},
        {"tw_a", true, false, {{"type", "eventInterest"}}, "Update Tessellwind to use events"},
        {"tw_a", true, false, {{"type", "clientCapabilities"}, {"moderation", true}}, "Unsupported client capabilities"},
        {"tw_a", true, false, {{"type", "dance"}}, "Unsupported command"},
        {"tw_a", true, false, Json::object(), "Unsupported command"},
        {"tw_a", true, false, Json::array({1}), "Unsupported command"},
        {"tw_a", true, false, {{"type", "dance"}, {"requestId", 7}}, "Invalid request ID"},
        // A play is answered by the soundboard, which reads no request id.
        {"tw_a", true, true, {{"type", "soundboardPlay"}, {"requestId", "abc"}}, "Join voice before playing a sound"},
        // So is a game action, which needs the caller in the call first.
        {"tw_a", true, true, {{"type", "roomGame"}, {"requestId", "abc"}}, "Join this voice call first"},
        // So is watch-together, which checks the call first.
        {"tw_a", true, true, {{"type", "watchTogether"}, {"requestId", "abc"}}, "Join this voice call first"},
    };
    for (const Case& c : cases) {
        tw::MemberIdentity identity{{"id", c.member}};
        std::int64_t expires = 0;
        const tw::Id16 id = c.registered ? registered : removed;
        auto answer = tw::handle_client_message(*context, **state, id, identity, expires, c.permissions_v2, c.message);
        ASSERT_FALSE(answer.has_value()) << c.message;
        EXPECT_EQ(answer.error().message, c.answer) << c.message;
    }
    // No refusal queued anything.
    EXPECT_TRUE(sender.queue->empty());
}

// A row's reader refuses only what its handler checks first; a field
// checked after a permission is refused only when the handler reaches it,
// so a member without the right meets the right's refusal first.
TEST(MessageTable, ReadersKeepTheOrderOfTheirHandlersChecks) {
    twtest::TempDir dir;
    const std::string room = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string other = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
    const std::string sounds = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4f";
    const std::string category = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c50";
    const std::string target = "tw_" + std::string(64, 'b');
    auto context = twtest::make_context(
        dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
        {{"ownerId", "tw_owner"},
         {"members", Json::array({{{"id", "tw_a"}, {"roleIds", Json::array()}},
                                  {{"id", "tw_owner"}, {"roleIds", Json::array()}}})},
         {"rooms", Json::array({{{"id", room}, {"name", "general"}, {"type", "chat"}},
                                {{"id", sounds},
                                 {"name", "sounds"},
                                 {"type", "call"},
                                 {"overwrites", Json::array({{{"id", "events"}, {"type", "role"},
                                                              {"allow", {"useSoundboard"}}, {"deny", Json::array()}}})}}})},
         {"categories", Json::array({{{"id", category},
                                      {"name", "Lounge"},
                                      {"position", 0},
                                      {"overwrites", Json::array({{{"id", "events"}, {"type", "role"},
                                                                   {"allow", {"manageEvents"}}, {"deny", Json::array()}}})}}})},
         {"roles", Json::array({{{"id", "mod"}, {"name", "Mod"}, {"permissions", {"banMembers"}}, {"position", 2}},
                                {{"id", "events"}, {"name", "Events"}, {"permissions", {"manageEvents"}}, {"position", 1}}})}});
    auto state = context->server_state.try_lock();
    ASSERT_TRUE(state.has_value());
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    const tw::ClientCapabilities declared{.moderation = true, .community_features = true};
    const tw::Id16 member{1};
    const tw::Id16 owner{2};
    (*state)->realtime.connections.emplace(member, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, true, declared});
    (*state)->realtime.connections.emplace(owner, tw::ConnectionEntry{Json{{"id", "tw_owner"}}, sender, true, declared});

    struct Case {
        bool by_owner;
        Json message;
        std::string answer;
    };
    const std::vector<Case> cases = {
        // Checked before the moderator's right, in this order.
        {false, {{"type", "kickMember"}, {"userId", target}, {"reason", std::string(301, 'r')}},
         "Reason must be at most 300 characters"},
        {false, {{"type", "kickMember"}, {"userId", "tw_a"}}, "Invalid member identity"},
        {false, {{"type", "kickMember"}, {"userId", target}}, "Moderation permission required"},
        // The new name after the owner.
        {false, {{"type", "updateServer"}, {"name", ""}}, "Only the owner can change server settings"},
        {true, {{"type", "updateServer"}, {"name", ""}}, "Invalid name"},
        // The room type after the right to manage rooms.
        {false, {{"type", "createRoom"}, {"roomType", "stage"}}, "Room management permission required"},
        {true, {{"type", "createRoom"}, {"roomType", "stage"}}, "Invalid room type"},
        // The edited room first, then the right, then what the sender saw.
        {false, {{"type", "updateRoom"}, {"roomId", "general"}}, "Invalid roomId"},
        {false, {{"type", "updateRoom"}, {"roomId", room}, {"name", ""}}, "Room management permission required"},
        {true, {{"type", "updateRoom"}, {"roomId", room}, {"expectedName", "general"}, {"expectedTopic", ""}, {"name", ""}},
         "Channel details changed. Reload before saving."},
        {true, {{"type", "updateRoom"}, {"roomId", room}, {"expectedName", "general"}, {"name", ""}}, "Invalid name"},
        // An event's fields after the right to manage events.
        {false, {{"type", "saveEvent"}, {"eventId", room}, {"startsAt", "soon"}}, "Manage events permission required"},
        {false, {{"type", "setEventPrivacy"}, {"allowPublicEventsWithPassword", 1}},
         "Only the server owner can allow public announcements"},
        // The offer's target before the owner.
        {false, {{"type", "offerOwnership"}, {"userId", ""}}, "Invalid userId"},
        {false, {{"type", "offerOwnership"}, {"userId", "tw_owner"}}, "Invalid ownership transfer"},
        // A category's name after the right to manage channels; the layout
        // revision's step before the reader.
        {false, {{"type", "createCategory"}, {"expectedRevision", 0}, {"name", ""}},
         "Manage channels permission required"},
        {false, {{"type", "moveRoom"}, {"roomId", "general"}}, "Channels changed. Try again with the latest layout."},
        {false, {{"type", "moveRoom"}, {"expectedRevision", 0}, {"roomId", "general"}}, "Invalid roomId"},
        // The manage-roles step before the reader.
        {false, {{"type", "setRoles"}, {"roleIds", "all"}}, "Manage roles permission required"},
        {true, {{"type", "setRoles"}, {"roleIds", "all"}}, "Invalid role assignment"},
        // Messaging: the fields checked first, then the room.
        {false, {{"type", "typing"}, {"roomId", "general"}, {"active", 1}}, "Invalid channel"},
        {false, {{"type", "typing"}, {"roomId", room}, {"active", 1}}, "Invalid typing activity"},
        {false, {{"type", "history"}, {"roomId", other}, {"after", -1}}, "Channel not found"},
        {false, {{"type", "history"}, {"roomId", room}, {"after", -1}}, "Invalid sequence"},
        {false, {{"type", "deliveryReceipt"}, {"roomId", other}, {"messageId", room}, {"digest", "*"}},
         "Channel access required"},
        // The voice gates read the room and the size asked for from the same
        // request, before the right and every later field; a size the reader
        // would refuse is still a size the gate judges.
        {false, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 8}, {"name", ""}},
         "Update Tessellwind to configure larger voice rooms"},
        {false, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 1000}},
         "Update Tessellwind to configure larger voice rooms"},
        {false, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", "8"}, {"name", ""}},
         "Room management permission required"},
        {false, {{"type", "updateRoom"}, {"roomId", "general"}, {"userLimit", 8}}, "Invalid roomId"},
        {false, {{"type", "updateRoom"}, {"roomId", other}, {"userLimit", 8}}, "Room management permission required"},
        {true, {{"type", "updateRoom"}, {"roomId", room}, {"expectedName", "general"}, {"userLimit", 4}, {"name", ""}},
         "Invalid name"},
    };
    for (const Case& c : cases) {
        tw::MemberIdentity identity{{"id", c.by_owner ? "tw_owner" : "tw_a"}};
        std::int64_t expires = 0;
        auto answer = tw::handle_client_message(*context, **state, c.by_owner ? owner : member, identity, expires, true,
                                                c.message);
        ASSERT_FALSE(answer.has_value()) << c.message;
        EXPECT_EQ(answer.error().message, c.answer) << c.message;
    }

    // The gates take their fields from the request the row's reader filled
    // before them: a gate's refusal comes before a malformed later field,
    // and a field the reader would refuse is still judged by the gate.
    // Clients that know large rooms, and clients that declare neither
    // moderation nor community features.
    const tw::Id16 large{3};
    const tw::Id16 old_member{4};
    const tw::Id16 old_owner{5};
    tw::ClientCapabilities large_voice = declared;
    large_voice.large_voice = true;
    (*state)->realtime.connections.emplace(large, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, true, large_voice});
    (*state)->realtime.connections.emplace(old_member, tw::ConnectionEntry{Json{{"id", "tw_a"}}, sender, true, {}});
    (*state)->realtime.connections.emplace(old_owner, tw::ConnectionEntry{Json{{"id", "tw_owner"}}, sender, true, {}});
    const Json too_many_roles(std::vector<std::string>(tw::kMaxMemberRoles + 1, "mod"));
    struct GateCase {
        tw::Id16 connection;
        Json message;
        std::string answer;
    };
    const std::vector<GateCase> gate_cases = {
        {large, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 20}, {"name", ""}},
         "Enable the bundled media relay to use larger voice rooms"},
        {large, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 1000}},
         "Enable the bundled media relay to use larger voice rooms"},
        {large, {{"type", "updateRoom"}, {"roomId", room}, {"userLimit", 8}, {"name", ""}},
         "Room management permission required"},
        // Assigned roles: a list too long to assign still names a
        // moderation role; a list that is no list names none.
        {old_member, {{"type", "setRoles"}, {"roleIds", too_many_roles}}, "Update Tessellwind to assign moderation roles"},
        {old_member, {{"type", "setRoles"}, {"roleIds", "mod"}}, "Manage roles permission required"},
        {old_owner, {{"type", "setRoles"}, {"roleIds", too_many_roles}}, "Update Tessellwind to assign moderation roles"},
        {old_owner, {{"type", "setRoles"}, {"roleIds", {"events"}}, {"userId", "tw_nobody"}}, "Member not found"},
        // A role's permissions before the right and the role's name.
        {old_member, {{"type", "createRole"}, {"name", ""}, {"permissions", {"kickMembers"}}},
         "Update Tessellwind to edit moderation permissions"},
        {old_member, {{"type", "createRole"}, {"name", ""}, {"permissions", "kickMembers"}},
         "Manage roles permission required"},
        {old_owner, {{"type", "createRole"}, {"name", ""}, {"permissions", "kickMembers"}}, "Invalid role name"},
        {old_owner, {{"type", "createRole"}, {"name", "R"}, {"permissions", "kickMembers"}}, "Invalid permissions"},
        // The edited role, in the gates' order.
        {old_member, {{"type", "updateRole"}, {"roleId", "events"}, {"permissions", {"banMembers"}}, {"name", ""}},
         "Update Tessellwind to edit moderation permissions"},
        {old_member, {{"type", "updateRole"}, {"roleId", "mod"}, {"name", ""}},
         "Update Tessellwind before editing a role with moderation permissions"},
        {old_member, {{"type", "updateRole"}, {"roleId", "events"}, {"name", ""}},
         "Update Tessellwind before editing these permissions"},
        {old_member, {{"type", "updateRole"}, {"roleId", 7}, {"name", ""}}, "Manage roles permission required"},
        {old_owner, {{"type", "updateRole"}, {"roleId", "gone"}, {"name", ""}, {"permissions", {}}}, "Invalid role name"},
        // A room's overwrites: the room's own before the right, which is
        // asked of that room, before the new list.
        {old_member, {{"type", "setRoomPermissions"}, {"roomId", sounds}, {"overwrites", "none"}},
         "Update Tessellwind before editing these permissions"},
        {old_member, {{"type", "setRoomPermissions"}, {"roomId", room}, {"overwrites", "none"}},
         "Manage roles permission required"},
        {old_owner, {{"type", "setRoomPermissions"}, {"roomId", room}, {"overwrites", "none"}},
         "Invalid channel overrides"},
        // A category's overwrites: the category's own before the layout
        // revision, the category and the new list; a category id the command
        // would refuse names no category.
        {old_member, {{"type", "setCategoryPermissions"}, {"categoryId", category}, {"overwrites", "none"}},
         "Update Tessellwind before editing these permissions"},
        {old_member, {{"type", "setCategoryPermissions"}, {"categoryId", "lobby"}, {"overwrites", "none"}},
         "Channels changed. Try again with the latest layout."},
        {old_owner, {{"type", "setCategoryPermissions"}, {"expectedRevision", 0}, {"categoryId", "lobby"}, {"overwrites", "none"}},
         "Invalid categoryId"},
        {owner, {{"type", "setCategoryPermissions"}, {"expectedRevision", 0}, {"categoryId", category}, {"overwrites", "none"}},
         "Invalid category permissions"},
        // The layout revision's step reads its revision before the command
        // takes its room or category, whatever else is malformed.
        {old_member, {{"type", "moveRoom"}, {"expectedRevision", "0"}, {"roomId", 1}, {"syncPermissions", 1}},
         "Channels changed. Try again with the latest layout."},
        {old_member, {{"type", "moveCategory"}, {"expectedRevision", 1}, {"categoryId", category}},
         "Channels changed. Try again with the latest layout."},
        {old_member, {{"type", "deleteCategory"}, {"expectedRevision", 0}, {"categoryId", 1}}, "Invalid categoryId"},
        {old_member, {{"type", "updateCategory"}, {"expectedRevision", 0}, {"categoryId", category}, {"name", ""}},
         "Category management permission required"},
        {old_owner, {{"type", "updateCategory"}, {"expectedRevision", 0}, {"categoryId", category}, {"name", ""}},
         "Use 1–40 characters for the category name"},
    };
    for (const GateCase& c : gate_cases) {
        tw::MemberIdentity identity{{"id", c.connection == old_owner || c.connection == owner ? "tw_owner" : "tw_a"}};
        std::int64_t expires = 0;
        auto answer = tw::handle_client_message(*context, **state, c.connection, identity, expires, true, c.message);
        ASSERT_FALSE(answer.has_value()) << c.message;
        EXPECT_EQ(answer.error().message, c.answer) << c.message;
    }
}

// A command's change made before the lock holds a copy of the state until
// its step runs: only a few are made at once, the others wait to be made
// under the lock, and the request read for one is the one its step takes.
TEST(MessageTable, OnlyAFewCommandsHaveTheirChangeMadeBeforeTheLockAtOnce) {
    twtest::TempDir dir;
    auto context = twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
                                        {{"ownerId", "tw_a"},
                                         {"members", Json::array({{{"id", "tw_a"}, {"roleIds", Json::array()}}})}});
    const tw::MessageRow& row = tw::message_row("updateServer");
    ASSERT_TRUE(tw::prepares_ahead(row));
    const Json rename{{"type", "updateServer"}, {"name", "Renamed"}};
    auto first = tw::prepare_command_ahead(*context, row, "tw_a", rename);
    ASSERT_TRUE(first.has_value());
    std::vector<tw::CommandAhead> others;
    for (std::size_t n = 1; n < tw::kEarlyChanges; ++n) {
        auto other = tw::prepare_command_ahead(*context, row, "tw_a", rename);
        ASSERT_TRUE(other.has_value()) << n;
        others.push_back(std::move(*other));
    }
    EXPECT_TRUE(first->request.has_value());
    EXPECT_TRUE(first->prepared.has_value());
    EXPECT_FALSE(tw::prepare_command_ahead(*context, row, "tw_a", rename).has_value());
    // One that has run gives its place back.
    first.reset();
    auto third = tw::prepare_command_ahead(*context, row, "tw_a", rename);
    ASSERT_TRUE(third.has_value());
    ASSERT_TRUE(third->prepared.has_value());
    ASSERT_TRUE(third->prepared->has_value());
    EXPECT_EQ(tw::str_field((*third->prepared)->state, "name"), "Renamed");
}

}  // namespace
