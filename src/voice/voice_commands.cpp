// The voice messages of the realtime connection, each its own handler:
// joining with its relay-access task, leaving, status, and the peer
// signalling. The entry checks they share are the socket door's.

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/voice_rooms.hpp"
#include "edge/abuse.hpp"
#include "edge/errors.hpp"
#include "messaging/devices.hpp"
#include "server/connection_table.hpp"
#include "server/outbound.hpp"
#include "voice/ice.hpp"
#include "voice/local_relay.hpp"
#include "voice/sfu.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

namespace asio = boost::asio;

// Admits, completes and ends voice sessions and relays signed messages between the peers of a
// call; the session table in `ServerState` is what the handlers share. A reader turns the JSON
// message into a typed request, and a handler runs it under the lock held by `VoiceCall`. A join
// first stores an unjoined session that already takes its place; issuing ICE servers then marks it
// joined or erases it, in the same step or in a spawned task that takes the lock again. Status and
// signalling demand a joined session whose room and session id match the message.
constexpr std::int64_t kPrepareWindowMs = 10'000;
constexpr std::uint32_t kPrepareLimit = 10;
constexpr std::int64_t kStatusWindowMs = 10'000;
constexpr std::uint32_t kStatusLimit = 30;
constexpr std::int64_t kRelayAccessWindowMs = 60'000;
constexpr std::uint32_t kRelayAccessLimit = 10;
// Bounds the map of per-user windows: with 4,096 of them running, a user without one is refused
// until some expire, while a user who has one goes on.
constexpr std::size_t kMaxRelayAccessWindows = 4096;
constexpr std::uint64_t kSfuPermitDelayMs = 1000;
constexpr std::int64_t kSignalWindowMs = 10'000;
// Bounds on the payload text in bytes. The reader applies this general one; a key announcement
// meets the tighter one below when it is relayed.
constexpr std::size_t kMaxPayload = 60'000;
constexpr std::size_t kMaxKeyPayload = 40'000;
constexpr std::size_t kSignatureBytes = 64;

struct Locked {
    std::optional<ServerStateLock::Guard> guard;
    ServerState& state() { return **guard; }
};

const CommunityDocument& document_of(ServerState& state) { return state.store.document(); }

// `count` is the sessions already there, without the newcomer: with 6 places, a count of 5 admits
// the sixth person and a count of 6 is refused.
Result<void> check_voice_user_limit(StateRef document, const Json& room, std::size_t count) {
    const std::uint64_t places = voice_user_limit(document, room);
    if (count < places) return {};
    return fail("This voice channel is full (" + std::to_string(places) + " people)");
}

// Sessions not yet joined count as well, so a place is taken from the moment of admission and two
// joins waiting for their servers cannot share the last one.
std::size_t count_room_voice_sessions(const ServerState& state, std::string_view room_id) {
    return static_cast<std::size_t>(std::count_if(state.voice.voice_sessions.begin(), state.voice.voice_sessions.end(),
                                                  [&](const auto& entry) { return entry.second.room_id == room_id; }));
}

// A session whose connection has left the table has no capabilities to read and is passed over, so
// one waiting for a reconnection does not hold the room to the smaller size.
bool room_has_small_voice_client(const ServerState& state, std::string_view room_id) {
    for (const auto& [id, session] : state.voice.voice_sessions) {
        if (session.room_id != room_id) continue;
        const auto connection = state.realtime.connections.find(id);
        if (connection != state.realtime.connections.end() && !connection->second.capabilities.large_voice) return true;
    }
    return false;
}

// Finds the lowest slot from `from` up to but not including `to` that no SFU session of the room
// holds: with 0, 1 and 3 taken, a search from 0 gives 2. Sessions without an SFU part hold no
// slot. A full or empty range gives nullopt. The test `slot < to` keeps the index inside `taken`.
std::optional<std::uint64_t> first_free_sfu_slot(const ServerState& state, std::string_view room_id, std::uint64_t from,
                                                  std::uint64_t to) {
    std::vector<bool> taken(static_cast<std::size_t>(to), false);
    for (const auto& [id, session] : state.voice.voice_sessions)
        if (session.room_id == room_id && session.sfu && session.sfu->slot < to) taken[session.sfu->slot] = true;
    for (std::uint64_t n = from; n < to; ++n)
        if (!taken[static_cast<std::size_t>(n)]) return n;
    return std::nullopt;
}

