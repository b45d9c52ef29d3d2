#pragma once
// The community command applier: one member's administration command applied
// to a working copy of the community document. Both doors reach it: the
// socket for every command but encrypted envelopes, the HTTP owner-only
// update for "updateServer". It performs no input or output: persisting the
// copy, answering and pushing to others are the caller's work, and on any
// failure the caller drops the copy, so a handler may fail halfway.
//
// Public API
//   apply_command          the checked "requestId", the command table, the
//                          layout revision and the audit entry
//   check_request_id, kUnsupportedCommand   its first step and its answer to
//                          a type it does not know, for the socket door's
//                          message types that have no handler yet
//   community_command_types   the names of the command table
//   bump_layout_revision, audit_entry   the common tail, for moderation
//   Close codes and texts  of the kick and ban effects

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/document.hpp"

namespace tw {

// What ends a kicked or banned member's connections.
inline constexpr std::uint16_t kCloseKicked = 4005;
inline constexpr std::uint16_t kCloseBanned = 4006;
inline constexpr std::string_view kKickedReason = "You were kicked from this server. You may join again.";
inline constexpr std::string_view kBannedReason = "You were banned from this server.";

// Applies `command` of the member `actor_id` to `document`, the caller's
// working copy; `now` is the time the command is stamped with (audit
// entries, offer expiry, bans). The copy's events are not the applier's: a
// command changes the state and appends to the audit log only.
Result<void> apply_command(CommunityDocument& document, std::string_view actor_id, const Json& command,
                           SystemTime now);

// The answer to a command whose "type" is not one of the table's.
inline constexpr std::string_view kUnsupportedCommand = "Unsupported command";

// A "requestId", when the command is an object holding one, must be a UUID
// text: "Invalid request ID" for a value that is not text, the UUID reader's
// message for text that does not parse.
Result<void> check_request_id(const Json& command);

// Every "type" that `apply_command` accepts, in the table's order.
std::span<const std::string_view> community_command_types();

// Raises "channelLayoutRevision" by one; anything but a non-negative integer
// restarts it at 1. A revision at the largest value fails rather than wrap
// to 0, which clients would take for an older layout.
Result<void> bump_layout_revision(Json& document_state);

// The audit entry of `action` by `actor_id` at `now`; moderation adds its
// target and reason to it.
Json audit_entry(std::string_view action, std::string_view actor_id, SystemTime now);

}  // namespace tw
