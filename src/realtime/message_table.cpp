/*
 * Maps the type text of a client message to a constant row that says which budget it draws on,
 * which step answers it, which gates it passes and which handler runs. message_row is the lookup;
 * for text it does not find it gives a row whose handler refuses the message, so callers need no
 * case for a miss. The small functions above the table fit a MessageCall to the arguments of each
 * messaging family, while community commands share run_command_path and differ in the command part
 * of their row. The tables are constants, so nothing here changes from one message to the next.
 */
#include "realtime/message_table.hpp"

#include <algorithm>

#include "activities/community_events.hpp"
#include "activities/room_game_messages.hpp"
#include "activities/soundboard.hpp"
#include "activities/watch_together.hpp"
#include "administration/channel_layout.hpp"
#include "administration/channels.hpp"
#include "administration/moderation.hpp"
#include "administration/ownership.hpp"
#include "administration/temporary_rooms.hpp"
#include "base/time.hpp"
#include "community/role_commands.hpp"
#include "messaging/delivery_receipts.hpp"
#include "messaging/history_sharing.hpp"
#include "messaging/typing.hpp"
#include "realtime/message_handlers.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

// These point to members of ClientCapabilities instead of holding values, so a constant row can
// name a flag before there is a connection to read it from. A gate built without one, such as
// check_voice_mode_change, is tied to no flag.
constexpr auto kModeration = &ClientCapabilities::moderation;
constexpr auto kCommunityFeatures = &ClientCapabilities::community_features;
constexpr auto kLargeVoice = &ClientCapabilities::large_voice;

// The handlers of the messaging families: each takes its typed request and
// what its family needs from the call.
Result<void> typing(MessageCall& c, const TypingRequest& request) {
    return handle_typing_message(c.state, c.connection_id, c.user_id, request);
}
// Splits the request in two: the page is taken from the state at once, and only its sending is put
// off. The page moves into the closure that sends it, so it outlives this call, and the sending is
// given nothing but the page.
Result<void> history(MessageCall& c, const HistoryRequest& request) {
    auto page = take_history_page(c.state, c.connection_id, c.user_id, request);
    // A refused request ends here, with nothing queued and after_unlock untouched.
    if (!page) return fail(std::move(page.error()));
    // Without a place for later work the sending joins the outbox as a built delivery, whose
    // builder ignores the batch it is handed and sends the page itself.
    if (c.after_unlock == nullptr) {
        c.state.outbox->add_built([page = std::move(*page)](DeliveryBatch&) { send_history_page(page); });
    } else {
        // Measured before the next statement moves the page away; in the other order this would
        // look at a moved-from page.
        c.after_unlock->large = is_large_history_page(*page);
        c.after_unlock->run = [page = std::move(*page)] { send_history_page(page); };
    }
    // Success means the page was taken and its sending arranged, not that the client has it.
    return {};
}
Result<void> history_share_request(MessageCall& c, const ShareRequestMessage& request) {
    // Seconds, where the soundboard, game and watch families take milliseconds; the wrong unit
    // would be off by a factor of 1000. The clock is read here, so the relay is given a plain
    // number.
    return relay_history_share_request(c.state, c.connection_id, c.user_id, request,
                                       unix_seconds(system_wall_clock().now()));
}
Result<void> history_share_response(MessageCall& c, const ShareResponseMessage& response) {
    // The same unit as on the request side, so the two times can be compared directly.
    return relay_history_share_response(c.state, c.connection_id, c.user_id, response,
                                        unix_seconds(system_wall_clock().now()));
}
Result<void> soundboard_play(MessageCall& c, const SoundPlayRequest& request) {
    return play_sound(c.state, c.connection_id, c.user_id, request, unix_millis(system_wall_clock().now()));
}
Result<void> room_game(MessageCall& c, const RoomGameRequest& request) {
    // voice_session_active is handed over uncalled: whether and when to ask it is left to the game
    // family.
    return handle_room_game_message(c.state, voice_session_active, c.connection_id, c.user_id, request,
                                    unix_millis(system_wall_clock().now()));
}
Result<void> watch_together(MessageCall& c, const WatchRequest& request) {
    return handle_watch_together(c.state, c.connection_id, c.user_id, request, unix_millis(system_wall_clock().now()));
}
Result<void> delivery_receipt(MessageCall& c, const DeliveryReceiptRequest& request) {
    // The whole identity goes along here, where the other families above are given the user id
    // alone.
    return relay_delivery_receipt(c.state, c.connection_id, c.identity, request);
}