// Gives a link only if the provider has a local relay with an SFU, its request channel is set and
// its availability flag is up at this moment. The flag may drop later, so a returned channel is no
// promise that the SFU still answers.
std::optional<SfuChannel> available_sfu_link(const IceProvider& provider) {
    if (!provider.local_relay || !provider.local_relay->sfu) return std::nullopt;
    const SfuChannel& channel = *provider.local_relay->sfu;
    if (!channel.requests || !channel.available || !channel.available->load()) return std::nullopt;
    return channel;
}

// Drops windows that began 60 seconds ago or earlier. `admit_join` calls this before it looks a
// user up, so a window it finds is still running and needs no restart there.
void prune_relay_access_windows(ServerState& state, std::int64_t now_ms) {
    std::erase_if(state.voice.relay_access_windows, [&](const auto& entry) {
        return now_ms - static_cast<std::int64_t>(entry.second.start) >= kRelayAccessWindowMs;
    });
}

// A fixed window counted from its first message: within `length` the count
// rises (and a count above `limit` is refused, still counted); after it, the
// window starts again with this message.
bool count_in_window(std::int64_t& start, std::uint32_t& count, std::int64_t now_ms, std::int64_t length,
                     std::uint32_t limit) {
    // The increment comes first, so the count includes this message: at a limit of 10 the tenth
    // passes and the eleventh is refused. With a start of 0 and a length of 10,000, a message at
    // 9,999 counts here and one at 10,000 opens a new window.
    if (now_ms - start < length) return ++count <= limit;
    start = now_ms;
    count = 1;
    return true;
}

// What the join hands to the relay-access task, which keeps it to its end.
struct RelayAccess {
    std::shared_ptr<ServerContext> context;
    std::string user_id;
    std::string session_id;
    Id16 connection_id;
    Json request_id;
    // The permit and the slot are kept only for their lifetime: moved into the task's argument,
    // they stay taken while the servers are being issued.
    TrySemaphore::Permit permit;
    VoiceSlot in_flight;
};

// Completes the join with the issued servers, or ends the session and tells
// the member; a session that ended or changed meanwhile is left alone. True
// when the session joined: the caller tells everyone.
bool complete_relay_access(ServerState& state, const Id16& connection_id, std::string_view session_id,
                           const Json& request_id, Result<IssuedIce> issued) {
    // The session id is compared as well as the connection, because the member may have left and
    // joined again on the same connection while the servers were being issued. That newer session
    // has its own completion.
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (found == state.voice.voice_sessions.end() || found->second.session_id != session_id || found->second.joined)
        return false;
    if (!issued) {
        log_failure("voice relay access", issued.error());
        // The place is freed at once, and only the asking connection is told, under its own
        // request id. Returning false spares the caller a broadcast for a session that never
        // joined.
        state.voice.voice_sessions.erase(found);
        answer_to(state, connection_id,
                  Json{{"type", "error"}, {"requestId", request_id}, {"error", kRelayAccessFailure}});
        return false;
    }
    VoiceSession& session = found->second;
    session.joined = true;
    session.ice_servers = std::move(issued->servers);
    session.ice_expires_at = issued->expires_at_ms;
    // The expiry has just been set, and the sweep normally looks only at noted sessions; without
    // this it could miss the end of the relay access.
    note_voice_session(state, connection_id);
    return true;
}

