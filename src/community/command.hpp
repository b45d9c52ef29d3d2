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

    CommunityState& state() const { return document.state; }
};

inline const Json& message_of(const CommandCall& call) { return call.command; }

// A command's own work.
using CommandHandler = Result<void> (*)(CommandCall& call);
// A check or preparation several commands share, run before the handler;
// its refusal is the command's answer.
using CommandStep = Result<void> (*)(CommandCall& call);

// The handler that reads the command into its typed request with `Read`
// (`Result<Request> (const Json&)`), then runs `Handle`
// (`Result<void> (CommandCall&, const Request&)`); after the steps, so a
// step's refusal still comes first.
template <auto Read, auto Handle>
inline constexpr CommandHandler reads_command = read_and_handle<Read, Handle, CommandCall>;

}  // namespace tw
