#pragma once
// Room activity read from the stored room events: each member's read
// positions, and per room how far its history goes, how much of it from
// others the member has not read, and how much of that mentions them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/later.hpp"
#include "community/document.hpp"
#include "community/event_index.hpp"
#include "base/semaphore.hpp"
#include "edge/http_server.hpp"
#include "server/state.hpp"
#include "store/store.hpp"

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
// `ahead`, when given, is the change made for `body` ahead of the lock; it
// is staged when the positions it moved are those the checks let through
// and the head is still what it was made on, else the change is made again.
struct ActivityAhead;
Later<Result<HttpResponse>> record_activity_reads(ServerState& state, std::string_view member_id, const Json& body,
                                                  std::int64_t now, ActivityAhead* ahead = nullptr);

// The change of a POST "/activity" body made without the lock, on the
// staged head as `head` gives it now: the positions it asks for, each room's
// furthest, as though every one passed the checks. Copying the state costs
// the size of the community, which the lock's holder then does not spend.
// None when the body asks for nothing it could move, or as many early
// changes as are allowed at once are out.
struct ActivityAhead {
    CommittedState base;
    // The positions the change moved, by room id.
    std::map<std::string, Json> reads;
    Result<std::optional<DocumentChange>> prepared;
    SemaphorePermit permit;
};
std::optional<ActivityAhead> prepare_activity_ahead(const CommittedStateShelf& head, std::string_view member_id,
                                                    const Json& body);

}  // namespace tw