// Tells everyone of a join or a leave now, or, when more holders of the
// lock wait (a burst of joins or leaves), leaves it to a broadcast that
// waits its turn behind them: each broadcast writes every joined session's
// state and every member's presence, and the changes queued meanwhile are
// told by one of them instead of one each. A broadcast made in between (a
// change that finds nobody waiting, a session that ends otherwise) settles
// what is owed.
void tell_voice_change(const std::shared_ptr<ServerContext>& context, ServerState& state, const WallClock& clock,
                       const asio::any_io_executor& executor, std::int64_t now_ms) {
    if (!context->server_state.has_waiters()) {
        broadcast_voice_state(state, now_ms);
        return;
    }
    // `exchange` sets the flag and hands back its old value. If a broadcast was already owed, a
    // task for it is waiting on the lock and no second one is spawned.
    if (std::exchange(state.voice.broadcast_owed, true)) return;
    // The lambda captures nothing and takes the context by value, since parameters are copied into
    // the coroutine frame while captures would die with the closure when this function returns.
    // `clock` stays a reference and must outlive the task.
    auto owed = [](std::shared_ptr<ServerContext> context, const WallClock& clock) -> asio::awaitable<void> {
        auto guard = co_await context->server_state.lock();
        // The flag is tested again under the lock, because another broadcast may have settled it
        // during the wait. The time is read afresh for the same reason: the caller's `now_ms` is
        // old by now.
        if (guard->voice.broadcast_owed) broadcast_voice_state(*guard, unix_millis(clock.now()));
    };
    asio::co_spawn(executor, owed(context, clock),
                   [](std::exception_ptr error) { log_failure("voice broadcast", error); });
}

// Issues the session's ICE servers outside the lock, then completes the
// join or ends the session. The permit and the in-flight slot go back when
// the task ends, whichever way.
asio::awaitable<void> issue_voice_relay_access(RelayAccess access, const WallClock& clock) {
    // No lock is held during this wait, so other messages go on being handled, and the session may
    // end or be replaced meanwhile. That is why nothing about it is assumed afterwards.
    auto issued = co_await issue_ice_servers(access.context->ice_provider, access.user_id, access.session_id,
                                             access.context->blocking, clock);
    auto guard = co_await access.context->server_state.lock();
    const std::int64_t now_ms = unix_millis(clock.now());
    // Sweeping first ends a session that lost its right to the call during the wait;
    // `complete_relay_access` then finds nothing and the join is not completed.
    sweep_voice_sessions(*guard, now_ms);
    if (complete_relay_access(*guard, access.connection_id, access.session_id, access.request_id, std::move(issued)))
        broadcast_voice_state(*guard, now_ms);
}

// A "requestId", a UUID text.
Result<std::string> read_request_id(const Json& message) {
    // The sender's own text is returned, not the parsed form, so that the answer carries the id
    // exactly as it was sent.
    std::string request_id(str_field(message, "requestId"));
    if (auto parsed = parse_uuid_text(request_id); !parsed) return fail(std::move(parsed.error()));
    return request_id;
}

// Counts the request and reports whether a TURN relay is available; it makes no session and takes
// no place in the room.
Result<void> prepare_call(ServerState& state, const IceProvider& provider, const Id16& connection_id,
                           const VoicePrepareRequest& request, std::string_view room_id, std::string_view session_id,
                           std::int64_t now_ms) {
    // A first request gets a window with a count of 0, which `count_in_window` raises to 1; an
    // existing window is left as it is by `try_emplace`.
    auto [window, created] = state.voice.voice_prepare_windows.try_emplace(connection_id, CountingWindow{static_cast<std::uint64_t>(now_ms), 0});
    // The stored start is unsigned while the helper changes a signed one, so it is copied out and
    // written back below. Without the write-back a restarted window would keep its old start.
    std::int64_t start = static_cast<std::int64_t>(window->second.start);
    const bool admitted = count_in_window(start, window->second.count, now_ms, kPrepareWindowMs, kPrepareLimit);
    window->second.start = static_cast<std::uint64_t>(start);
    if (!admitted) return fail("Too many voice preparation requests");
    answer_to(state, connection_id,
              Json{{"type", "voicePrepared"},
                 {"requestId", request.request_id},
                 {"roomId", room_id},
                 {"sessionId", session_id},
                 {"relayAvailable", has_turn_relay(provider)}});
    return {};
}