// Short names for the command tails. Each row that runs run_command_path names one of them, except
// updateServer, whose whole command is kUpdateServerCommand. kOwnTail belongs to kickMember,
// banMember and unbanMember; the rows with a check_layout_revision step all take kRevision.
constexpr auto kAudit = CommandTail::audit;
constexpr auto kRevision = CommandTail::revision_and_audit;
constexpr auto kOwnTail = CommandTail::own;

// A field left out keeps MessageRow's default: reauthenticate and the community commands name no
// rate. Fields must follow their order of declaration, as designated initializers require. Voice
// rows fill voice instead of handler; ping fills neither, its step being heartbeat. deleteRoom
// alone commits whole_document where the other commands commit metadata, and voiceLeave alone
// turns voice_room off, so leaving needs neither a room id nor the right to connect. Each type may
// stand here once, since the lookup stops at the first match and a second row would never be
// reached.
constexpr auto kRows = std::to_array<MessageRow>({
    // The session's own heartbeat.
    {.type = "ping", .rate = RateClass::realtime, .step = MessageStep::heartbeat},

    // Session and messaging families.
    {.type = "clientCapabilities", .rate = RateClass::realtime, .handler = reads<read_capabilities, declare_capabilities>},
    {.type = "reauthenticate", .handler = reads<read_reauthenticate, reauthenticate>},
    {.type = "typing", .rate = RateClass::realtime, .handler = reads<read_typing_request, typing>},
    {.type = "envelope",
     .rate = RateClass::envelopes,
     .handler = reads<read_envelope, commit_envelope>,
     .commit = Commit::room_event,
     .echo_event_id = true},
    {.type = "history", .rate = RateClass::history, .handler = reads<read_history_request, history>},
    {.type = "historyShareRequest", .rate = RateClass::history, .handler = reads<read_share_request, history_share_request>},
    {.type = "historyShareResponse", .rate = RateClass::envelopes, .handler = reads<read_share_response, history_share_response>},
    {.type = "deliveryReceipt", .rate = RateClass::realtime, .handler = reads<read_delivery_receipt, delivery_receipt>},
    {.type = "soundboardPlay", .rate = RateClass::realtime, .handler = reads<read_sound_play, soundboard_play>},
    {.type = "roomGame", .rate = RateClass::realtime, .handler = reads<read_room_game, room_game>},
    {.type = "watchTogether", .rate = RateClass::realtime, .handler = reads<read_watch_request, watch_together>},

    // Calls.
    {.type = "voiceJoin", .rate = RateClass::voice_join, .step = MessageStep::voice, .voice = reads_voice<read_voice_join, voice_join>},
    {.type = "voicePrepare", .rate = RateClass::voice_join, .step = MessageStep::voice, .voice = reads_voice<read_voice_prepare, voice_prepare>},
    {.type = "voiceLeave",
     .rate = RateClass::realtime,
     .step = MessageStep::voice,
     .voice = reads_voice<read_voice_leave, voice_leave>,
     .voice_room = false},
    {.type = "voiceSignal", .rate = RateClass::realtime, .step = MessageStep::voice, .voice = reads_voice<read_voice_signal, voice_signal>},
    {.type = "voiceStatus", .rate = RateClass::realtime, .step = MessageStep::voice, .voice = reads_voice<read_voice_status, voice_status>},
    {.type = "voiceKey", .rate = RateClass::realtime, .step = MessageStep::voice, .voice = reads_voice<read_voice_key, voice_key>},
    {.type = "voiceSfuOffer", .rate = RateClass::realtime, .step = MessageStep::voice, .voice = reads_voice<read_sfu_offer, voice_sfu_offer>},
    {.type = "voiceSfuCandidate",
     .rate = RateClass::realtime,
     .step = MessageStep::voice,
     .voice = reads_voice<read_sfu_candidate, voice_sfu_candidate>},

    // Community commands, applied by the command applier.
    {.type = "claim",
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.handler = reads_command<read_claim, claim_community>, .tail = kRevision}},
    {.type = "createRoom",
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.handler = reads_command<read_room_create, create_room>, .tail = kRevision}},
    {.type = "updateRoom",
     .gates = {gate<refuse_large_voice_room>(kLargeVoice), gate<check_voice_mode_change>()},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.handler = reads_command<read_room_update, update_room>, .tail = kAudit}},
    {.type = "deleteRoom",
     .handler = run_command_path,
     .commit = Commit::whole_document,
     .command = {.handler = reads_command<read_room_delete, delete_room>, .tail = kRevision}},
    {.type = "createTemporaryRoom",
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.handler = reads_command<read_temporary_room, create_temporary_room>, .tail = kRevision}},
    {.type = "setTemporaryRoomPolicy",
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.handler = reads_command<read_temporary_room_policy, set_temporary_room_policy>, .tail = kAudit}},
    {.type = "offerOwnership",
     .handler = run_command_path,
     .commit = Commit::metadata,
     .after = AfterCommit::offer_ownership,
     .command = {.handler = reads_command<read_ownership_offer, offer_ownership>, .tail = kAudit}},
    {.type = "acceptOwnership",
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.handler = reads_command<read_ownership_accept, accept_ownership>, .tail = kAudit}},
    {.type = "updateServer", .handler = run_command_path, .commit = Commit::metadata, .command = kUpdateServerCommand},
    {.type = "kickMember",
     .permissions_v2 = true,
     .gates = {gate<refuse_member_moderation>(kModeration)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .after = AfterCommit::end_target_kicked,
     .command = {.handler = reads_command<read_moderation_request, kick_member>, .tail = kOwnTail}},
    {.type = "banMember",
     .permissions_v2 = true,
     .gates = {gate<refuse_member_moderation>(kModeration)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .after = AfterCommit::end_target_banned,
     .command = {.handler = reads_command<read_moderation_request, ban_member>, .tail = kOwnTail}},
    {.type = "unbanMember",
     .permissions_v2 = true,
     .gates = {gate<refuse_member_moderation>(kModeration)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.handler = reads_command<read_moderation_request, unban_member>, .tail = kOwnTail}},
    {.type = "moveRoom",
     .permissions_v2 = true,
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<check_layout_revision<RoomMoveRequest>>()}, .handler = reads_command<read_room_move, move_room>, .tail = kRevision}},
    {.type = "createCategory",
     .permissions_v2 = true,
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<check_layout_revision<CategoryCreateRequest>>()}, .handler = reads_command<read_category_create, create_category>, .tail = kRevision}},
    {.type = "updateCategory",
     .permissions_v2 = true,
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<check_layout_revision<CategoryRenameRequest>>()}, .handler = reads_command<read_category_rename, update_category>, .tail = kRevision}},
    {.type = "deleteCategory",
     .permissions_v2 = true,
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<check_layout_revision<CategoryDeleteRequest>>()}, .handler = reads_command<read_category_delete, delete_category>, .tail = kRevision}},
    {.type = "moveCategory",
     .permissions_v2 = true,
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<check_layout_revision<CategoryMoveRequest>>()}, .handler = reads_command<read_category_move, move_category>, .tail = kRevision}},
    {.type = "setCategoryPermissions",
     .permissions_v2 = true,
     .gates = {gate<refuse_feature_category_permissions>(kCommunityFeatures)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<check_layout_revision<CategoryPermissionsRequest>>()}, .handler = reads_command<read_category_permissions, set_category_permissions>, .tail = kRevision}},
    {.type = "setRoles",
     .permissions_v2 = true,
     .gates = {gate<refuse_moderation_role_assignment>(kModeration)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<require_manage_roles>()}, .handler = reads_command<read_role_assignment, set_roles>, .tail = kRevision}},
    {.type = "createRole",
     .permissions_v2 = true,
     .gates = {gate<refuse_moderation_permissions>(kModeration)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<require_manage_roles>()}, .handler = reads_command<read_role_create, create_role>, .tail = kAudit}},
    {.type = "updateRole",
     .permissions_v2 = true,
     .gates = {gate<refuse_moderation_permission_edit>(kModeration), gate<refuse_moderation_role_edit>(kModeration),
               gate<refuse_feature_role_edit>(kCommunityFeatures)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<require_manage_roles>()}, .handler = reads_command<read_role_update, update_role>, .tail = kRevision}},
    {.type = "deleteRole",
     .permissions_v2 = true,
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<require_manage_roles>()}, .handler = reads_command<read_role_delete, delete_role>, .tail = kRevision}},
    {.type = "reorderRoles",
     .permissions_v2 = true,
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<require_manage_roles>()}, .handler = reads_command<read_role_order, reorder_roles>, .tail = kAudit}},
    {.type = "setRoomPermissions",
     .permissions_v2 = true,
     .gates = {gate<refuse_feature_room_permissions>(kCommunityFeatures)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<require_manage_room_roles>()}, .handler = reads_command<read_room_permissions, set_room_permissions>, .tail = kRevision}},
    {.type = "saveEvent",
     .gates = {gate<refuse_events>(kCommunityFeatures)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<prepare_community_features>()}, .handler = reads_command<read_event_save, save_event>, .tail = kAudit}},
    {.type = "deleteEvent",
     .gates = {gate<refuse_events>(kCommunityFeatures)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<prepare_community_features>()}, .handler = reads_command<read_event_delete, delete_event>, .tail = kAudit}},
    {.type = "setEventPrivacy",
     .gates = {gate<refuse_events>(kCommunityFeatures)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<prepare_community_features>()}, .handler = reads_command<read_event_privacy, set_event_privacy>, .tail = kAudit}},
    {.type = "eventInterest",
     .gates = {gate<refuse_events>(kCommunityFeatures)},
     .handler = run_command_path,
     .commit = Commit::metadata,
     .command = {.steps = {step<prepare_community_features>()}, .handler = reads_command<read_event_interest, event_interest>, .tail = kAudit}},
});

