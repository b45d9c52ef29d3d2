#include "api/webhooks.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "messaging/activity.hpp"
#include "messaging/history_sharing.hpp"
#include "messaging/room_events.hpp"
#include "server/store_writer.hpp"
#include "store/metadata_edit.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

const Json& stored_webhook(StateRef document, std::string_view id) {
    static const Json kNull;
    const Json* found = document.entry(LongList::webhooks, id);
    return found != nullptr ? *found : kNull;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

bool valid_name(const Json& value) {
    const std::string_view name = text_of(value);
    return value.is_string() && !trim_unicode(name).empty() && count_scalars(name) <= kMaxWebhookNameChars;
}

// Null, or a PNG data URL whose Base64 text is not decoded: only its
// alphabet is checked.
bool valid_avatar(const Json& value) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    const std::string_view avatar = text_of(value);
    return avatar.size() >= kPngDataPrefix.size() && avatar.size() <= kMaxWebhookAvatarBytes &&
           avatar.starts_with(kPngDataPrefix) &&
           std::all_of(avatar.begin() + kPngDataPrefix.size(), avatar.end(), is_base64_char);
}

// Stages the change, answered {"ok":true} once it is durable.
Later<Result<HttpResponse>> stage_edit(ServerState& state, Result<std::optional<DocumentChange>> prepared) {
    Later<Result<HttpResponse>> reply;
    stage_change(state, std::move(prepared), [reply](ServerState&, const Result<bool>& edited) {
        if (edited) reply.give(json_response(Json{{"ok", true}}));
        else reply.give(fail(edited.error()));
    });
    return reply;
}

// "upsert": the room, the profile as given, and the revision the change
// was made on (0 when none is given).
struct WebhookProfileRequest {
    std::string room_id;
    Json name;
    Json avatar;
    std::uint64_t previous_revision = 0;
};
WebhookProfileRequest read_profile(const Json& message) {
    return {std::string(str_field(message, "roomId")), field(message, "name"), field(message, "avatar"),
            unsigned_integer(field(message, "previousRevision")).value_or(0)};
}

Result<std::optional<DocumentChange>> upsert(const Store& store, std::string_view subject, std::string_view id,
                                             const WebhookProfileRequest& request) {
    const StateRef document = store.head_whole_state();
    const std::string& room = request.room_id;
    if (auto checked = parse_uuid_text(room); !checked) return fail(std::move(checked.error()));
    if (!can_manage_webhooks(store, subject, room, true)) return fail("Manage channel permission required");
    const Json& name = request.name;
    const Json& avatar = request.avatar;
    // A name of another type reads as empty text, which is refused too.
    if (!valid_name(name) || !valid_avatar(avatar)) return fail("Invalid webhook profile");
    const Json& existing = stored_webhook(document, id);
    if (!existing.is_null() && !can_manage_webhooks(store, subject, str_field(existing, "roomId"), true))
        return fail("Manage previous channel permission required");
    const std::uint64_t previous = request.previous_revision;
    if (previous == std::numeric_limits<std::uint64_t>::max()) return fail("Webhook changed; refresh first");
    const Json record{{"roomId", room}, {"name", name}, {"avatar", avatar}, {"ownerId", subject},
                      {"revision", previous + 1}};
    if (json_strict_equal(existing, record)) return std::optional<DocumentChange>();
    const std::uint64_t current = existing.is_null() ? 0 : unsigned_integer(field(existing, "revision")).value_or(0);
    if (previous != current) return fail("Webhook changed; refresh first");
    if (existing.is_null() && document.is_object(LongList::webhooks) &&
        document.entries(LongList::webhooks).size() >= kMaxWebhooks)
        return fail("Too many webhooks");
    return prepare_metadata_edit(store, [&](CommunityDocument& working) -> Result<void> {
        working.lists.set_entry(LongList::webhooks, id, record);
        return {};
    });
}

Result<std::optional<DocumentChange>> remove(const Store& store, std::string_view id) {
    return prepare_metadata_edit(store, [&](CommunityDocument& working) -> Result<void> {
        working.lists.erase_entry(LongList::webhooks, id);
        return {};
    });
}

// A stored event is this delivery again when it is the same webhook's
// message in the same room with the same text.
bool repeats_delivery(const Json& stored, std::string_view room, std::string_view sender, const Json& content) {
    return is_text(field(stored, "kind"), "message") && is_text(field(stored, "roomId"), room) &&
           is_text(field(stored, "senderId"), sender) &&
           json_strict_equal(field(field(stored, "webhook"), "content"), content);
}