// The join's checks and its new session; the permit and the in-flight slot
// it took come back for the relay-access task.
struct Admitted {
    TrySemaphore::Permit permit;
    VoiceSlot in_flight;
};
// There are three outcomes: an error refuses the join, an empty optional means this connection
// already has that very session, and an `Admitted` means a new unjoined session is in the table,
// which the caller must see completed or erased. The session is stored last, once the permit and
// the slot are held, so a refusal on the way leaves no new session behind and gives back what was
// acquired.
Result<std::optional<Admitted>> admit_join(ServerContext& context, ServerState& state, const Id16& connection_id,
                                           const Json& identity, const VoiceJoinRequest& request,
                                           std::string_view user_id, std::string_view room_id,
                                           std::string_view session_id, std::int64_t now_ms) {
    if (auto current = state.voice.voice_sessions.find(connection_id); current != state.voice.voice_sessions.end()) {
        // A repeated join gets a fresh broadcast instead of a second session, and so spends no
        // permit and no relay access. Another room or session id needs a leave first.
        if (current->second.room_id != room_id || current->second.session_id != session_id)
            return fail("Leave your current call first");
        broadcast_voice_state(state, now_ms);
        return std::optional<Admitted>();
    }
    const std::string device_id = device_id_of(identity);
    // This runs before the count, so that a session the device had on an older connection does not
    // hold a place against its own rejoin. Sessions ended here stay ended even if a later check
    // refuses the join.
    if (replace_device_voice_sessions(state, user_id, device_id, now_ms))
        return fail("You are already in a call on another connection");
    const CommunityDocument& document = document_of(state);
    const Room* room = find_room(document, room_id);
    if (!room) return fail("Channel not found");
    const std::size_t count = count_room_voice_sessions(state, room_id);
    if (auto room_free = check_voice_user_limit(document, *room, count); !room_free) return fail(std::move(room_free.error()));

    // `at` throws for an unknown connection; the entry checks made before the handler guarantee a
    // registered one.
    const bool large_voice = state.realtime.connections.at(connection_id).capabilities.large_voice;
    const IceProvider& provider = *context.ice_provider;
    std::optional<SfuChannel> sfu;
    if (voice_user_limit(document, *room) <= kMeshVoiceRoomPlaces) {
        // A mesh room may fill to its own limit only if the newcomer and every connected
        // participant support large calls. One client without that support, on either side, caps
        // the room at `kSmallVoiceRoomPlaces`, tested against the count before the newcomer.
        if (!(large_voice && !room_has_small_voice_client(state, room_id)) && count >= kSmallVoiceRoomPlaces)
            return fail("Update older participants' clients to use more than six video-room places");
    } else {
        // Above the mesh size there is no fallback: the client must support both large calls and
        // SFU encryption, and the SFU link must be up now.
        if (!large_voice || !request.sfu_e2ee)
            return fail("Update Tessellwind to join this encrypted voice-only room");
        sfu = available_sfu_link(provider);
        if (!sfu) return fail("The embedded voice SFU is unavailable");
    }
    // Searched for a mesh room too, though the number is stored only in a session with an SFU
    // part.
    const auto slot = first_free_sfu_slot(state, room_id, 0, kLargestVoiceRoomPlaces);
    if (!slot) return fail("This voice room is full");

    if (issues_relay_access(provider)) {
        prune_relay_access_windows(state, now_ms);
        auto& windows = state.voice.relay_access_windows;
        const std::string user(user_id);
        if (!windows.contains(user) && windows.size() >= kMaxRelayAccessWindows)
            return fail("Voice relay access is temporarily busy");
        CountingWindow& window = windows.try_emplace(user, CountingWindow{static_cast<std::uint64_t>(now_ms), 0}).first->second;
        // Tested before it is raised: counts 0 to 9 pass, so a user gets ten joins in one window,
        // and a refused eleventh is not counted.
        if (window.count >= kRelayAccessLimit) return fail("Too many relay access requests");
        ++window.count;
    }
    auto permit = context.sfu_permits.try_acquire();
    if (!permit) return fail(throttled_error(kSfuPermitDelayMs));
    // If this is refused, `permit` goes back as the function returns.
    auto in_flight = try_acquire_inflight(context.account_limiter, user_id);
    if (!in_flight) return fail(std::move(in_flight.error()));

    VoiceSession session;
    session.user_id = std::string(user_id);
    session.device_id = device_id;
    session.room_id = std::string(room_id);
    session.session_id = std::string(session_id);
    // Set only for rooms above the mesh size. Its presence later decides which limits and which
    // kind of message `relay_signal` accepts from the session.
    if (sfu) session.sfu.emplace(std::move(*sfu), uuid_text(connection_id), std::string(session_id), *slot);
    session.relay_provider = std::string(relay_provider_label(provider));
    session.status_window_start = now_ms;
    session.signal_window_start = now_ms;
    session.trickle_ice = request.trickle_ice;
    state.voice.voice_sessions.emplace(connection_id, std::move(session));
    note_voice_session(state, connection_id);
    return std::optional<Admitted>(Admitted{std::move(*permit), std::move(*in_flight)});
}

