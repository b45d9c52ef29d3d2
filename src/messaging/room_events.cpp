#include "messaging/room_events.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "community/domain.hpp"
#include "base/blocking_pool.hpp"
#include "base/wait_list.hpp"
#include "community/roles.hpp"
#include "edge/errors.hpp"
#include "messaging/message_actions.hpp"
#include "messaging/room_viewers.hpp"
#include "messaging/slow_mode.hpp"
#include "server/outbound.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxPayloadChars = 180'000;
constexpr std::size_t kMaxTargetBytes = 100;
// Enough waiting joins of one account to tell "more than seven others"
// whatever the sending device is.
constexpr std::size_t kWaitingJoinsNeeded = 9;
constexpr std::string_view kKinds[] = {"message", "action", "commit", "init", "join"};
// An envelope gives a connection at most two messages (its push and, for
// its sender, the answer), all handed over when the pass lets the lock go.
// A group holds whatever was staged while the last one was written, a
// burst of several senders and more; answered at once it would fill the
// queue of a connection that reads as fast as it can. A pass fills at most
// a quarter of it, and the next waits its turn behind the writers of the
// last one's messages.
constexpr std::size_t kAnswersPerPass = kOutboundQueueCapacity / 8;

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

bool is_base64_text(std::string_view text) { return std::all_of(text.begin(), text.end(), is_base64_char); }

// An exact resend: same sender and device, and every field as sent (a
// missing key equals a missing key or a null). "data" is stored trimmed, so
// it is compared in that form: a client that retries an envelope whose
// payload carried surrounding white space gets its stored event back.
bool repeats(const Json& stored, std::string_view sender_id, std::string_view device_id, const Json& envelope,
             std::string_view data) {
    static constexpr std::string_view kCompared[] = {"roomId", "kind", "targetId", "welcome", "action",
                                                     "notification"};
    return is_text(field(stored, "senderId"), sender_id) && sending_device(stored) == device_id &&
           is_text(field(stored, "data"), data) &&
           std::all_of(std::begin(kCompared), std::end(kCompared), [&](std::string_view key) {
               return json_strict_equal(field(stored, key), field(envelope, key));
           });
}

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

const Json* chat_or_call_room(const CommunityState& document, std::string_view room_id) {
    for (const Json& room : array_field(document, "rooms")) {
        const std::string_view type = str_field(room, "type");
        if (is_text(field(room, "id"), room_id) && (type == "chat" || type == "call")) return &room;
    }
    return nullptr;
}

