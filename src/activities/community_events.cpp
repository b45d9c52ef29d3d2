/*
 * Reads and applies changes to the server's scheduled events, and builds the event lists that
 * members and the public see. A command is first read into a request without looking at the state.
 * A bad event id fails that read at once, while other bad fields travel along as errors and are
 * reported only when the change reaches them, after the permission or membership checks. Saving
 * and deleting find the event by id, compare the revision the sender last saw, and touch the list
 * only after the checks have passed. The list must already be an array when a command looks up an
 * event.
 */
#include "activities/community_events.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "community/normalization.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

// These limits count Unicode scalars after trimming, not bytes: a name of 100 four-byte characters
// passes although it takes 400 bytes.
constexpr std::size_t kMaxTimeChars = 40;
constexpr std::size_t kMaxNameChars = 100;
constexpr std::size_t kMaxDescriptionChars = 2'000;
constexpr std::size_t kMaxLocationChars = 120;

// ---- Command fields ---------------------------------------------------------

Error invalid(std::string_view key) { return Error("Invalid " + std::string(key)); }

// The text under `key`, trimmed; a missing key or another type reads as
// empty.
std::string_view trimmed_text(const Json& object, std::string_view key) { return trim_unicode(str_field(object, key)); }

// Text that is too long is refused, not cut. Because trimming comes first, a required field
// holding only spaces fails as empty.
Result<std::string> event_text_field(const Json& command, std::string_view key, std::size_t max_chars, bool required) {
    const std::string_view text = trimmed_text(command, key);
    if (count_scalars(text) > max_chars || (required && text.empty())) return fail(invalid(key));
    return std::string(text);
}

// The length is capped before parsing. Serves both command fields and the "endsAt" of stored
// events.
Result<Rfc3339Instant> event_time_field(const Json& object, std::string_view key) {
    const std::string_view text = trimmed_text(object, key);
    if (text.empty() || count_scalars(text) > kMaxTimeChars) return fail(invalid(key));
    return parse_rfc3339_instant(text);
}

bool has_server_password(const Json& state) { return !str_field(field(state, "access"), "passwordHash").empty(); }

// ---- Commands ---------------------------------------------------------------

Result<void> change_event_privacy(Json& state, std::string_view actor_id, const EventPrivacyRequest& request) {
    // Comes before the other checks, so anyone but the owner gets the same answer whatever else
    // the request holds.
    if (!is_owner(state, actor_id)) return fail("Only the server owner can allow public announcements");
    // A state that never had this setting changed counts as revision 0, so the first change must
    // expect 0.
    const std::uint64_t revision = unsigned_integer(field(state, "eventPrivacyRevision")).value_or(0);
    // Guards against lost updates: if two windows both saw revision 3, the first save makes it 4
    // and the second, still sending 3, is refused. A request without a usable number never
    // matches.
    if (request.expected_revision != revision) return fail("Privacy settings changed. Reopen events before saving.");
    if (!request.allow) return fail(request.allow.error());
    state["allowPublicEventsWithPassword"] = *request.allow;
    state["eventPrivacyRevision"] = revision + 1;
    return {};
}

Result<void> mark_interest(StateRef state, Json* event, std::string_view actor_id, const EventInterestRequest& request,
                           Rfc3339Instant now) {
    if (event == nullptr) return fail("Event no longer exists");
    if (find_member(state, actor_id) == nullptr) return fail("Membership required");
    // Interest in an event tied to a room needs sight of that room. A room id that is not a text
    // is refused, not treated as no room.
    if (const Json& room = field(*event, "roomId"); !room.is_null()) {
        if (!room.is_string() || !has_permission(state, actor_id, "viewChannel", text_of(room)))
            return fail("Event unavailable");
    }
    if (str_field(*event, "status") == "cancelled") return fail("Event has ended");
    auto ends = event_time_field(*event, "endsAt");
    if (!ends) return fail(std::move(ends.error()));
    // The end is exclusive: at the very instant of "endsAt" the event has already ended.
    if (!(now < *ends)) return fail("Event has ended");
    if (!request.interested) return fail(request.interested.error());
    Json& ids = (*event)["interestedIds"];
    // Replaces a missing or malformed list with an empty one, since get_ref throws on any other
    // type.
    if (!ids.is_array()) ids = Json::array();
    auto& list = ids.get_ref<Json::array_t&>();
    // Removing the member first serves both answers: it withdraws interest, and it keeps a
    // repeated yes from adding a duplicate. It also frees the member's own slot, so someone
    // already in a full list can confirm again.
    std::erase_if(list, [&](const Json& id) { return is_text(id, actor_id); });
    if (*request.interested) {
        if (list.size() >= kMaxInterestedIds) return fail("Interest list is full");
        list.emplace_back(actor_id);
    }
    return {};
}

