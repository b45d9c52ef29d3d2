#pragma once
// Scheduled community events: the four commands that plan them, mark
// interest and set whether a password-protected community announces them,
// and the listings members and the public see. Their times are RFC 3339
// texts, read and written by base/time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/command.hpp"
#include "community/domain.hpp"

namespace tw {

inline constexpr std::size_t kMaxScheduledEvents = 200;
inline constexpr std::size_t kMaxInterestedIds = 5'000;
inline constexpr std::int64_t kMaxEventSeconds = 31LL * 86'400;
inline constexpr std::int64_t kEventHorizonSeconds = 730LL * 86'400;

// The step before the four event commands: a document from before events
// gets their keys first.
Result<void> prepare_community_features(CommandCall& call);

// What the event commands read. The event ("eventId", a UUID text) is
// checked first, so the readers refuse it; every other field is checked
// after the permission, the stored event or the clock, so it carries its
// refusal. An "expectedRevision" is compared as given.
struct EventDeleteRequest {
    std::string event_id;
    Json expected_revision;
};
struct EventSaveRequest {
    std::string event_id;
    Json expected_revision;
    Result<Rfc3339Instant> starts;
    Result<Rfc3339Instant> ends;
    // "scheduled" or "cancelled".
    Result<std::string> status;
    // "public".
    Result<bool> announced;
    // Null, or the text of a non-null "roomId".
    Json room_id;
    Result<std::string> name;
    Result<std::string> description;
    Result<std::string> location;
};
struct EventInterestRequest {
    std::string event_id;
    Result<bool> interested;
};
struct EventPrivacyRequest {
    std::optional<std::uint64_t> expected_revision;
    Result<bool> allow;
};
Result<EventSaveRequest> read_event_save(const Json& command);
Result<EventDeleteRequest> read_event_delete(const Json& command);
Result<EventInterestRequest> read_event_interest(const Json& command);
Result<EventPrivacyRequest> read_event_privacy(const Json& command);

// "saveEvent", "deleteEvent", "setEventPrivacy" and "eventInterest" on the
// state of a working copy, at the call's time.
Result<void> save_event(CommandCall& call, const EventSaveRequest& request);
Result<void> delete_event(CommandCall& call, const EventDeleteRequest& request);
Result<void> set_event_privacy(CommandCall& call, const EventPrivacyRequest& request);
Result<void> event_interest(CommandCall& call, const EventInterestRequest& request);

// The events `viewer` may see, in stored order: those without a room and
// those in a room where the viewer holds "viewChannel", cancelled and past
// ones included. Each is a copy without "interestedIds" and with
// "interestedCount" and the viewer's own "interested". Without a viewer, the
// public listing: nothing while a password-protected community keeps its
// events private, else the public events that are not cancelled, without
// "creatorId" and with "roomId" null. Never fails.
Json visible_scheduled_events(StateRef document, std::optional<std::string_view> viewer);

// Whether the viewer may see the room with this id.
using RoomVisibility = std::function<bool(std::string_view room_id)>;

// For a caller that already knows which rooms the viewer may see and builds
// the listing itself (the snapshot, for many viewers at once): whether an
// element of "scheduledEvents" is listed for the viewer, the listed copy
// with the viewer's "interested" given, and that answer.
bool member_sees_event(const Json& event, const RoomVisibility& may_view_room);
Json member_event_view(const Json& event, bool interested);
bool is_interested(const Json& event, std::string_view viewer);

}  // namespace tw