// After the room's stored events and those still staged.
Result<std::uint64_t> next_room_sequence(const Store& store, std::string_view room) {
    const RoomEventIndex* indexed = store.event_index().room(room);
    std::uint64_t last = indexed == nullptr || indexed->sequences.empty() ? 0 : indexed->sequences.rbegin()->first;
    for (const auto& staged : store.staged())
        if (staged->is_event() && !staged->repeat && is_text(field(staged->event, "roomId"), room))
            last = std::max(last, unsigned_integer(field(staged->event, "sequence")).value_or(0));
    if (last == 0) return 1;
    // A room at the end of the range takes no more events; wrapping would
    // reorder its history.
    if (last == std::numeric_limits<std::uint64_t>::max()) return fail("Invalid sequence");
    return last + 1;
}

// To every viewer of the room; where the room hides earlier history from
// members who joined later, each gets the event as the filter leaves it, so
// at most two texts are serialised.
void push_webhook_event(ServerState& state, const Json& event, ReachedQueues* reached = nullptr) {
    if (state.realtime.connections.empty()) return;
    const CommunityDocument& document = state.store.document();
    const std::string_view room = str_field(event, "roomId");
    // The commits are looked up only for a room that hides history.
    if (!share_history_filter(document, room, {}).active) {
        push_envelope(state, event, reached);
        return;
    }
    const auto commits = room_commit_events(state.store, room);
    const ShareHistoryFilter filter = share_history_filter(document, room, commits);
    const Json sequence = field(event, "sequence");
    std::optional<OutboundMessage> full;
    std::optional<OutboundMessage> omitted;
    push_to_room_viewers(state, room, [&](std::string_view member_id) -> const OutboundMessage& {
        std::vector<Json> probe{Json{{"webhook", true}, {"sequence", sequence}}};
        apply_share_history_filter(filter, member_id, probe);
        const bool hidden = !probe.front().contains("webhook");
        std::optional<OutboundMessage>& slot = hidden ? omitted : full;
        if (!slot) {
            Json shown = event;
            if (hidden) {
                shown.erase("webhook");
                shown["webhookOmitted"] = true;
            }
            slot = outbound_message_of(Json{{"type", "envelope"}, {"event", std::move(shown)}});
        }
        return *slot;
    }, reached);
}

// A delivered message staged for the store's writer; once durable it is
// pushed to the room's viewers and the delivery answered.
struct StagedDelivery final : StagedAnswer {
    StagedDelivery(Json event, bool repeat, Later<Result<HttpResponse>> answered)
        : StagedAnswer(std::move(event), repeat), reply(std::move(answered)) {}

    void answer(ServerState& state, AnswerPass& pass) override {
        if (outcome.load(std::memory_order_acquire) != durable) {
            reply.give(fail(error));
            return;
        }
        const std::string_view id = id_of(event);
        const Json* stored = event_by_id(state.store, id);
        push_webhook_event(state, stored != nullptr ? *stored : event, pass.first_push_to(str_field(event, "roomId")));
        reply.give(json_response(Json{{"ok", true}, {"id", id}}));
    }

    Later<Result<HttpResponse>> reply;
};

// A staged room event with this id, if any.
const StagedWrite* staged_event_with_id(const Store& store, std::string_view id) {
    for (const auto& staged : store.staged())
        if (staged->is_event() && !staged->repeat && id_of(staged->event) == id) return staged.get();
    return nullptr;
}

// Whether the room's encryption has started, among the stored events or
// those still staged.
bool room_initialized(const Store& store, std::string_view room) {
    if (room_init_event_id(store.document(), store.event_index(), room)) return true;
    return std::any_of(store.staged().begin(), store.staged().end(), [&](const auto& staged) {
        return staged->is_event() && is_text(field(staged->event, "roomId"), room) &&
               is_text(field(staged->event, "kind"), "init");
    });
}

}  // namespace

bool can_manage_webhooks(const Store& store, std::string_view user_id, std::string_view room_id, bool on_head) {
    const StateRef document = on_head ? store.head_whole_state() : store.document().whole_state();
    const Standing standing = on_head ? head_standing(store, user_id) : tw::standing(store, user_id);
    if (!standing.active()) return false;
    const auto channel = resolve_channel(document, room_id);
    if (!channel) return false;
    const ResolvedMember member = resolve_member(document.state(), user_id, standing.record);
    for (Permission permission : {Permission::manage_rooms, Permission::view_channel, Permission::send_messages})
        if (!has_permission(member, permission_name(permission), *channel)) return false;
    return find_room(document, room_id) != nullptr;
}