// The checked record of a "saveEvent"; `stored` is the event it replaces,
// null for a new one.
Result<Json> saved_event(StateRef whole, std::string_view actor_id, const EventSaveRequest& request,
                         const Json* stored, Rfc3339Instant now) {
    const Json& state = whole.state();
    if (!request.starts) return fail(request.starts.error());
    const Rfc3339Instant* starts = &*request.starts;
    if (!request.ends) return fail(request.ends.error());
    const Rfc3339Instant* ends = &*request.ends;
    const auto [span_seconds, span_nanos] = span_between(*starts, *ends);
    // An end equal to the start fails. A span of exactly kMaxEventSeconds passes, and one
    // nanosecond more does not.
    if (!(*starts < *ends) || span_seconds > kMaxEventSeconds || (span_seconds == kMaxEventSeconds && span_nanos > 0))
        return fail("End must follow start, within 31 days");
    // Strict as well: a start exactly at the horizon is refused. This holds for edits as much as
    // for new events.
    if (!(*starts < Rfc3339Instant{now.seconds + kEventHorizonSeconds, now.nanos}))
        return fail("Plan events within two years");
    if (!request.status) return fail(request.status.error());
    const std::string& status = *request.status;
    // Only a new event must start in the future, so one already under way can still be edited or
    // cancelled.
    if (stored == nullptr && !(now < *starts)) return fail("Choose a future start time");
    if (!request.announced) return fail(request.announced.error());
    const bool announced = *request.announced;
    // Checked on every save, so once the owner withdraws the setting, an event that was public can
    // be saved again only as private.
    if (announced && has_server_password(state) && !is_true(field(state, "allowPublicEventsWithPassword")))
        return fail("This password-protected server keeps events private. Only its owner can allow public "
                    "announcements.");
    if (const Json& room = request.room_id; !room.is_null()) {
        const std::string_view id = text_of(room);
        const auto rooms = whole.rooms();
        // The room must exist and be of type "call"; a text channel's id is refused like an
        // unknown one.
        const bool voice_room = std::any_of(rooms.begin(), rooms.end(), [&](const Json& r) {
            return is_text(field(r, "id"), id) && is_text(field(r, "type"), "call");
        });
        // A missing room and a hidden one get the same message, so the answer does not reveal that
        // a hidden room exists.
        if (!voice_room || !has_permission(whole, actor_id, "viewChannel", id))
            return fail("Choose an accessible voice channel");
        if (announced) return fail("Public events need a location name instead of a private channel link");
    }
    if (!request.name) return fail(request.name.error());
    if (!request.description) return fail(request.description.error());
    if (!request.location) return fail(request.location.error());
    // Built afresh from the request, so a stored field that is not named here does not survive an
    // edit. Times are written from the parsed instants, not in the sender's own spelling.
    Json record = {{"id", request.event_id},
                   {"name", *request.name},
                   {"description", *request.description},
                   {"location", *request.location},
                   {"roomId", request.room_id},
                   {"startsAt", format_rfc3339_instant(*starts)},
                   {"endsAt", format_rfc3339_instant(*ends)},
                   {"status", status},
                   {"public", announced}};
    if (stored == nullptr) {
        record["creatorId"] = actor_id;
        record["revision"] = 1u;
        record["interestedIds"] = Json::array();
    } else {
        // The creator stays the one who made the event, whoever edits it, and the interest list
        // survives the edit.
        record["creatorId"] = field(*stored, "creatorId");
        record["interestedIds"] = field(*stored, "interestedIds");
        // Every save moves the revision on, 4 to 5 for instance, which makes requests based on the
        // old one fail. A stored event without a usable revision gets 1.
        record["revision"] = unsigned_integer(field(*stored, "revision")).value_or(0) + 1;
    }
    return record;
}

// A copy of the event as clients see it. The interest list can hold
// thousands of ids, so it is counted, never copied. The public sees neither
// the creator nor the room.
Json project_event(const Json& event, bool for_public, bool interested) {
    Json projected = Json::object();
    std::uint64_t interested_count = 0;
    for (auto it = event.begin(); it != event.end(); ++it) {
        if (it.key() == "interestedIds") {
            if (it->is_array()) interested_count = it->size();
            continue;
        }
        if (for_public && it.key() == "creatorId") continue;
        projected[it.key()] = *it;
    }
    // Set after the loop, so these values win over stored fields of the same name.
    projected["interestedCount"] = interested_count;
    projected["interested"] = interested;
    // The key stays, with null, so a public event reads like one without a room; "creatorId" is
    // left out entirely.
    if (for_public) projected["roomId"] = nullptr;
    return projected;
}

}  // namespace

