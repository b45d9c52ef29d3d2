#pragma once
// One community command as its handler meets it. Each command type has its
// own handler, and the checks several types share are steps that run
// before it, so no handler asks again which type it serves. The caller owns
// the working copy: it persists it on success and drops it on any failure,
// so a handler or a step may fail halfway.

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/request.hpp"
#include "base/time.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"

namespace tw {

struct CommandCall {
    // The working copy.
    CommunityDocument& document;
    std::string_view actor_id;
    // The client's message, its "type" included.
    const Json& command;
    // What the command is stamped with: audit entries, offer expiry, bans.
    SystemTime now;
    // The command read into its row's request ahead of the steps; null: the
    // applier reads it before the first step.
    const HeldRequest* request = nullptr;

    CommunityState& state() const { return document.state; }
    // The state with its long lists.
    StateRef whole_state() const { return document.whole_state(); }
};

inline const Json& message_of(const CommandCall& call) { return call.command; }
inline const HeldRequest* held_of(const CommandCall& call) { return call.request; }

// A command's own work: its reader, which the applier runs before the
// steps, and the handler that takes the request it read.
struct CommandHandler {
    HeldReader read = nullptr;
    Result<void> (*run)(CommandCall& call) = nullptr;
    // The request `read` fills, and whether `read` leaves every refusal in
    // its slots (only then can the steps and gates take its fields).
    RequestType reads = nullptr;
    bool deferred = false;

    constexpr bool operator==(const CommandHandler&) const = default;
};

// The handler that reads the command into its typed request with `Read`
// (`Result<Request> (const Json&)`, or `Request (const Json&)` for a
// deferred reader), then runs `Handle`
// (`Result<void> (CommandCall&, const Request&)`); after the steps, so a
// step's refusal still comes first.
template <auto Read, auto Handle>
inline constexpr CommandHandler reads_command{hold_request<Read>, read_and_handle<Read, Handle, CommandCall>,
                                              request_type<RequestOf<Read>>, !read_refuses<Read>};

// A check or preparation several commands share, run before the handler;
// its refusal is the command's answer. It takes the fields it checks from
// the command's request (`reads`); one that reads none has no type.
struct CommandStep {
    Result<void> (*run)(CommandCall& call) = nullptr;
    RequestType reads = nullptr;

    constexpr bool operator==(const CommandStep&) const = default;
};

// The step `Check`: `Result<void> (CommandCall&, const Request&)`, taking
// the request the command's reader filled, or `Result<void> (CommandCall&)`.
template <auto Check>
constexpr CommandStep step() {
    return {run_check<Check, CommandCall>, checked_request_type<Check, CommandCall>()};
}

}  // namespace tw