// Kept outside kRows, so message_rows does not list it. Its empty type is never compared: an empty
// text lands here because no row of kRows has that name, just like an unknown one. It names no
// rate, so unknown types draw on the same default budget as the community commands.
constexpr MessageRow kUnknownRow{.type = "", .handler = refuse_unsupported};

}  // namespace

// The reference points into constant storage, so it stays valid however long a caller keeps it.
// The comparison is exact: "ping" finds the heartbeat row, while "Ping" gets the unknown row.
const MessageRow& message_row(std::string_view type) {
    // A plain scan from the top, so the number of comparisons is bounded by the table, whatever
    // text a client sends.
    const auto found = std::find_if(kRows.begin(), kRows.end(), [&](const MessageRow& row) { return row.type == type; });
    // A miss leaves the end iterator, which must not be dereferenced, so it is tested first.
    return found == kRows.end() ? kUnknownRow : *found;
}

// message_row returns this very object on a miss, so a caller can tell an unknown type by
// comparing addresses, without looking at the row's fields.
const MessageRow& unknown_message_row() { return kUnknownRow; }

// A view of the table itself, with nothing copied. The unknown row is not part of it, so a loop
// over it meets named types alone.
std::span<const MessageRow> message_rows() { return kRows; }

}  // namespace tw
