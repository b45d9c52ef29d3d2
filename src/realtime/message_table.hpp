#pragma once
// The socket door's one registry: for every client message type, the budget
// it draws on, whether it needs the current protocol level, the capability
// gates it passes, the handler it reaches (for a community command, the
// steps and handler the command applier runs; for a call, the voice
// handler), what it commits and what follows the commit. Each handler is
// bound to the reader that fills its typed request from the message once
// (reads, reads_command, reads_voice). The session, the dispatcher, the
// command path and the error reply read their rules here: a new message is
// one row, its request and reader, and its handler.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "administration/command_applier.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/later.hpp"
#include "base/request.hpp"
#include "base/semaphore.hpp"
#include "edge/abuse.hpp"
#include "messaging/devices.hpp"
#include "server/context.hpp"
#include "server/state.hpp"
#include "voice/voice.hpp"

namespace tw {

struct MessageRow;

// The session's new identity and end of access ("reauthenticate").
struct RenewedAccess {
    MemberIdentity identity;
    std::int64_t expires_at = 0;
};

// A community command's change made before the lock was taken, on the
// staged head then (see prepare_command_ahead): its answer stands only
// while that state is still the head when the command comes to be staged.
struct CommandAhead {
    CommittedState base;
    std::string user_id;
    // The command's request, read once: the step under the lock takes it.
    HeldRequest request;
    Result<std::optional<DocumentChange>> prepared;
    // Holds one of the few early changes allowed at once: each holds a copy
    // of the state until its command's step has run.
    SemaphorePermit permit;
};

// The save of a member's device and profile that "reauthenticate" needs,
// made ahead of the lock as the socket upgrade makes it: a step that finds
// the save needs a copy of the long lists does nothing but name the
// identity, and the session makes the save on the staged head without the
// lock before the step runs again, which stages it while the head still
// holds the lists it was made on (device_save_from_ahead).
struct DeviceSaveAhead {
    // The identity whose save `made` is, or that a step asked to be saved.
    std::optional<MemberIdentity> identity;
    // The save made ahead of this step, if one was; the step takes it.
    std::optional<AheadDeviceSave> made;
    // Whether the step may leave the save to be made ahead; otherwise it
    // makes the save itself, under the lock.
    bool may_defer = false;
    // Set by a step that did nothing but ask for the save of `identity`.
    bool wanted = false;
};

// Work a handler leaves for after the lock (see MessageCall).
struct UnlockedWork {
    std::move_only_function<void()> run;
    // A reply of many megabytes: it waits its turn among the server's large
    // builds (ServerContext::large_reply_builds).
    bool large = false;
    // Given once the handler's staged change is decided: the session waits
    // for it before its next message, and takes the identity, or answers
    // the message with the error.
    std::optional<Later<Result<RenewedAccess>>> renewed;
};

// Everything the handler of one message may use, in the one step that holds
// the `server_state` lock: the entry checks have passed, so the connection
// is registered and its member may use the community.
struct MessageCall {
    const ServerContext& context;
    ServerState& state;
    const Id16& connection_id;
    ConnectionEntry& connection;
    // The session's identity and end of access; "reauthenticate" replaces them.
    MemberIdentity& identity;
    std::int64_t& access_expires_at;
    bool permissions_v2;
    const std::string& user_id;
    std::string_view type;
    const Json& message;
    const MessageRow& row;
    // Where a handler leaves work that must not hold the lock (writing a
    // reply of many megabytes): the session runs it once the lock is let go,
    // before its next message. Null: the handler does the work itself.
    UnlockedWork* after_unlock = nullptr;
    // A community command's request, read by its row's reader before the
    // gates, which take their fields from it as the steps and the handler
    // do; null for the other rows.
    const HeldRequest* request = nullptr;
    // The command's change made ahead of the lock, if it was; the command
    // path takes its change.
    CommandAhead* ahead = nullptr;
    // The device save made ahead for the session, if it carries one
    // ("reauthenticate"); null: the handler makes its save itself.
    DeviceSaveAhead* device_save = nullptr;
};

using MessageHandler = Result<void> (*)(MessageCall& call);

inline const Json& message_of(const MessageCall& call) { return call.message; }
inline const HeldRequest* held_of(const MessageCall& call) { return call.request; }

// A row's handler: reads the message once into its typed request with
// `Read` (`Result<Request> (const Json&)`), then runs `Handle`
// (`Result<void> (MessageCall&, const Request&)`) with it. After the entry
// checks and the gates, so their refusals still come first.
template <auto Read, auto Handle>
inline constexpr MessageHandler reads = read_and_handle<Read, Handle, MessageCall>;
using GateCheck = Result<void> (*)(const MessageCall& call);

// A refusal a client meets before the handler: `check` runs when the
// connection has not declared `unless` (always when `unless` is null). It
// takes the fields it judges from the command's request (`reads`), whose
// reader refuses nothing by itself, so a gate meets every message.
struct Gate {
    bool ClientCapabilities::*unless = nullptr;
    GateCheck check = nullptr;
    RequestType reads = nullptr;
};

// The gate `Check`: `Result<void> (const MessageCall&, const Request&)`,
// taking the request the row's reader filled, or
// `Result<void> (const MessageCall&)` for one that reads no field.
template <auto Check>
constexpr Gate gate(bool ClientCapabilities::*unless = nullptr) {
    return {unless, run_check<Check, const MessageCall>, checked_request_type<Check, const MessageCall>()};
}

// Where a message is answered.
enum class MessageStep : std::uint8_t {
    // In the one step under the `server_state` lock, by the row's handler.
    locked,
    // By the session itself, without the lock: the heartbeat.
    heartbeat,
    // By the row's voice handler, after the voice entry checks; it holds
    // the lock for short stretches and lets it go while the relay or its SFU
    // answers.
    voice,
};

// What the command path commits for a row.
enum class Commit : std::uint8_t {
    // Nothing; the handler answers and pushes by itself.
    none,
    // The document without its events, through the command applier.
    metadata,
    // The whole document, events included: the command may remove stored events.
    whole_document,
    // One room event appended to the stored history.
    room_event,
};

// What follows a successful commit besides the snapshot and the "success".
enum class AfterCommit : std::uint8_t {
    none,
    // The target ("userId") loses its connections, with the kick's or the
    // ban's close; before the snapshot, so the snapshot no longer shows them.
    end_target_kicked,
    end_target_banned,
    // The target ("userId") is told of the offer, after the snapshot.
    offer_ownership,
};

struct MessageRow {
    std::string_view type;
    RateClass rate = RateClass::commands;
    // Refused with kPermissionsV2Refusal on a connection opened without the
    // current protocol level.
    bool permissions_v2 = false;
    MessageStep step = MessageStep::locked;
    // Run in this order, the first refusal decides; unused slots are empty.
    std::array<Gate, 3> gates{};
    MessageHandler handler = nullptr;
    Commit commit = Commit::none;
    AfterCommit after = AfterCommit::none;
    // A community command's steps and handler, which the command applier
    // runs on the working copy (handler: run_command_path).
    CommunityCommand command{};
    // A call's handler (step: voice), and whether it names a room the
    // member must be allowed to connect to ("roomId"), read before it.
    VoiceHandler voice = nullptr;
    bool voice_room = true;
    // An error answering the message carries its UUID "id" as "eventId".
    bool echo_event_id = false;
};

inline constexpr std::string_view kPermissionsV2Refusal = "Update Tessellwind to manage roles and channel permissions.";

// The row of `type`; a type that is not in the table (the empty type of a
// message without a text "type" included) gets unknown_message_row().
const MessageRow& message_row(std::string_view type);

// What an unknown type gets: the command budget and the command applier's
// answer to a type it does not know.
const MessageRow& unknown_message_row();

// Every row, in the table's order.
std::span<const MessageRow> message_rows();

}  // namespace tw
