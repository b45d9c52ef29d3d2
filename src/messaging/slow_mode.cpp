#include "messaging/slow_mode.hpp"

#include <algorithm>
#include <optional>

namespace tw {

namespace {

const Json& settings_room(StateRef document, const Json& room) {
    if (!room.contains("temporaryParentId")) return room;
    const Json& parent_id = room["temporaryParentId"];
    for (const Json& other : document.rooms())
        if (other.is_object() && other.contains("id") && json_strict_equal(other["id"], parent_id)) return other;
    return room;
}

}  // namespace

std::uint64_t slow_mode_wait_ms(StateRef document, const Json& room, const RoomEvents& events,
                                std::string_view sender_id, SystemTime now) {
    const auto seconds = unsigned_integer(field(settings_room(document, room), "slowModeSeconds"));
    if (!seconds || *seconds == 0) return 0;
    const Json& room_id = field(room, "id");
    const auto latest = std::find_if(events.rbegin(), events.rend(), [&](const Json* e) {
        return json_strict_equal(field(*e, "roomId"), room_id) && is_text(field(*e, "kind"), "message") &&
               is_text(field(*e, "senderId"), sender_id);
    });
    if (latest == events.rend()) return 0;
    const auto sent = parse_rfc3339(str_field(**latest, "createdAt"));
    if (!sent) return 0;
    const auto period = static_cast<std::int64_t>(std::min(*seconds, kMaxSlowModeSeconds) * 1000);
    const std::int64_t remaining = period + unix_millis(*sent) - unix_millis(now);
    return remaining < 0 ? 0 : static_cast<std::uint64_t>(std::min(remaining, period));
}

}  // namespace tw
