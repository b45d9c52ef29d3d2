#pragma once
// Permanent rooms: creating, editing and deleting them. Edits and deletions
// carry the values their sender last saw and are refused once the room has
// changed since, naming what changed. Handlers of the command applier: they
// change the working copy and leave the revision, the audit entry and the
// broadcast to their callers.
//
// Public API
//   read_room_create, read_room_update, read_room_delete   their requests
//   create_room, update_room, delete_room   the three room commands

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/command.hpp"
#include "community/domain.hpp"
#include "community/voice_rooms.hpp"

namespace tw {

inline constexpr std::uint64_t kMaxSlowModeSeconds = 21'600;

// What the room commands read. The edited room ("roomId", a UUID text) is
// checked first, so the readers refuse it; the other fields are checked
// after the member's rights and against the stored room, so each carries
// its refusal, and the "expected…" values the sender last saw are kept as
// given where they are compared as given.
struct RoomCreateRequest {
    // "roomType": "chat" or "call".
    Result<std::string> type;
    // "categoryId", resolved against the document.
    Json category_id;
    // 1 to 40 characters; "topic" 0 to 160, empty when absent.
    Result<std::string> name;
    Result<std::string> topic;
};

// A boolean setting ("shareHistory", "nsfw") that "updateRoom" names, and
// the value the sender last saw ("expected…").
struct FlagChange {
    Result<bool> value;
    std::optional<bool> expected;
};
// A limit ("userLimit", "slowModeSeconds") that "updateRoom" names: its new
// value within its maximum, and the value the sender last saw. `sent` is
// the number sent, within the maximum or not: the voice gates judge the
// size a client asks for before the limit is checked.
struct LimitChange {
    Result<std::uint64_t> value;
    std::optional<std::uint64_t> expected;
    std::optional<std::uint64_t> sent;
};
// "callQuality", normalised, and the normalised "expectedCallQuality".
struct QualityChange {
    Result<Json> next;
    Result<Json> expected;
};

// Its reader refuses nothing by itself: the voice gates read the room and
// its "userLimit" before the room is checked.
struct RoomUpdateRequest {
    Result<std::string> room_id;
    Json expected_name;
    Json expected_topic;
    Result<std::string> name;
    Result<std::string> topic;
    std::optional<FlagChange> share_history;
    std::optional<FlagChange> nsfw;
    std::optional<QualityChange> quality;
    std::optional<LimitChange> user_limit;
    std::optional<LimitChange> slow_mode;
};
struct RoomDeleteRequest {
    std::string room_id;
    Json expected_name;
};
Result<RoomCreateRequest> read_room_create(const Json& command);
RoomUpdateRequest read_room_update(const Json& command);
Result<RoomDeleteRequest> read_room_delete(const Json& command);

Result<void> create_room(CommandCall& call, const RoomCreateRequest& request);
Result<void> update_room(CommandCall& call, const RoomUpdateRequest& request);
// Removes the room with its events and scheduled events and orphans its
// files, so the call's document must be a copy that holds the events.
Result<void> delete_room(CommandCall& call, const RoomDeleteRequest& request);

}  // namespace tw
