/*
 * Turns a member's envelope into a room event, stages it for writing and delivers it to the room's
 * viewers. stage_envelope gathers the relevant stored and staged events, append_envelope checks
 * the envelope against them and builds the event, and the result waits in the store as a
 * StagedEnvelope. Once the outcome of the write is known, its answer method pushes a durable event
 * to the viewers and then replies to the sender. Outgoing messages pass through the state's
 * outbox, so the order in which they are added matters.
 */
#include "messaging/room_events.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <span>

#include "community/domain.hpp"
#include "community/roles.hpp"
#include "edge/errors.hpp"
#include "messaging/message_actions.hpp"
#include "messaging/room_viewers.hpp"
#include "messaging/slow_mode.hpp"
#include "server/outbound.hpp"

namespace tw {

namespace {

// Bounds "data" and "welcome" separately, so a commit may carry this much in each.
constexpr std::size_t kMaxPayloadChars = 180'000;
constexpr std::size_t kMaxTargetBytes = 100;
// Enough waiting joins of one account to tell "more than seven others"
// whatever the sending device is.
constexpr std::size_t kWaitingJoinsNeeded = 9;
constexpr std::string_view kKinds[] = {"message", "action", "commit", "init", "join"};

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Tests the alphabet only and accepts the empty text, so callers see to the length themselves:
// "data" through the minimum of 1 given to text_field, "welcome" by its own check for emptiness.
bool is_base64_text(std::string_view text) { return std::all_of(text.begin(), text.end(), is_base64_char); }

// An exact resend: same sender and device, and every field as sent (a
// missing key equals a missing key or a null). "data" is stored trimmed, so
// it is compared in that form: a client that retries an envelope whose
// payload carried surrounding white space gets its stored event back.
bool repeats(const Json& stored, std::string_view sender_id, std::string_view device_id, const Json& envelope,
             std::string_view data) {
    // "sequence" and "createdAt" are left out because the server adds them and a resend cannot
    // match them; the id has already been matched by the caller.
    static constexpr std::string_view kCompared[] = {"roomId", "kind", "targetId", "welcome", "action",
                                                     "notification"};
    return is_text(field(stored, "senderId"), sender_id) && sending_device(stored) == device_id &&
           is_text(field(stored, "data"), data) &&
           std::all_of(std::begin(kCompared), std::end(kCompared), [&](std::string_view key) {
               return json_strict_equal(field(stored, key), field(envelope, key));
           });
}

// Looks at shape only. Whether "welcome" and "targetId" belong to this kind of envelope is decided
// later in append_envelope, after the resend check.
Result<void> check_envelope_fields(const Json& envelope) {
    if (auto checked = check_notification(envelope); !checked) return checked;
    if (envelope.contains("welcome")) {
        const Json& welcome = envelope["welcome"];
        if (!welcome.is_string() || text_of(welcome).empty() || text_of(welcome).size() > kMaxPayloadChars ||
            !is_base64_text(text_of(welcome)))
            return fail("Invalid welcome");
    }
    if (envelope.contains("targetId")) {
        const Json& target = envelope["targetId"];
        if (!target.is_string() || text_of(target).size() > kMaxTargetBytes) return fail("Invalid target");
    }
    return {};
}

// Relies on the room's last event in the list being its newest. envelope_context adds the stored
// event with the highest sequence, and stage_envelope appends staged events after it: with 41
// stored and 42 staged, the next envelope gets 43. Without the staged one, two envelopes waiting
// for the same write would both become 42. An empty room starts at 1.
Result<std::uint64_t> next_sequence(const RoomEvents& room_events) {
    if (room_events.empty()) return 1;
    const auto last = unsigned_integer(field(*room_events.back(), "sequence"));
    if (!last) return 1;
    // A room at the end of the range refuses new events; wrapping to 0 would
    // reorder its history.
    if (*last == std::numeric_limits<std::uint64_t>::max()) return fail("Invalid sequence");
    return *last + 1;
}

void add_position(std::set<std::size_t>& positions, const TextMap<std::size_t>& map, std::string_view key) {
    if (auto it = map.find(key); it != map.end()) positions.insert(it->second);
}

void add_position(std::set<std::size_t>& positions, const EventIds& ids, std::string_view key) {
    if (auto slot = ids.find(key)) positions.insert(*slot);
}

}  // namespace

// A room of another type gives null just as an unknown id does. The result points into the
// document, so it must not be kept past a change to that state.
const Json* chat_or_call_room(StateRef document, std::string_view room_id) {
    for (const Json& room : document.rooms()) {
        const std::string_view type = str_field(room, "type");
        if (is_text(field(room, "id"), room_id) && (type == "chat" || type == "call")) return &room;
    }
    return nullptr;
}

// Picks through the index the few events that the checks in append_envelope consult, so the cost
// does not grow with the length of the room's history. A check that comes to need another event
// must have it added here, or it will treat that event as absent.
RoomEvents envelope_context(const EventIndex& index, const JsonList& events, std::string_view sender_id,
                            std::string_view device_id, const Json& envelope) {
    // An ordered set, so an event reached by several routes is picked once and the result runs in
    // slot order: positions 12, 5 and 12 yield the events at 5 and 12.
    std::set<std::size_t> positions;
    const std::string_view action_target = str_field(field(envelope, "action"), "targetId");
    // These two lookups span all rooms. An id used in another room must still count as taken,
    // whereas an action's target from another room is dropped later by the room filter and
    // reported as not found.
    add_position(positions, index.ids, str_field(envelope, "id"));
    add_position(positions, index.ids, action_target);
    if (const RoomEventIndex* room = index.room(str_field(envelope, "roomId"))) {
        const std::string_view target = str_field(envelope, "targetId");
        if (room->first_init) positions.insert(*room->first_init);
        // The event with the highest sequence, from which next_sequence counts on.
        if (!room->sequences.empty()) positions.insert(room->sequences.rbegin()->second);
        add_position(positions, room->commits, device_id);
        add_position(positions, room->commits, target);
        add_position(positions, room->joins, target);
        // Lets is_message_deleted see an earlier delete of the same target; without it, a deleted
        // message could still be edited or pinned.
        add_position(positions, room->deletes, action_target);
        add_position(positions, room->messages, sender_id);
        if (is_text(field(envelope, "kind"), "join")) {
            add_position(positions, room->joins, device_id);
            if (auto pending = room->pending_joins.find(sender_id); pending != room->pending_joins.end()) {
                std::vector<std::size_t> waiting;
                for (const auto& [device, position] : pending->second) waiting.push_back(position);
                std::sort(waiting.begin(), waiting.end());
                // Keeps the nine lowest positions. Taking the minimum matters because resize would
                // otherwise pad a shorter list with zeros and pull slot 0 into the context.
                waiting.resize(std::min(waiting.size(), kWaitingJoinsNeeded));
                positions.insert(waiting.begin(), waiting.end());
            }
        }
    }
    RoomEvents picked;
    picked.reserve(positions.size());
    for (std::size_t position : positions)
        if (const Json* event = events.at_slot(position)) picked.push_back(event);
    return picked;
}

// Checks and builds but stores nothing; the caller stages the result. The order of checks is part
// of the behaviour: shape, room and rights come first, then the resend test, then membership,
// action and slow mode. A retry of an accepted message therefore gets its earlier event back
// rather than a slow mode refusal, but a sender who has since lost the right to view the room is
// refused even on a retry.
Result<Json> append_envelope(StateRef whole, const RoomEvents& events, const ResolvedMember& sender,
                             std::string_view device_id, const Json& envelope, SystemTime now) {
    const std::string_view sender_id = sender.user_id;
    if (auto checked = check_envelope_fields(envelope); !checked) return fail(std::move(checked.error()));
    auto room_id = uuid_field(envelope, "roomId");
    if (!room_id) return fail(std::move(room_id.error()));
    auto id = uuid_field(envelope, "id");
    if (!id) return fail(std::move(id.error()));
    auto data = text_field(envelope, "data", 1, kMaxPayloadChars);
    if (!data) return fail(std::move(data.error()));
    if (!is_base64_text(*data)) return fail("Invalid encrypted envelope");

    const Json* room = chat_or_call_room(whole, *room_id);
    if (room == nullptr) return fail("Channel not found");
    const auto channel = resolve_channel(whole, *room_id);
    if (!channel || !has_permission(sender, permission_name(Permission::view_channel), *channel))
        return fail("View channel permission required");
    const std::string_view kind = str_field(envelope, "kind");
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return fail("Invalid envelope kind");
    const std::string_view action_type = str_field(field(envelope, "action"), "type");
    // Pins and deletes are exempt because check_action weighs their own rights, so a member who
    // may not send can still delete an earlier message of theirs. A "message" carrying such an
    // action also gets past this test, but is refused below as having an unexpected action.
    if ((kind == "message" || kind == "action") && action_type != "pin" && action_type != "delete" &&
        !has_permission(sender, permission_name(Permission::send_messages), *channel))
        return fail("Send messages permission required");

    RoomEvents room_events;
    std::copy_if(events.begin(), events.end(), std::back_inserter(room_events),
                 [&](const Json* e) { return is_text(field(*e, "roomId"), *room_id); });
    // Searches the whole context rather than room_events, so an id taken in another room is
    // noticed; "roomId" then differs in repeats and the envelope is refused.
    const auto same_id = std::find_if(events.begin(), events.end(), [&](const Json* e) { return id_of(*e) == *id; });
    if (same_id != events.end()) {
        if (repeats(**same_id, sender_id, device_id, envelope, *data)) return **same_id;
        return fail("Message ID already used");
    }

    if (auto member = check_membership(whole, *room, room_events, sender_id, device_id, envelope, *data, now);
        !member)
        return fail(std::move(member.error()));
    // An action names its target inside "action", so a top-level "targetId" is left to commits.
    if (kind != "commit" && (envelope.contains("targetId") || envelope.contains("welcome")))
        return fail("Unexpected membership fields");
    if (kind != "action" && envelope.contains("action")) return fail("Unexpected message action");
    if (kind == "action") {
        if (auto acted = check_action(*channel, room_events, sender, field(envelope, "action")); !acted)
            return fail(std::move(acted.error()));
    }
    if (kind == "message") {
        // Edits, reactions and other actions do not wait; new messages alone are held to the
        // room's pace.
        if (const auto wait = slow_mode_wait_ms(whole, *room, room_events, sender_id, now); wait > 0)
            return fail(slow_mode_error(wait));
    }
    auto sequence = next_sequence(room_events);
    if (!sequence) return fail(std::move(sequence.error()));

    Json event{{"type", "envelope"},    {"id", *id},
               {"roomId", *room_id},    {"kind", kind},
               {"data", *data},         {"senderId", sender_id},
               {"sequence", *sequence}, {"createdAt", format_rfc3339(now)}};
    // Absent when the device id equals the account id, so readers of the sending device have to
    // allow for the missing field.
    if (device_id != sender_id) event["senderDeviceId"] = device_id;
    // Any other key the client sent is dropped here, so a new optional field has to be listed to
    // be stored; one that matters for telling resends apart belongs in kCompared too.
    for (std::string_view key : {"targetId", "welcome", "action", "notification"})
        if (envelope.contains(key)) event[std::string(key)] = envelope[key];
    return event;
}

// Has three outcomes. An error is a refusal; an event means it was already stored and the caller
// can answer at once, with the given answer left unused; an empty optional means the envelope is
// staged and the reply follows from StagedEnvelope::answer.
Result<std::optional<Json>> stage_envelope(ServerState& state, std::string_view sender_id,
                                           std::string_view device_id, const Json& envelope, SystemTime now,
                                           EnvelopeAnswer answer) {
    Store& store = state.store;
    const CommunityDocument& document = store.document();
    RoomEvents context = envelope_context(store.event_index(), document.events, sender_id, device_id, envelope);
    // The staged events follow every stored one; the few of this room (and
    // any with the envelope's id or its action's target) join the context.
    const std::string_view room_id = str_field(envelope, "roomId");
    const std::string_view id = str_field(envelope, "id");
    const std::string_view action_target = str_field(field(envelope, "action"), "targetId");
    const StagedWrite* same_id = nullptr;
    for (const auto& staged : store.staged()) {
        // A staged repeat holds the same event as the entry it repeats, so taking it in as well
        // would put that event into the context twice.
        if (!staged->is_event() || staged->repeat) continue;
        const Json& event = staged->event;
        const std::string_view event_id = id_of(event);
        // The emptiness tests here and below keep an envelope without an id or action target from
        // matching on empty text.
        if (!id.empty() && event_id == id) same_id = staged.get();
        if (str_field(event, "roomId") == room_id || (!id.empty() && event_id == id) ||
            (!action_target.empty() && event_id == action_target))
            context.push_back(&event);
    }
    // Checked against the staged changes too: a room removed or a right
    // withdrawn by one of them is gone for this envelope.
    auto event = append_envelope(store.head_whole_state(), context, resolve_head_member(store, sender_id), device_id,
                                 envelope, now);
    if (!event) return fail(std::move(event.error()));
    if (const Json* stored = event_by_id(store, id_of(*event))) {
        if (!json_strict_equal(*stored, *event)) return fail("Message ID already used");
        return std::optional<Json>(std::move(*event));
    }
    bool repeat = false;
    // The first copy is still waiting for its write, so this resend cannot be confirmed yet. It is
    // staged as a repeat to wait for an outcome of its own, and carries the first copy's sequence
    // instead of a new one.
    if (same_id != nullptr) {
        if (!json_strict_equal(same_id->event, *event)) return fail("Message ID already used");
        repeat = true;
    }
    if (store.stage(std::make_shared<StagedEnvelope>(std::move(*event), repeat, std::move(answer))))
        state.store_writer_wanted = true;
    return std::optional<Json>();
}

void StagedEnvelope::answer(ServerState& state, AnswerPass& pass) {
    const bool is_durable = outcome.load(std::memory_order_acquire) == durable;
    if (is_durable) push_envelope(state, event, pass.first_push_to(str_field(event, "roomId")));
    // The sender may have disconnected while the write was pending. The push above has already
    // been made for the other viewers, so only the reply is dropped.
    const auto connection = state.realtime.connections.find(reply.connection_id);
    if (connection == state.realtime.connections.end()) return;
    // After the push, through the same outbox: the sender sees its event
    // before the answer.
    const Json answer = is_durable ? reply.success : reply.failure(error);
    state.outbox->add_answer(outbound_message_of(answer), connection->second.sender);
    pass.reached.push_back(connection->second.sender.queue);
}

void push_envelope(ServerState& state, const Json& event, ReachedQueues* reached) {
    if (state.realtime.connections.empty()) return;
    // The room's list as it is kept: the same for each of its events until
    // its viewers change, so the push costs the same whatever their number.
    auto recipients = room_viewer_senders(state, str_field(event, "roomId"));
    if (!recipients || recipients->empty()) return;
    // The message is built once and shared by the whole list, rather than written out for each
    // connection.
    state.outbox->add(outbound_message_of(Json{{"type", "envelope"}, {"event", event}}), recipients);
    if (reached != nullptr) reached->add(std::move(recipients));
}

// Messages are told apart by address, not content, so pick must return the same object for viewers
// who are to share an entry, and that object must stay unchanged until the loop ends. Picks of A,
// A, B, A give three entries: A for two viewers, B for one, A for one.
void push_to_room_viewers(ServerState& state, std::string_view room_id, const ViewerMessage& pick,
                          ReachedQueues* reached) {
    // The viewers are chosen here; the queues get the message once the lock
    // is released, in the order of the pushes. Viewers in a row with the
    // same message share one entry.
    std::vector<ConnectionSender> recipients;
    const OutboundMessage* message = nullptr;
    for_each_room_viewer(state, room_id, [&](std::string_view member_id, const ConnectionEntry& entry) {
        const OutboundMessage& picked = pick(member_id);
        // The run ends when the picked object changes; the exchange hands over its recipients and
        // leaves an empty list for the next run.
        if (message != nullptr && message != &picked) state.outbox->add(*message, std::exchange(recipients, {}));
        message = &picked;
        recipients.push_back(entry.sender);
        if (reached != nullptr) reached->push_back(entry.sender.queue);
    });
    // The last run has no successor to flush it, so it goes out here. With no viewers the pointer
    // is still null and nothing is queued.
    if (message != nullptr) state.outbox->add(*message, std::move(recipients));
}

}  // namespace tw
