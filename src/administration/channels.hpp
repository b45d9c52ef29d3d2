#pragma once
// Permanent rooms: creating, editing and deleting them. Edits and deletions
// carry the values their sender last saw and are refused once the room has
// changed since, naming what changed. Handlers of the command applier: they
// change the working copy and leave the revision, the audit entry and the
// broadcast to their callers.
//
// Public API
//   create_room, update_room, delete_room   the three room commands
//   read_channel_limit                      one limit field of "updateRoom"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/command.hpp"
#include "community/domain.hpp"
#include "community/voice_rooms.hpp"

namespace tw {

inline constexpr std::uint64_t kMaxSlowModeSeconds = 21'600;

Result<void> create_room(CommandCall& call);
Result<void> update_room(CommandCall& call);
// Removes the room with its events and scheduled events and orphans its
// files, so the call's document must be a copy that holds the events.
Result<void> delete_room(CommandCall& call);

// The new value of the limit `key` ("userLimit" or "slowModeSeconds") that
// an "updateRoom" command sets on `room`, checked against `maximum` and
// against the value the sender last saw (`expected_key`); none when the
// command does not name the limit. A temporary room's limits are its
// parent's and cannot be set on it.
Result<std::optional<std::uint64_t>> read_channel_limit(const Json& room, const Json& command, std::string_view key,
                                                        std::string_view expected_key, std::uint64_t maximum);

}  // namespace tw