Result<void> update_status(ServerState& state, const Id16& connection_id, const VoiceStatusRequest& status,
                          std::string_view room_id, std::string_view session_id, std::int64_t now_ms) {
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (found == state.voice.voice_sessions.end()) return fail("Join the call first");
    VoiceSession& session = found->second;
    // Both ids must match, so a late status meant for an earlier call cannot change the present
    // one.
    if (!session.joined || session.room_id != room_id || session.session_id != session_id)
        return fail("Call session changed");
    if (!count_in_window(session.status_window_start, session.status_count, now_ms, kStatusWindowMs, kStatusLimit))
        return fail("Too many voice status updates");
    // The message was counted before this comparison, so repeating an unchanged status still uses
    // up the 30 allowed in ten seconds. Only a real change is broadcast, and only as presence.
    if (session.muted != status.muted || session.deafened != status.deafened) {
        session.muted = status.muted;
        session.deafened = status.deafened;
        broadcast_voice_presence(state, now_ms);
    }
    return {};
}

// "voiceSignal" and "voiceKey": a signed opaque payload relayed with the
// sender's device added.
Result<void> relay_signal(ServerState& state, const Id16& connection_id, const Json& identity,
                          const VoiceSignalRequest& message, bool is_signal, std::string_view room_id,
                          std::string_view session_id, std::int64_t now_ms) {
    // The key must be the one in the connection's own identity, so that the `publicKey` and the
    // `senderId` passed on belong to the same device.
    if (!same_json(message.public_key, device_public_key_of(identity))) return fail("Voice identity mismatch");
    if (!message.payload) return fail(message.payload.error());
    const std::string_view payload = *message.payload;
    if (!message.signature) return fail(message.signature.error());
    // For "voiceKey" the reader leaves a successful value here, so this check can refuse only a
    // signal.
    if (!message.target_session_id) return fail(message.target_session_id.error());
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (found == state.voice.voice_sessions.end()) return fail("Join this call before signaling");
    VoiceSession& session = found->second;
    if (!session.joined || session.room_id != room_id || session.session_id != session_id)
        return fail("Join this call before signaling");
    // Unlike `count_in_window`, this window includes its end: a message 10,000 ms after the start
    // still counts in it, and one at 10,001 starts anew. The count rises before the limit is
    // tested, so refused messages count too.
    if (now_ms - session.signal_window_start > kSignalWindowMs) {
        session.signal_window_start = now_ms;
        session.signal_count = 1;
    } else {
        ++session.signal_count;
    }
    // An SFU session gets 100 whether or not it trickles. In a mesh call, trickled ICE sends its
    // candidates in separate messages and so gets 200, against 60 without it.
    const std::uint32_t limit = session.sfu ? 100 : session.trickle_ice ? 200 : 60;
    if (session.signal_count > limit) return fail("Too many call signals");

    const std::string sender_id = device_id_of(identity);
    if (!is_signal) {
        // The reader let through up to 60,000 bytes; an announcement of 40,001 is refused here, as
        // is one from a session without an SFU part.
        if (!session.sfu || payload.size() > kMaxKeyPayload) return fail("Invalid SFU key announcement");
        const Json relayed = {{"type", "voiceKey"},          {"roomId", room_id},
                              {"sessionId", session_id},     {"senderId", sender_id},
                              {"payload", payload},          {"publicKey", message.public_key},
                              {"signature", *message.signature}};
        // Serialised once for every recipient.
        std::vector<ConnectionSender> recipients;
        // Skips the sender, peers still waiting for their ICE servers, and sessions whose
        // connection is gone. An announcement that finds no recipient still succeeds.
        for (const auto& [id, other] : state.voice.voice_sessions) {
            if (id == connection_id || !other.joined || !other.sfu || other.room_id != room_id) continue;
            if (auto it = state.realtime.connections.find(id); it != state.realtime.connections.end())
                recipients.push_back(it->second.sender);
        }
        state.outbox->add(outbound_message_of(relayed), std::move(recipients));
        return {};
    }
    if (session.sfu) return fail("SFU rooms use encrypted audio forwarding");
    const Json& target_id = message.target_id;
    const std::string_view target_device = text_of(target_id);
    const std::string_view target_session = *message.target_session_id;
    // Session id and device must both match, so a signal meant for a participant's earlier session
    // does not reach a newer one. The first match gets it and ends the search.
    for (const auto& [id, other] : state.voice.voice_sessions) {
        if (id == connection_id || !other.joined || other.room_id != room_id || other.session_id != target_session)
            continue;
        const auto connection = state.realtime.connections.find(id);
        if (connection == state.realtime.connections.end() || device_id_of(connection->second.identity) != target_device)
            continue;
        send_to(state, id,
                           Json{{"type", "voiceSignal"},
                                {"roomId", room_id},
                                {"sessionId", session_id},
                                {"senderId", sender_id},
                                {"targetId", target_id},
                                {"targetSessionId", target_session},
                                {"payload", payload},
                                {"publicKey", message.public_key},
                                {"signature", *message.signature}});
        return {};
    }
    // A target that has not joined yet, is in another room or is waiting for a reconnection gets
    // the sender this same answer.
    return fail("Call participant has left");
}

