#pragma once
// Temporary voice rooms: a member opens one beside a permanent call room
// whose managers allow it, and it goes once it has stood empty for a while.
//
// Public API
//   create_temporary_room, set_temporary_room_policy   applier handlers
//   reap_temporary_rooms                               the housekeeping pass
//                                                      over temporary rooms

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/command.hpp"
#include "community/domain.hpp"
#include "server/state.hpp"
#include "server/store_writer.hpp"

namespace tw {

inline constexpr std::string_view kTemporaryRoomTopic = "Temporary room · removed when empty";
// A temporary room goes once it has been empty this long...
inline constexpr std::int64_t kTemporaryRoomEmptyMs = 15'000;
// ...and no sooner than this after it was made, so that its creator has
// time to join it.
inline constexpr std::int64_t kTemporaryRoomMinimumLifeMs = 90'000;

// The new room's id is stored in the lower-case hyphenated form whatever
// form the client sent it in, so every later command can name it and one id
// cannot be taken twice in different letter case.
// What the two commands read: the (parent) room ("roomId") as given; the
// new room's id ("newRoomId", a UUID text) and name (trimmed, 1 to 40
// characters), and the policy ("enabled", "expectedEnabled", booleans),
// which are checked after the room and the member's rights, so they carry
// their refusal.
struct TemporaryRoomRequest {
    std::string parent_id;
    Result<std::string> new_room_id;
    Result<std::string> name;
};
struct TemporaryRoomPolicyRequest {
    std::string room_id;
    Result<bool> enabled;
    std::optional<bool> expected;
};
Result<TemporaryRoomRequest> read_temporary_room(const Json& command);
Result<TemporaryRoomPolicyRequest> read_temporary_room_policy(const Json& command);

Result<void> create_temporary_room(CommandCall& call, const TemporaryRoomRequest& request);
Result<void> set_temporary_room_policy(CommandCall& call, const TemporaryRoomPolicyRequest& request);

// One pass at `now_ms` (milliseconds since the Unix epoch): stages the
// removal of the temporary rooms that have been empty long enough or lost
// their parent, with their events, as one change; `removed` answers it once
// decided (then members must be sent the new snapshot). True when a removal
// was staged. A failed commit changes nothing and the same rooms are due on
// the next pass.
bool reap_temporary_rooms(ServerState& state, std::int64_t now_ms, ChangeAnswer removed);

}  // namespace tw