Result<std::string> check_webhook_ticket(const Json& claims, std::string_view body) {
    const auto issued = unsigned_integer(field(claims, "iat"));
    const auto expires = unsigned_integer(field(claims, "exp"));
    if (!issued || !expires || *issued > *expires ||
        *expires - *issued > static_cast<std::uint64_t>(kMaxWebhookTicketLifetimeSeconds))
        return fail("Invalid webhook ticket lifetime");
    if (str_field(claims, "digest") != sha256_hex(body)) return fail("Webhook body mismatch");
    return std::string(str_field(claims, "sub"));
}

namespace {

using WebhookReply = Later<Result<HttpResponse>>;

// One webhook request: who acts, its message, and what its row had checked.
struct WebhookCall {
    ServerState& state;
    std::string_view subject;
    const Json& message;
    SystemTime now;
    // "id", a UUID text; empty for an action on no record.
    std::string id = {};
    // The record with that id, staged changes included, for an action on a
    // record the subject may manage.
    Json record = {};
};

// What a row checks before its handler, in this order.
enum class WebhookTarget : std::uint8_t {
    // Nothing.
    none,
    // "id" is a UUID text.
    id,
    // Then a record with that id, as the staged changes leave it, in a room
    // the subject may manage ("Webhook unavailable" otherwise): a record
    // changed or removed there is what the request meets.
    record,
};

struct WebhookActionRow {
    std::string_view name;
    WebhookTarget target = WebhookTarget::record;
    WebhookReply (*handler)(WebhookCall& call) = nullptr;
};

// A row's handler: reads the message into its typed request with `Read`
// (`Request (const Json&)`), then runs `Handle`
// (`WebhookReply (WebhookCall&, const Request&)`) with it, after the row's
// checks.
template <auto Read, auto Handle>
WebhookReply reads_webhook(WebhookCall& call) {
    return Handle(call, Read(call.message));
}

struct WebhookNothing {};
WebhookNothing read_nothing(const Json&) { return {}; }

// "authorize": the room the ticket's holder would manage.
struct WebhookRoomRequest {
    std::string room_id;
};
WebhookRoomRequest read_room(const Json& message) { return {std::string(str_field(message, "roomId"))}; }

// "deliver": the record's revision as given (compared strictly), the job's
// id and the message's text.
struct WebhookDeliveryRequest {
    Json revision;
    std::string job_id;
    std::string content;
};
WebhookDeliveryRequest read_delivery(const Json& message) {
    return {field(message, "revision"), std::string(str_field(message, "jobId")),
            std::string(str_field(message, "content"))};
}

WebhookReply authorize(WebhookCall& call, const WebhookRoomRequest& request) {
    const CommunityState& document = call.state.store.document().state;
    if (!can_manage_webhooks(call.state.store, call.subject, request.room_id))
        return WebhookReply::ready(fail("Manage channel permission required"));
    return WebhookReply::ready(json_response(Json{{"ok", true}, {"serverId", field(document, "id")}}));
}

WebhookReply save_profile(WebhookCall& call, const WebhookProfileRequest& request) {
    return stage_edit(call.state, upsert(call.state.store, call.subject, call.id, request));
}

// A record already gone is deleted; only the owner deletes one, even where
// others may manage the room.
WebhookReply delete_record(WebhookCall& call, const WebhookNothing&) {
    const Json& existing = stored_webhook(call.state.store.head_whole_state(), call.id);
    if (existing.is_null()) return stage_edit(call.state, std::optional<DocumentChange>());
    if (!is_text(field(existing, "ownerId"), call.subject)) return WebhookReply::ready(fail("Webhook unavailable"));
    return stage_edit(call.state, remove(call.state.store, call.id));
}

// The message event is staged after the room's stored and staged events;
// once durable it is appended and indexed, then pushed to the room's
// viewers and answered. A repeat of the same job and content pushes the
// stored event again (once durable, when it is still staged).
WebhookReply deliver(WebhookCall& call, const WebhookDeliveryRequest& request) {
    ServerState& state = call.state;
    const Json& record = call.record;
    if (!is_text(field(record, "ownerId"), call.subject))
        return WebhookReply::ready(fail("Post-only webhook operation required"));
    if (!json_strict_equal(request.revision, field(record, "revision")))
        return WebhookReply::ready(fail("Webhook settings changed"));
    const std::string& job_id = request.job_id;
    if (auto checked = parse_uuid_text(job_id); !checked) return WebhookReply::ready(fail(std::move(checked.error())));
    const Json content = request.content;
    const std::string_view text = text_of(content);
    if (trim_unicode(text).empty() || count_scalars(text) > kMaxWebhookContentChars)
        return WebhookReply::ready(fail("Invalid webhook content"));
    const std::string room(str_field(record, "roomId"));
    Store& store = state.store;
    if (!room_initialized(store, room))
        return WebhookReply::ready(json_error_response(409, "Channel encryption is still being initialized"));

    const std::string& webhook_id = call.id;
    const std::string sender = std::string(kWebhookSenderPrefix) + webhook_id;
    if (const Json* stored = event_by_id(store, job_id)) {
        if (!repeats_delivery(*stored, room, sender, content))
            return WebhookReply::ready(fail("Delivery ID conflict"));
        push_webhook_event(state, *stored);
        return WebhookReply::ready(json_response(Json{{"ok", true}, {"id", job_id}}));
    }
    WebhookReply reply;
    // The same job still being stored: answered with it.
    if (const StagedWrite* staged = staged_event_with_id(store, job_id)) {
        if (!repeats_delivery(staged->event, room, sender, content))
            return WebhookReply::ready(fail("Delivery ID conflict"));
        if (store.stage(std::make_shared<StagedDelivery>(staged->event, true, reply)))
            state.store_writer_wanted = true;
        return reply;
    }
    auto sequence = next_room_sequence(store, room);
    if (!sequence) return WebhookReply::ready(fail(std::move(sequence.error())));
    const Json payload{
        {"id", webhook_id}, {"name", field(record, "name")}, {"avatar", field(record, "avatar")}, {"content", content}};
    Json event{{"id", job_id},       {"roomId", room},          {"senderId", sender},
               {"kind", "message"}, {"data", "AA=="},          {"sequence", *sequence},
               {"createdAt", format_rfc3339(call.now)}, {"webhook", payload}};
    // The row commits with its group before the event joins the document
    // and its index; a failed write leaves both as they were.
    if (store.stage(std::make_shared<StagedDelivery>(std::move(event), false, reply))) state.store_writer_wanted = true;
    return reply;
}

WebhookReply refuse_operation(WebhookCall&, const WebhookNothing&) {
    return WebhookReply::ready(fail("Post-only webhook operation required"));
}

constexpr auto kWebhookActions = std::to_array<WebhookActionRow>({
    {.name = "authorize", .target = WebhookTarget::none, .handler = reads_webhook<read_room, authorize>},
    {.name = "upsert", .target = WebhookTarget::id, .handler = reads_webhook<read_profile, save_profile>},
    {.name = "delete", .target = WebhookTarget::id, .handler = reads_webhook<read_nothing, delete_record>},
    {.name = "deliver", .handler = reads_webhook<read_delivery, deliver>},
});

// Any other action meets the checks of an action on a record, then is refused.
constexpr WebhookActionRow kUnknownWebhookAction{.name = "", .handler = reads_webhook<read_nothing, refuse_operation>};

}  // namespace