// The signed payload's fields, in the order they are checked; "targetSessionId"
// only for a signal.
Result<VoiceSignalRequest> read_signal_fields(const Json& message, bool is_signal) {
    VoiceSignalRequest request{field(message, "publicKey"), std::string(str_field(message, "payload")),
                               std::string(str_field(message, "signature")), std::string(), field(message, "targetId")};
    // Refusals are stored in the request rather than returned, because `relay_signal` tests the
    // sender's key before it reports them.
    if (request.payload->empty() || request.payload->size() > kMaxPayload) request.payload = fail("Invalid voice payload");
    // The decoded length decides: 64 bytes arrive as 88 characters of padded base64. The text
    // itself is kept and relayed undecoded.
    if (auto signature = base64_decode_checked(*request.signature); !signature)
        request.signature = fail(std::move(signature.error()));
    else if (signature->size() != kSignatureBytes)
        request.signature = fail("Invalid voice signature");
    if (is_signal) {
        request.target_session_id = std::string(str_field(message, "targetSessionId"));
        if (auto parsed = parse_uuid_text(*request.target_session_id); !parsed)
            request.target_session_id = fail(std::move(parsed.error()));
    }
    return request;
}

}  // namespace

Result<VoiceLeaveRequest> read_voice_leave(const Json&) { return VoiceLeaveRequest{}; }

Result<VoiceJoinRequest> read_voice_join(const Json& message) {
    auto request_id = read_request_id(message);
    if (!request_id) return fail(std::move(request_id.error()));
    return VoiceJoinRequest{std::move(*request_id), is_true(field(message, "sfuE2ee")),
                            is_true(field(message, "trickleIce"))};
}

Result<VoicePrepareRequest> read_voice_prepare(const Json& message) {
    auto request_id = read_request_id(message);
    if (!request_id) return fail(std::move(request_id.error()));
    return VoicePrepareRequest{std::move(*request_id)};
}

Result<VoiceStatusRequest> read_voice_status(const Json& message) {
    const Json& muted = field(message, "muted");
    const Json& deafened = field(message, "deafened");
    // Only JSON booleans pass, so 0 or 1 is refused; when both fields are wrong, the mute state is
    // the one reported.
    if (!muted.is_boolean()) return fail("Invalid mute state");
    if (!deafened.is_boolean()) return fail("Invalid deafen state");
    return VoiceStatusRequest{muted.get<bool>(), deafened.get<bool>()};
}

Result<VoiceSignalRequest> read_voice_signal(const Json& message) { return read_signal_fields(message, true); }

Result<VoiceSignalRequest> read_voice_key(const Json& message) { return read_signal_fields(message, false); }

