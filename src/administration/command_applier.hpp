#pragma once
// The community command applier: one member's administration command applied
// to a working copy of the community document. Both doors reach it: the
// socket for every command but encrypted envelopes, each with the
// CommunityCommand of its message row, and the HTTP owner-only update with
// kUpdateServerCommand. It performs no input or output: persisting the copy,
// answering and pushing to others are the caller's work, and on any failure
// the caller drops the copy, so a handler may fail halfway. The caller may
// pass the command's request read ahead (the socket door reads it before
// its gates); otherwise the applier reads it once, before the steps.
//
// Public API
//   CommunityCommand       what a command's row says of it: steps, handler,
//                          what follows
//   apply_command          the checked "requestId", the steps, the handler,
//                          the layout revision and the audit entry
//   run_command            the steps and the handler alone
//   check_request_id, kUnsupportedCommand   its first step and its answer to
//                          a type no row handles
//   bump_layout_revision, audit_entry   the common tail, for moderation
//   Close codes and texts  of the kick and ban effects

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "administration/ownership.hpp"
#include "community/command.hpp"
#include "community/document.hpp"

namespace tw {

// What ends a kicked or banned member's connections.
inline constexpr std::uint16_t kCloseKicked = 4005;
inline constexpr std::uint16_t kCloseBanned = 4006;
inline constexpr std::string_view kKickedReason = "You were kicked from this server. You may join again.";
inline constexpr std::string_view kBannedReason = "You were banned from this server.";

// What follows a successful handler: the moderation handlers write their
// own audit entry (and revision); the others get the audit entry, and the
// commands that change what members see of the layout the revision before
// it.
enum class CommandTail : std::uint8_t { audit, revision_and_audit, own };

struct CommunityCommand {
    // Run in this order before the handler; the first refusal decides;
    // unused slots are empty.
    std::array<CommandStep, 1> steps{};
    CommandHandler handler{};
    CommandTail tail = CommandTail::audit;
};

// "updateServer", which the HTTP door takes too.
inline constexpr CommunityCommand kUpdateServerCommand{.handler = reads_command<read_server_update, update_server>};

// Applies `command` ("type" `type`, described by `entry`) of the member
// `actor_id` to `document`, the caller's working copy; `now` is the time the
// command is stamped with (audit entries, offer expiry, bans). The copy's
// events are not the applier's: a command changes the state and appends to
// the audit log only. An entry without a handler is kUnsupportedCommand, after
// the request id.
Result<void> apply_command(CommunityDocument& document, std::string_view actor_id, std::string_view type,
                           const CommunityCommand& entry, const Json& command, SystemTime now,
                           const HeldRequest* request = nullptr);

// The entry's steps, then its handler, on the call's working copy.
Result<void> run_command(CommandCall& call, const CommunityCommand& entry);

// The answer to a command whose "type" no row handles.
inline constexpr std::string_view kUnsupportedCommand = "Unsupported command";

// A "requestId", when the command is an object holding one, must be a UUID
// text: "Invalid request ID" for a value that is not text, the UUID reader's
// message for text that does not parse.
Result<void> check_request_id(const Json& command);

// Raises "channelLayoutRevision" by one; anything but a non-negative integer
// restarts it at 1. A revision at the largest value fails rather than wrap
// to 0, which clients would take for an older layout.
Result<void> bump_layout_revision(Json& document_state);

// The audit entry of `action` by `actor_id` at `now`; moderation adds its
// target and reason to it.
Json audit_entry(std::string_view action, std::string_view actor_id, SystemTime now);

}  // namespace tw
