#pragma once
// Encrypted envelopes become room events. The server never reads the
// ciphertext: it checks the envelope's form, the sender's rights and the
// room's encryption group, gives the event its place in the room (the next
// "sequence"), a sender and a time, stores it as one row and pushes it to
// every connection whose member may view the room.
//
// Public API
//   envelope_context   the few stored events that decide an envelope
//   append_envelope    the checks and the event an envelope becomes
//   stage_envelope     the checks, then the event waits for the store's writer
//   push_envelope      the event to every connection that may see it
//   push_to_room_viewers  the same with a message chosen per viewer
//   chat_or_call_room  the room events can be sent to

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/document.hpp"
#include "community/event_index.hpp"
#include "messaging/room_membership.hpp"
#include "server/outbound.hpp"
#include "server/state.hpp"
#include "server/store_writer.hpp"

namespace tw {

// The events an envelope's outcome depends on, found through the index, in
// array order: any event with the envelope's id and its action's target; of
// the room, the first "init", the last event, the commits naming the sender's
// device and the envelope's target, the target's latest join, the latest
// delete of the action's target and the sender's latest message; for a
// "join", the sender device's latest join and the account's first nine
// joins still waiting for a commit.
// The first room with this id whose "type" is "chat" or "call", the kinds
// that carry events; null when there is none.
const Json* chat_or_call_room(StateRef document, std::string_view room_id);

RoomEvents envelope_context(const EventIndex& index, const JsonList& events, std::string_view sender_id,
                            std::string_view device_id, const Json& envelope);

// Checks `envelope` from the `sender`'s device `device_id` (the sender
// resolved in `whole`) against `events` (the whole history, or the
// context above: the answer is the same) and returns the event it becomes,
// or the stored event it repeats exactly. Appends nothing; the caller
// stores a new event.
Result<Json> append_envelope(StateRef whole, const RoomEvents& events, const ResolvedMember& sender,
                             std::string_view device_id, const Json& envelope, SystemTime now);

// Whom a staged envelope answers once its group is decided: `success` when
// its row is durable, `failure(error)` when the group failed.
struct EnvelopeAnswer {
    Id16 connection_id{};
    Json success;
    std::function<Json(const Error&)> failure;
};

// A staged envelope and its answer: once its group is durable, the event is
// pushed and then the sender answered, both through the outbox, so the
// sender sees its event before the answer; a failed one is answered with
// its error.
struct StagedEnvelope final : StagedAnswer {
    StagedEnvelope(Json event, bool repeat, EnvelopeAnswer answer)
        : StagedAnswer(std::move(event), repeat), reply(std::move(answer)) {}
    void answer(ServerState& state, AnswerPass& pass) override;
    EnvelopeAnswer reply;
};

// Runs the envelope against the store's staged head (the staged events
// counted as stored for the sequence, the repeats and every check, the
// staged changes for the rooms and rights), but writes nothing: an exact
// repeat of a stored event is returned for the caller to push and answer at
// once; otherwise the event (or an exact repeat of a staged one) is staged
// with `answer`, for the store's writer to write as one row of its group,
// and nothing is returned. The caller holds the lock.
Result<std::optional<Json>> stage_envelope(ServerState& state, std::string_view sender_id,
                                           std::string_view device_id, const Json& envelope, SystemTime now,
                                           EnvelopeAnswer answer);

// Queues {"type":"envelope","event":…}, serialised once, to every live
// connection whose member has community access and may view the event's
// room, the sender's own connections included: the room's kept list of them
// goes into the outbox whole (see room_viewer_senders), and into `reached`
// when given.
void push_envelope(ServerState& state, const Json& event, ReachedQueues* reached = nullptr);

// The same walk for an event whose form depends on who reads it: `pick`
// names, for a viewer's member id, one of a few messages the caller has
// serialised once.
using ViewerMessage = std::function<const OutboundMessage&(std::string_view member_id)>;
void push_to_room_viewers(ServerState& state, std::string_view room_id, const ViewerMessage& pick,
                          ReachedQueues* reached = nullptr);

}  // namespace tw