// Leaving a session that is gone, or naming another session id, succeeds and changes nothing.
// `remove_voice_session` tells nobody, which lets a burst of leaves share one broadcast through
// `tell_voice_change`.
asio::awaitable<Result<void>> voice_leave(VoiceCall& call, const VoiceLeaveRequest&) {
    ServerState& state = call.state();
    const auto found = state.voice.voice_sessions.find(call.connection_id);
    if (found != state.voice.voice_sessions.end() && found->second.session_id == call.session_id &&
        remove_voice_session(state, call.connection_id))
        tell_voice_change(call.context, state, call.clock, co_await asio::this_coro::executor, call.now_ms);
    co_return Result<void>();
}

// The flag passed on must agree with the one `read_voice_signal` used, since the target session is
// read and checked only for a signal.
asio::awaitable<Result<void>> voice_signal(VoiceCall& call, const VoiceSignalRequest& request) {
    co_return relay_signal(call.state(), call.connection_id, call.identity, request, true, call.room_id,
                           call.session_id, call.now_ms);
}

asio::awaitable<Result<void>> voice_key(VoiceCall& call, const VoiceSignalRequest& request) {
    co_return relay_signal(call.state(), call.connection_id, call.identity, request, false, call.room_id,
                           call.session_id, call.now_ms);
}

asio::awaitable<Result<void>> voice_status(VoiceCall& call, const VoiceStatusRequest& request) {
    co_return update_status(call.state(), call.connection_id, request, call.room_id, call.session_id, call.now_ms);
}

asio::awaitable<Result<void>> voice_prepare(VoiceCall& call, const VoicePrepareRequest& request) {
    co_return prepare_call(call.state(), *call.context->ice_provider, call.connection_id, request, call.room_id,
                           call.session_id, call.now_ms);
}

// The lock is handed over with the guard, so `call.state()` must not be used after this; the
// guard's new holder governs its release.
asio::awaitable<Result<void>> voice_sfu_offer(VoiceCall& call, const SfuOfferRequest& request) {
    co_return co_await sfu_offer(call.context, std::move(call.guard), call.connection_id, request, call.room_id,
                                 call.session_id, call.clock);
}

asio::awaitable<Result<void>> voice_sfu_candidate(VoiceCall& call, const SfuCandidateRequest& request) {
    co_return co_await sfu_candidate(std::move(call.guard), call.connection_id, request, call.room_id,
                                     call.session_id, call.clock);
}

// Admits the join, then completes it in one of two ways: local credentials finish it under the
// lock already held, while Cloudflare TURN leaves it to a spawned task. On the second way success
// means only that the join was admitted; the member learns the outcome later.
asio::awaitable<Result<void>> voice_join(VoiceCall& call, const VoiceJoinRequest& request) {
    ServerContext& context = *call.context;
    ServerState& state = call.state();
    const Json request_id = request.request_id;
    auto admitted = admit_join(context, state, call.connection_id, call.identity, request, call.user_id,
                               call.room_id, call.session_id, call.now_ms);
    if (!admitted) co_return fail(std::move(admitted.error()));
    // The session already existed and `admit_join` has sent its broadcast, so there is nothing to
    // issue.
    if (!*admitted) co_return Result<void>();
    if (!context.ice_provider->cloudflare_turn) {
        // Nothing to wait for: the credentials are two HMACs away, so the
        // join completes in this step, as a task that got the lock at once
        // would; the permit and the slot go back with it.
        if (complete_relay_access(
                state, call.connection_id, call.session_id, request_id,
                issue_local_ice_servers(*context.ice_provider, call.user_id, call.session_id, call.now_ms)))
            tell_voice_change(call.context, state, call.clock, co_await asio::this_coro::executor, call.now_ms);
        // A failure to issue was already answered by `complete_relay_access`; returning an error
        // here would answer the message twice.
        co_return Result<void>();
    }
    // The task starts once the lock is let go.
    call.guard.reset();
    // The task can outlive this call, so it gets copies and the moved permit and slot instead of
    // references into `call`. Only the clock is passed by reference and must live on. With the
    // guard gone, `state` may no longer be used here.
    RelayAccess access{call.context,
                       call.user_id,
                       call.session_id,
                       call.connection_id,
                       request_id,
                       std::move((*admitted)->permit),
                       std::move((*admitted)->in_flight)};
    asio::co_spawn(co_await asio::this_coro::executor, issue_voice_relay_access(std::move(access), call.clock),
                   [](std::exception_ptr error) { log_failure("voice relay access", error); });
    co_return Result<void>();
}

}  // namespace tw
