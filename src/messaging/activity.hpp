#pragma once
// Room activity read from the stored room events: each member's read
// positions, and per room how far its history goes, how much of it from
// others the member has not read, and how much of that mentions them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/later.hpp"
#include "community/document.hpp"
#include "community/event_index.hpp"
#include "edge/http_server.hpp"
#include "server/state.hpp"

namespace tw {

inline constexpr std::uint32_t kActivityRequestsPerWindow = 120;
inline constexpr std::size_t kMaxActivityReads = 200;

// The "id" of the room's first "init" event, which started the room's
// encryption group and names its current activity generation (the empty
// text when that id is not a text); none while the room's encryption has not
// been started. `index` describes `document`; the view points into it.
std::optional<std::string_view> room_init_event_id(const CommunityDocument& document, const EventIndex& index,
                                                   std::string_view room_id);

// One {"roomId", "generation", "sequence", "readSequence", "unread",
// "mentions"} per room the member (resolved in `document`) may view whose
// encryption has started, in the order of "rooms". With
// `suppress_broadcast`, @everyone and @here do not count as mentions. Reads
// each listed room's own events only.
Json room_activity_summary(const CommunityDocument& document, const EventIndex& index, const ResolvedMember& member,
                           bool suppress_broadcast);

// POST "/activity": moves the member's read positions forward, then answers
// with the summary once they are durable. `now` is in Unix seconds.
// Positions are part of the state row; writing them adds no audit entry and
// changes nothing members are shown.
Later<Result<HttpResponse>> record_activity_reads(ServerState& state, std::string_view member_id, const Json& body,
                                                  std::int64_t now);

}  // namespace tw