Result<void> prepare_community_features(CommandCall& call) { return ensure_community_features(call.state()); }

namespace {

// The stored event the command's "eventId" names; null when there is none.
struct NamedEvent {
    // The reference and the iterator hold only until the list changes: after a push_back or an
    // erase, neither `found` nor a pointer from stored() may be used.
    Json::array_t& events;
    Json::array_t::iterator found;
    Json* stored() const { return found == events.end() ? nullptr : &*found; }
};
NamedEvent named_event(CommandCall& call, std::string_view event_id) {
    // Needs "scheduledEvents" to be an array already: get_ref throws on another type, including
    // the null that indexing a missing key creates.
    auto& events = call.state()["scheduledEvents"].get_ref<Json::array_t&>();
    const auto found = std::find_if(events.begin(), events.end(), [&](const Json& event) {
        return event.is_object() && is_text(field(event, "id"), event_id);
    });
    return NamedEvent{events, found};
}

// The checks before a change of an event: the permission, then the
// revision the sender last saw, which a new event gives as 0.
Result<void> check_event_change(CommandCall& call, const Json& expected, const Json* stored) {
    // Asked first, so a member without the permission cannot learn from the answer whether the
    // event exists.
    if (!has_permission(call.whole_state(), call.actor_id, "manageEvents"))
        return fail("Manage events permission required");
    if (stored != nullptr) {
        // This also stops a new event from replacing one with the same id: it expects 0, which a
        // stored revision of 1 does not equal.
        if (!json_strict_equal(expected, field(*stored, "revision"))) return fail("Event changed. Reload before saving.");
    } else if (!expected.is_number_integer() || expected != 0) {
        // A sender who expects revision 3 of an event that is not there was editing one deleted
        // meanwhile; saving would bring it back.
        return fail("Event no longer exists");
    }
    return {};
}

// The event a command names, a UUID text.
Result<std::string> read_event_id(const Json& command) {
    std::string event_id(str_field(command, "eventId"));
    // The parse only validates; the id goes on as the sender wrote it.
    if (auto parsed = parse_uuid_text(event_id); !parsed) return fail(std::move(parsed.error()));
    return event_id;
}

}  // namespace

Result<EventSaveRequest> read_event_save(const Json& command) {
    auto event_id = read_event_id(command);
    if (!event_id) return fail(std::move(event_id.error()));
    // Field errors are stored, not returned, so save_event can check the permission and the
    // revision before it reports them. The status is taken unchecked here, and the false and null
    // are placeholders; the lines below settle all three.
    EventSaveRequest request{std::move(*event_id),
                             field(command, "expectedRevision"),
                             event_time_field(command, "startsAt"),
                             event_time_field(command, "endsAt"),
                             std::string(str_field(command, "status")),
                             false,
                             nullptr,
                             event_text_field(command, "name", kMaxNameChars, true),
                             event_text_field(command, "description", kMaxDescriptionChars, false),
                             event_text_field(command, "location", kMaxLocationChars, true)};
    if (*request.status != "scheduled" && *request.status != "cancelled") request.status = fail("Invalid event status");
    const Json& is_public = field(command, "public");
    // Visibility has no default: a missing or non-boolean value becomes an error instead of
    // quietly meaning private.
    request.announced = is_public.is_boolean() ? Result<bool>(is_public.get<bool>()) : fail("Choose event visibility");
    if (const Json& room = field(command, "roomId"); !room.is_null()) request.room_id = text_of(room);
    return request;
}

Result<EventDeleteRequest> read_event_delete(const Json& command) {
    auto event_id = read_event_id(command);
    if (!event_id) return fail(std::move(event_id.error()));
    // The revision stays raw JSON because delete_event compares it strictly, type included, with
    // the stored one.
    return EventDeleteRequest{std::move(*event_id), field(command, "expectedRevision")};
}

Result<EventInterestRequest> read_event_interest(const Json& command) {
    auto event_id = read_event_id(command);
    if (!event_id) return fail(std::move(event_id.error()));
    const Json& interested = field(command, "interested");
    return EventInterestRequest{std::move(*event_id), interested.is_boolean() ? Result<bool>(interested.get<bool>())
                                                                              : fail("Invalid interest")};
}

Result<EventPrivacyRequest> read_event_privacy(const Json& command) {
    const Json& allow = field(command, "allowPublicEventsWithPassword");
    // Never fails itself: both fields carry their own errors, so change_event_privacy can turn
    // away a non-owner first.
    return EventPrivacyRequest{unsigned_integer(field(command, "expectedRevision")),
                               allow.is_boolean() ? Result<bool>(allow.get<bool>()) : fail("Invalid visibility setting")};
}