RoomEvents envelope_context(const EventIndex& index, const JsonList& events, std::string_view sender_id,
                            std::string_view device_id, const Json& envelope) {
    std::set<std::size_t> positions;
    const std::string_view action_target = str_field(field(envelope, "action"), "targetId");
    add_position(positions, index.ids, str_field(envelope, "id"));
    add_position(positions, index.ids, action_target);
    if (const RoomEventIndex* room = index.room(str_field(envelope, "roomId"))) {
        const std::string_view target = str_field(envelope, "targetId");
        if (room->first_init) positions.insert(*room->first_init);
        if (!room->sequences.empty()) positions.insert(room->sequences.rbegin()->second);
        add_position(positions, room->commits, device_id);
        add_position(positions, room->commits, target);
        add_position(positions, room->joins, target);
        add_position(positions, room->deletes, action_target);
        add_position(positions, room->messages, sender_id);
        if (is_text(field(envelope, "kind"), "join")) {
            add_position(positions, room->joins, device_id);
            if (auto pending = room->pending_joins.find(sender_id); pending != room->pending_joins.end()) {
                std::vector<std::size_t> waiting;
                for (const auto& [device, position] : pending->second) waiting.push_back(position);
                std::sort(waiting.begin(), waiting.end());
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

Result<Json> append_envelope(const CommunityState& document, const RoomEvents& events, const ResolvedMember& sender,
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

    const Json* room = chat_or_call_room(document, *room_id);
    if (room == nullptr) return fail("Channel not found");
    const auto channel = resolve_channel(document, *room_id);
    if (!channel || !has_permission(sender, permission_name(Permission::view_channel), *channel))
        return fail("View channel permission required");
    const std::string_view kind = str_field(envelope, "kind");
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return fail("Invalid envelope kind");
    const std::string_view action_type = str_field(field(envelope, "action"), "type");
    if ((kind == "message" || kind == "action") && action_type != "pin" && action_type != "delete" &&
        !has_permission(sender, permission_name(Permission::send_messages), *channel))
        return fail("Send messages permission required");

    RoomEvents room_events;
    std::copy_if(events.begin(), events.end(), std::back_inserter(room_events),
                 [&](const Json* e) { return is_text(field(*e, "roomId"), *room_id); });
    const auto same_id = std::find_if(events.begin(), events.end(), [&](const Json* e) { return id_of(*e) == *id; });
    if (same_id != events.end()) {
        if (repeats(**same_id, sender_id, device_id, envelope, *data)) return **same_id;
        return fail("Message ID already used");
    }

    if (auto member = check_membership(document, *room, room_events, sender_id, device_id, envelope, *data, now);
        !member)
        return fail(std::move(member.error()));
    if (kind != "commit" && (envelope.contains("targetId") || envelope.contains("welcome")))
        return fail("Unexpected membership fields");
    if (kind != "action" && envelope.contains("action")) return fail("Unexpected message action");
    if (kind == "action") {
        if (auto acted = check_action(*channel, room_events, sender, field(envelope, "action")); !acted)
            return fail(std::move(acted.error()));
    }
    if (kind == "message") {
        if (const auto wait = slow_mode_wait_ms(document, *room, room_events, sender_id, now); wait > 0)
            return fail(slow_mode_error(wait));
    }
    auto sequence = next_sequence(room_events);
    if (!sequence) return fail(std::move(sequence.error()));

    Json event{{"type", "envelope"},    {"id", *id},
               {"roomId", *room_id},    {"kind", kind},
               {"data", *data},         {"senderId", sender_id},
               {"sequence", *sequence}, {"createdAt", format_rfc3339(now)}};
    if (device_id != sender_id) event["senderDeviceId"] = device_id;
    for (std::string_view key : {"targetId", "welcome", "action", "notification"})
        if (envelope.contains(key)) event[std::string(key)] = envelope[key];
    return event;
}

Result<Json> accept_envelope(ServerState& state, std::string_view sender_id, std::string_view device_id,
                             const Json& envelope, SystemTime now) {
    Store& store = state.store;
    store.settle_staged();
    const CommunityDocument& document = store.document();
    const RoomEvents context = envelope_context(store.event_index(), document.events, sender_id, device_id, envelope);
    auto event = append_envelope(document.state, context, resolve_member(store, sender_id), device_id, envelope, now);
    if (!event) return event;
    if (const Json* stored = event_by_id(store, id_of(*event))) {
        if (!json_strict_equal(*stored, *event)) return fail("Message ID already used");
        return event;
    }
    if (auto appended = append_event(store, *event); !appended) return fail(std::move(appended.error()));
    return event;
}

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
    const StagedEvent* same_id = nullptr;
    for (const auto& staged : store.staged()) {
        if (staged->repeat) continue;
        const Json& event = staged->event;
        const std::string_view event_id = id_of(event);
        if (!id.empty() && event_id == id) same_id = staged.get();
        if (str_field(event, "roomId") == room_id || (!id.empty() && event_id == id) ||
            (!action_target.empty() && event_id == action_target))
            context.push_back(&event);
    }
    auto event = append_envelope(document.state, context, resolve_member(store, sender_id), device_id, envelope, now);
    if (!event) return fail(std::move(event.error()));
    if (const Json* stored = event_by_id(store, id_of(*event))) {
        if (!json_strict_equal(*stored, *event)) return fail("Message ID already used");
        return std::optional<Json>(std::move(*event));
    }
    bool repeat = false;
    if (same_id != nullptr) {
        if (!json_strict_equal(same_id->event, *event)) return fail("Message ID already used");
        repeat = true;
    }
    if (store.stage(std::make_shared<StagedEnvelope>(std::move(*event), repeat, std::move(answer))))
        state.messaging.envelope_writer_wanted = true;
    return std::optional<Json>();
}

bool answer_decided_envelopes(ServerState& state, ReachedQueues& reached) {
    // The viewers of a room are the same for each of its events in a pass.
    std::vector<std::string> rooms;
    for (std::size_t answered = 0; answered < kAnswersPerPass; ++answered) {
        auto decided = state.store.take_decided();
        if (!decided) return false;
        const auto& envelope = static_cast<const StagedEnvelope&>(*decided);
        const bool durable = envelope.outcome.load(std::memory_order_acquire) == StagedEvent::durable;
        if (durable) {
            const std::string_view room = str_field(envelope.event, "roomId");
            const bool first = std::find(rooms.begin(), rooms.end(), room) == rooms.end();
            if (first) rooms.emplace_back(room);
            push_envelope(state, envelope.event, first ? &reached : nullptr);
        }
        const auto connection = state.realtime.connections.find(envelope.answer.connection_id);
        if (connection == state.realtime.connections.end()) continue;
        // After the push, through the same outbox: the sender sees its event
        // before the answer.
        const Json answer = durable ? envelope.answer.success : envelope.answer.failure(envelope.error);
        state.outbox->add_answer(outbound_message_of(answer), connection->second.sender);
        reached.push_back(connection->second.sender.queue);
    }
    return true;
}

namespace {

// How long a pass waits between looks at writers that have not yet had
// their turn; it decides nothing but how often they are looked at.
constexpr auto kWriterLook = std::chrono::milliseconds(1);
// How long the answers wait for those writers at most: a writer that never
// gets its turn (one whose connection ends before it starts) must not hold
// up every sender's answers.
constexpr auto kWriterWaitLimit = std::chrono::milliseconds(250);

void write_envelope_groups(std::shared_ptr<ServerContext> context, boost::asio::any_io_executor executor,
                           Store& store, StagedEvents group);

void post_envelope_groups(const std::shared_ptr<ServerContext>& context, const boost::asio::any_io_executor& executor,
                          Store& store, StagedEvents group) {
    // `context` keeps the store alive should the server stop first.
    auto job = [context, executor, &store, group = std::move(group)]() mutable {
        write_envelope_groups(std::move(context), std::move(executor), store, std::move(group));
    };
    context->blocking.post(std::move(job));
}

// Whether the writer of some connection the last pass reached has not yet
// been at the messages the pass gave it; forgets those that have.
bool writers_behind(ReachedQueues& reached) {
    std::erase_if(reached, [](const auto& queue) { return !queue->consumer_behind(); });
    return !reached.empty();
}

// Until the writer of every connection the last pass reached has been at the
// messages it was given: it took them, or it waits for its socket. So the
// next pass never piles onto a queue whose writer has not had its turn,
// however late the network threads get it, up to a limit; a client that does
// not read is not waited for (its queue fills and fails, as it should).
boost::asio::awaitable<void> after_writers(ReachedQueues reached) {
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    const auto give_up = std::chrono::steady_clock::now() + kWriterWaitLimit;
    for (bool first = true; writers_behind(reached) && std::chrono::steady_clock::now() < give_up; first = false) {
        // The writers' wake-ups were posted first: one turn through the
        // queue of handlers is usually enough.
        boost::system::error_code ignored;
        if (first) {
            co_await boost::asio::post(executor, boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        } else {
            timer.expires_after(kWriterLook);
            co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        }
    }
}

// One pass, and what it reached kept for the next one to wait for.
bool answer_pass(ServerContext& context, ServerState& state) {
    ReachedQueues reached;
    const bool more = answer_decided_envelopes(state, reached);
    std::lock_guard lock(context.envelope_answers.mutex);
    context.envelope_answers.reached = std::move(reached);
    return more;
}

// Answers the decided envelopes once the lock is free, in a task that goes
// pass by pass, each of a bounded size and behind the writers of the last
// one's messages, until no group was decided during its last pass. One task
// answers at a time. While it does, a writer with its next group parks the
// group here and stops, and the next pass posts it to be written: the writer
// is at most one group ahead of the answers.
// True when the writer goes on with `next` itself.
bool answer_when_free(const std::shared_ptr<ServerContext>& context, const boost::asio::any_io_executor& executor,
                      Store& store, StagedEvents& next) {
    auto& answers = context->envelope_answers;
    {
        std::lock_guard lock(answers.mutex);
        answers.decided = true;
        if (answers.waiting) {
            answers.parked = std::move(next);
            return false;
        }
        answers.waiting = true;
    }
    detail::resume_on(detail::track_work(executor), [context, executor, &store] {
        auto answer = [](std::shared_ptr<ServerContext> context, boost::asio::any_io_executor executor,
                         Store& store) -> boost::asio::awaitable<void> {
            auto& answers = context->envelope_answers;
            for (bool done = false; !done;) {
                ReachedQueues reached;
                {
                    std::lock_guard lock(answers.mutex);
                    reached = std::move(answers.reached);
                }
                co_await after_writers(std::move(reached));
                StagedEvents parked;
                {
                    auto guard = co_await context->server_state.lock();
                    {
                        std::lock_guard lock(answers.mutex);
                        answers.decided = false;
                        parked = std::move(answers.parked);
                    }
                    if (!answer_pass(*context, *guard)) {
                        // Nothing was decided during the pass: a group
                        // decided from now on asks for a task of its own.
                        std::lock_guard lock(answers.mutex);
                        done = !answers.decided;
                        answers.waiting = !done;
                    }
                }
                if (!parked.empty()) post_envelope_groups(context, executor, store, std::move(parked));
            }
        };
        boost::asio::co_spawn(executor, answer(context, executor, store), boost::asio::detached);
    });
    return true;
}

// Whether a pass may be made here and now: no task answers, and the writers
// of the last pass have been at its messages. Only the writer starts a task,
// so none starts meanwhile.
bool may_answer_here(ServerContext& context) {
    auto& answers = context.envelope_answers;
    std::lock_guard lock(answers.mutex);
    return !answers.waiting && !writers_behind(answers.reached);
}

// On the blocking pool: writes group after group, each in one transaction
// without the server-state lock, until nothing is left staged. When more is
// staged, the next group is written at once and a task answers the last one
// once the lock is free; otherwise, when nothing holds it back, a pass is
// made here with the lock free, saving that task's wake-up, and the task
// only takes what is left.
void write_envelope_groups(std::shared_ptr<ServerContext> context, boost::asio::any_io_executor executor,
                           Store& store, StagedEvents group) {
    // Keeps the network threads' context running while the groups are
    // written, as any blocking job a task waits for does.
    auto work = detail::track_work(executor);
    while (!group.empty()) {
        write_staged_group(store, group);
        group = store.claim_staged();
        if (!group.empty()) {
            if (answer_when_free(context, executor, store, group)) continue;
            break;
        }
        bool more = true;
        if (may_answer_here(*context))
            if (auto held = context->server_state.try_lock()) more = answer_pass(*context, **held);
        if (more) {
            StagedEvents none;
            answer_when_free(context, executor, store, none);
        }
        group = store.claim_staged(true);
    }
    detail::WakeGuard wake;
    work = boost::asio::any_io_executor();
}

}  // namespace

void start_envelope_writer(const std::shared_ptr<ServerContext>& context, ServerState& state,
                           const boost::asio::any_io_executor& executor) {
    // Claimed here, in the pass that staged the group's first envelope.
    post_envelope_groups(context, executor, state.store, state.store.claim_staged(true));
}

void push_envelope(ServerState& state, const Json& event, ReachedQueues* reached) {
    if (state.realtime.connections.empty()) return;
    const OutboundMessage message = outbound_message_of(Json{{"type", "envelope"}, {"event", event}});
    push_to_room_viewers(
        state, str_field(event, "roomId"), [&](std::string_view) -> const OutboundMessage& { return message; },
        reached);
}

void push_to_room_viewers(ServerState& state, std::string_view room_id, const ViewerMessage& pick,
                          ReachedQueues* reached) {
    // The viewers are chosen here; the queues get the message once the lock
    // is released, in the order of the pushes. Viewers in a row with the
    // same message share one entry.
    std::vector<ConnectionSender> recipients;
    const OutboundMessage* message = nullptr;
    for_each_room_viewer(state, room_id, [&](std::string_view member_id, const ConnectionEntry& entry) {
        const OutboundMessage& picked = pick(member_id);
        if (message != nullptr && message != &picked) state.outbox->add(*message, std::exchange(recipients, {}));
        message = &picked;
        recipients.push_back(entry.sender);
        if (reached != nullptr) reached->push_back(entry.sender.queue);
    });
    if (message != nullptr) state.outbox->add(*message, std::move(recipients));
}

}  // namespace tw
