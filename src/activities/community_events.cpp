#include "activities/community_events.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "community/roles.hpp"

namespace tw {

namespace {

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
    projected["interestedCount"] = interested_count;
    projected["interested"] = interested;
    if (for_public) projected["roomId"] = nullptr;
    return projected;
}

}  // namespace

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

Json visible_scheduled_events(const CommunityState& document, std::optional<std::string_view> viewer) {
    if (viewer) {
        const ResolvedMember member = resolve_member(document, *viewer);
        // Events of one room share its answer.
        std::vector<std::pair<std::string_view, bool>> answers;
        const RoomVisibility may_view_room = [&](std::string_view room_id) {
            auto known =
                std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.first == room_id; });
            if (known != answers.end()) return known->second;
            const auto channel = resolve_channel(document, room_id);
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
    if (password && !is_true(field(document, "allowPublicEventsWithPassword"))) return listing;
    for (const Json& event : array_field(document, "scheduledEvents"))
        if (event.is_object() && is_true(field(event, "public")) && str_field(event, "status") != "cancelled")
            listing.push_back(project_event(event, true, false));
    return listing;
}

}  // namespace tw