Result<void> save_event(CommandCall& call, const EventSaveRequest& request) {
    const NamedEvent named = named_event(call, request.event_id);
    Json* stored = named.stored();
    // Must precede saved_event, whose field errors are meant only for those who may change this
    // event.
    if (auto checked = check_event_change(call, request.expected_revision, stored); !checked) return checked;
    auto record = saved_event(call.whole_state(), call.actor_id, request, stored, rfc3339_instant(call.now));
    if (!record) return fail(std::move(record.error()));
    // Replacing in place keeps the event's position in the list and skips the limit below, so a
    // full list can still be edited.
    if (stored != nullptr) {
        *stored = std::move(*record);
        return {};
    }
    if (named.events.size() >= kMaxScheduledEvents) return fail("Remove old events before adding more");
    named.events.push_back(std::move(*record));
    return {};
}

Result<void> delete_event(CommandCall& call, const EventDeleteRequest& request) {
    const NamedEvent named = named_event(call, request.event_id);
    Json* stored = named.stored();
    // check_event_change does not fit here, as it accepts a missing event when the expected
    // revision is 0; a delete must always find one.
    if (!has_permission(call.whole_state(), call.actor_id, "manageEvents"))
        return fail("Manage events permission required");
    if (stored == nullptr) return fail("Event no longer exists");
    if (!json_strict_equal(request.expected_revision, field(*stored, "revision")))
        return fail("Event changed. Reload before saving.");
    named.events.erase(named.found);
    return {};
}

Result<void> set_event_privacy(CommandCall& call, const EventPrivacyRequest& request) {
    return change_event_privacy(call.state(), call.actor_id, request);
}

Result<void> event_interest(CommandCall& call, const EventInterestRequest& request) {
    // A missing event goes in as null and is answered there. No manageEvents check is made, since
    // membership and sight of the room are enough to show interest.
    return mark_interest(call.whole_state(), named_event(call, request.event_id).stored(), call.actor_id, request,
                         rfc3339_instant(call.now));
}

// An event without a room is visible to every member; for one with a room, the callback decides.
bool member_sees_event(const Json& event, const RoomVisibility& may_view_room) {
    if (!event.is_object()) return false;
    const Json& room_id = field(event, "roomId");
    // A room id that is not a text names no room.
    return room_id.is_null() || (room_id.is_string() && may_view_room(room_id.get_ref<const std::string&>()));
}

Json member_event_view(const Json& event, bool interested) { return project_event(event, false, interested); }

bool is_interested(const Json& event, std::string_view viewer) {
    const auto ids = array_field(event, "interestedIds");
    return std::any_of(ids.begin(), ids.end(), [&](const Json& id) { return is_text(id, viewer); });
}

// With a viewer this is the member's list, cancelled events included; without one it is the
// public's. Neither looks at the time, so events that are over are listed too.
Json visible_scheduled_events(StateRef whole, std::optional<std::string_view> viewer) {
    const Json& document = whole.state();
    if (viewer) {
        // Resolved once for the whole listing, as the member does not change between events.
        const ResolvedMember member = resolve_member(whole, *viewer);
        // Events of one room share its answer.
        std::vector<std::pair<std::string_view, bool>> answers;
        // Remembers each answer, a refusal too: three events in one room resolve its channel once.
        // The remembered ids are views into the document, which is not modified while the listing
        // is built.
        const RoomVisibility may_view_room = [&](std::string_view room_id) {
            auto known =
                std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.first == room_id; });
            if (known != answers.end()) return known->second;
            const auto channel = resolve_channel(whole, room_id);
            // A room that no longer resolves to a channel hides its events from members.
            const bool visible = channel && has_permission(member, "viewChannel", *channel);
            answers.emplace_back(room_id, visible);
            return visible;
        };
        Json listing = Json::array();
        for (const Json& event : array_field(document, "scheduledEvents"))
            if (member_sees_event(event, may_view_room))
                listing.push_back(member_event_view(event, is_interested(event, *viewer)));
        return listing;
    }

    Json listing = Json::array();
    const bool password = !str_field(field(document, "access"), "passwordHash").empty();
    // Comes before any event is read: with a password set and no consent from the owner, even
    // events marked public stay out, including those saved before the password existed.
    if (password && !is_true(field(document, "allowPublicEventsWithPassword"))) return listing;
    for (const Json& event : array_field(document, "scheduledEvents"))
        if (event.is_object() && is_true(field(event, "public")) && str_field(event, "status") != "cancelled")
            listing.push_back(project_event(event, true, false));
    return listing;
}

}  // namespace tw