Later<Result<HttpResponse>> handle_webhook_request(ServerState& state, std::string_view subject, const Json& request,
                                                   SystemTime now) {
    const std::string_view name = str_field(request, "action");
    const auto row = std::find_if(kWebhookActions.begin(), kWebhookActions.end(),
                                  [&](const WebhookActionRow& action) { return action.name == name; });
    const WebhookActionRow& action = row == kWebhookActions.end() ? kUnknownWebhookAction : *row;
    WebhookCall call{.state = state, .subject = subject, .message = request, .now = now};
    if (action.target != WebhookTarget::none) {
        call.id = std::string(str_field(request, "id"));
        if (auto checked = parse_uuid_text(call.id); !checked)
            return WebhookReply::ready(fail(std::move(checked.error())));
    }
    if (action.target == WebhookTarget::record) {
        call.record = stored_webhook(state.store.head_whole_state(), call.id);
        if (call.record.is_null() || !can_manage_webhooks(state.store, subject, str_field(call.record, "roomId"), true))
            return WebhookReply::ready(fail("Webhook unavailable"));
    }
    return action.handler(call);
}

awaitable<Result<HttpResponse>> webhook_ingress(ServerContext& context, const ApiRequest& request) {
    if (!request.ticket) co_return fail("Community access required");
    if (request.body.size() > kMaxWebhookBodyBytes) co_return fail("Webhook request too large");
    auto subject = check_webhook_ticket(request.ticket->claims, request.body);
    if (!subject) co_return fail(std::move(subject.error()));
    auto body = parse_json(request.body, JsonLimits{.max_bytes = kMaxWebhookBodyBytes});
    if (!body) co_return fail(std::move(body.error()));
    auto work = [subject = std::move(*subject), body = std::move(*body)](ServerState& state) {
        return handle_webhook_request(state, subject, body, system_wall_clock().now());
    };
    co_return co_await answered_under_state_guard(context, std::move(work));
}

}  // namespace tw
