#include "activities/community_events.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "community/normalization.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kMaxTimeChars = 40;
constexpr std::size_t kMaxNameChars = 100;
constexpr std::size_t kMaxDescriptionChars = 2'000;
constexpr std::size_t kMaxLocationChars = 120;

// ---- Times ------------------------------------------------------------------

// The date reader's words for what is wrong with a time text; clients show
// them as they are.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

using Scanned = std::expected<std::int64_t, std::string_view>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `width` digits, taken off the front of `s`.
Scanned take_digits(std::string_view& s, std::size_t width) {
    if (s.size() < width) return std::unexpected(kTooShort);
    std::int64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (!is_digit(s[i])) return std::unexpected(kInvalid);
        value = value * 10 + (s[i] - '0');
    }
    s.remove_prefix(width);
    return value;
}

// One field of the date or time: its digits, then its range.
Scanned take_field(std::string_view& s, std::size_t width, std::int64_t low, std::int64_t high) {
    auto value = take_digits(s, width);
    if (value && (*value < low || *value > high)) return std::unexpected(kOutOfRange);
    return value;
}

std::optional<std::string_view> take_char(std::string_view& s, char c) {
    if (s.empty()) return kTooShort;
    if (s.front() != c) return kInvalid;
    s.remove_prefix(1);
    return std::nullopt;
}

// The digits after the point: the first nine count, the rest are skipped.
Scanned take_fraction(std::string_view& s) {
    if (s.empty()) return std::unexpected(kTooShort);
    if (!is_digit(s.front())) return std::unexpected(kInvalid);
    std::int64_t value = 0;
    std::size_t count = 0;
    for (; count < s.size() && count < 9 && is_digit(s[count]); ++count) value = value * 10 + (s[count] - '0');
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    while (count < s.size() && is_digit(s[count])) ++count;
    s.remove_prefix(count);
    return value;
}

// "Z" or a signed "hh:mm" (the sign may also be U+2212), in seconds east of
// UTC, never a day or more.
Scanned take_offset(std::string_view& s) {
    if (s.empty()) return std::unexpected(kTooShort);
    if (s.front() == 'Z' || s.front() == 'z') {
        s.remove_prefix(1);
        return 0;
    }
    static constexpr std::string_view kMinusSign = "\xE2\x88\x92";
    std::int64_t sign = 1;
    if (s.front() == '+') {
        s.remove_prefix(1);
    } else if (s.front() == '-') {
        sign = -1;
        s.remove_prefix(1);
    } else if (s.starts_with(kMinusSign)) {
        sign = -1;
        s.remove_prefix(kMinusSign.size());
    } else {
        return std::unexpected(kInvalid);
    }
    auto hours = take_digits(s, 2);
    if (!hours) return hours;
    if (auto bad = take_char(s, ':')) return std::unexpected(*bad);
    if (s.size() < 2) return std::unexpected(kTooShort);
    if (!is_digit(s[0]) || !is_digit(s[1])) return std::unexpected(kInvalid);
    if (s[0] > '5') return std::unexpected(kOutOfRange);
    const std::int64_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    if (*hours > 23) return std::unexpected(kOutOfRange);
    return sign * (*hours * 3'600 + minutes * 60);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

EventInstant event_instant(SystemTime t) {
    const std::int64_t millis = unix_millis(t);
    const std::int64_t seconds = floor_div(millis, 1'000);
    return {seconds, static_cast<std::uint32_t>((millis - seconds * 1'000) * 1'000'000)};
}

// How far `to` lies after `from`, as (seconds, nanoseconds in [0, 1e9)). A
// leap second counts as one second when either end lies inside it.
std::pair<std::int64_t, std::int64_t> span_between(EventInstant from, EventInstant to) {
    const std::int64_t from_day = floor_div(from.seconds, 86'400);
    const std::int64_t to_day = floor_div(to.seconds, 86'400);
    const std::int64_t from_sod = from.seconds - from_day * 86'400;
    const std::int64_t to_sod = to.seconds - to_day * 86'400;
    std::int64_t adjust = 0;
    if (to_sod > from_sod && from.nanos >= kNanosPerSecond) adjust = 1;
    if (to_sod < from_sod && to.nanos >= kNanosPerSecond) adjust = -1;
    std::int64_t seconds = (to_day - from_day) * 86'400 + (to_sod - from_sod) + adjust;
    std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
    while (nanos < 0) {
        nanos += kNanosPerSecond;
        --seconds;
    }
    while (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        ++seconds;
    }
    return {seconds, nanos};
}

// ---- Command fields ---------------------------------------------------------

Error invalid(std::string_view key) { return Error("Invalid " + std::string(key)); }

// The text under `key`, trimmed; a missing key or another type reads as
// empty.
std::string_view trimmed_text(const Json& object, std::string_view key) { return trim_unicode(str_field(object, key)); }

Result<std::string> event_text_field(const Json& command, std::string_view key, std::size_t max_chars, bool required) {
    const std::string_view text = trimmed_text(command, key);
    if (count_scalars(text) > max_chars || (required && text.empty())) return fail(invalid(key));
    return std::string(text);
}

Result<EventInstant> event_time_field(const Json& object, std::string_view key) {
    const std::string_view text = trimmed_text(object, key);
    if (text.empty() || count_scalars(text) > kMaxTimeChars) return fail(invalid(key));
    return parse_event_time(text);
}

bool has_server_password(const Json& state) { return !str_field(field(state, "access"), "passwordHash").empty(); }

// ---- Commands ---------------------------------------------------------------

Result<void> set_event_privacy(Json& state, std::string_view actor_id, const Json& command) {
    if (!is_owner(state, actor_id)) return fail("Only the server owner can allow public announcements");
    const std::uint64_t revision = unsigned_integer(field(state, "eventPrivacyRevision")).value_or(0);
    if (unsigned_integer(field(command, "expectedRevision")) != revision)
        return fail("Privacy settings changed. Reopen events before saving.");
    const Json& allow = field(command, "allowPublicEventsWithPassword");
    if (!allow.is_boolean()) return fail("Invalid visibility setting");
    state["allowPublicEventsWithPassword"] = allow;
    state["eventPrivacyRevision"] = revision + 1;
    return {};
}

Result<void> mark_interest(Json& state, Json* event, std::string_view actor_id, const Json& command, EventInstant now) {
    if (event == nullptr) return fail("Event no longer exists");
    if (!is_listed_member(state, actor_id)) return fail("Membership required");
    if (const Json& room = field(*event, "roomId"); !room.is_null()) {
        if (!room.is_string() || !has_permission(state, actor_id, "viewChannel", text_of(room)))
            return fail("Event unavailable");
    }
    if (str_field(*event, "status") == "cancelled") return fail("Event has ended");
    auto ends = event_time_field(*event, "endsAt");
    if (!ends) return fail(std::move(ends.error()));
    if (!(now < *ends)) return fail("Event has ended");
    const Json& interested = field(command, "interested");
    if (!interested.is_boolean()) return fail("Invalid interest");
    Json& ids = (*event)["interestedIds"];
    if (!ids.is_array()) ids = Json::array();
    auto& list = ids.get_ref<Json::array_t&>();
    std::erase_if(list, [&](const Json& id) { return is_text(id, actor_id); });
    if (interested.get<bool>()) {
        if (list.size() >= kMaxInterestedIds) return fail("Interest list is full");
        list.emplace_back(actor_id);
    }
    return {};
}

// The checked record of a "saveEvent"; `stored` is the event it replaces,
// null for a new one.
Result<Json> saved_event(const Json& state, std::string_view actor_id, const Json& command, const Json* stored,
                         EventInstant now) {
    auto starts = event_time_field(command, "startsAt");
    if (!starts) return fail(std::move(starts.error()));
    auto ends = event_time_field(command, "endsAt");
    if (!ends) return fail(std::move(ends.error()));
    const auto [span_seconds, span_nanos] = span_between(*starts, *ends);
    if (!(*starts < *ends) || span_seconds > kMaxEventSeconds || (span_seconds == kMaxEventSeconds && span_nanos > 0))
        return fail("End must follow start, within 31 days");
    if (!(*starts < EventInstant{now.seconds + kEventHorizonSeconds, now.nanos}))
        return fail("Plan events within two years");
    const std::string_view status = str_field(command, "status");
    if (status != "scheduled" && status != "cancelled") return fail("Invalid event status");
    if (stored == nullptr && !(now < *starts)) return fail("Choose a future start time");
    const Json& is_public = field(command, "public");
    if (!is_public.is_boolean()) return fail("Choose event visibility");
    const bool announced = is_public.get<bool>();
    if (announced && has_server_password(state) && !is_true(field(state, "allowPublicEventsWithPassword")))
        return fail("This password-protected server keeps events private. Only its owner can allow public "
                    "announcements.");
    Json room_id = nullptr;
    if (const Json& room = field(command, "roomId"); !room.is_null()) {
        const std::string_view id = text_of(room);
        const auto rooms = array_field(state, "rooms");
        const bool voice_room = std::any_of(rooms.begin(), rooms.end(), [&](const Json& r) {
            return is_text(field(r, "id"), id) && is_text(field(r, "type"), "call");
        });
        if (!voice_room || !has_permission(state, actor_id, "viewChannel", id))
            return fail("Choose an accessible voice channel");
        if (announced) return fail("Public events need a location name instead of a private channel link");
        room_id = id;
    }
    auto name = event_text_field(command, "name", kMaxNameChars, true);
    if (!name) return fail(std::move(name.error()));
    auto description = event_text_field(command, "description", kMaxDescriptionChars, false);
    if (!description) return fail(std::move(description.error()));
    auto location = event_text_field(command, "location", kMaxLocationChars, true);
    if (!location) return fail(std::move(location.error()));

    Json record = {{"id", str_field(command, "eventId")},
                   {"name", std::move(*name)},
                   {"description", std::move(*description)},
                   {"location", std::move(*location)},
                   {"roomId", std::move(room_id)},
                   {"startsAt", format_event_time(*starts)},
                   {"endsAt", format_event_time(*ends)},
                   {"status", status},
                   {"public", announced}};
    if (stored == nullptr) {
        record["creatorId"] = actor_id;
        record["revision"] = 1u;
        record["interestedIds"] = Json::array();
    } else {
        record["creatorId"] = field(*stored, "creatorId");
        record["interestedIds"] = field(*stored, "interestedIds");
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
    projected["interestedCount"] = interested_count;
    projected["interested"] = interested;
    if (for_public) projected["roomId"] = nullptr;
    return projected;
}

}  // namespace

Result<EventInstant> parse_event_time(std::string_view text) {
    std::string_view s = text;
    auto year = take_digits(s, 4);
    if (!year) return fail(std::string(year.error()));
    std::int64_t fields[5] = {};
    struct Step {
        char separator;
        std::int64_t low, high;
    };
    // Month, day, hour, minute, second; second 60 is a leap second.
    static constexpr Step kSteps[5] = {{'-', 1, 12}, {'-', 1, 31}, {'T', 0, 23}, {':', 0, 59}, {':', 0, 60}};
    for (std::size_t i = 0; i < 5; ++i) {
        if (kSteps[i].separator == 'T') {
            if (s.empty()) return fail(std::string(kTooShort));
            if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return fail(std::string(kInvalid));
            s.remove_prefix(1);
        } else if (auto bad = take_char(s, kSteps[i].separator)) {
            return fail(std::string(*bad));
        }
        auto value = take_field(s, 2, kSteps[i].low, kSteps[i].high);
        if (!value) return fail(std::string(value.error()));
        fields[i] = *value;
    }
    std::int64_t fraction = 0;
    if (s.starts_with('.')) {
        s.remove_prefix(1);
        auto scanned = take_fraction(s);
        if (!scanned) return fail(std::string(scanned.error()));
        fraction = *scanned;
    }
    auto offset = take_offset(s);
    if (!offset) return fail(std::string(offset.error()));
    if (!s.empty()) return fail(std::string(kTooLong));
    const year_month_day date{std::chrono::year{static_cast<int>(*year)}, month{static_cast<unsigned>(fields[0])},
                              day{static_cast<unsigned>(fields[1])}};
    if (!date.ok()) return fail(std::string(kOutOfRange));
    const bool leap = fields[4] == 60;
    const std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
    const std::int64_t seconds =
        days_since_epoch * 86'400 + fields[2] * 3'600 + fields[3] * 60 + (leap ? 59 : fields[4]) - *offset;
    return EventInstant{seconds, static_cast<std::uint32_t>(fraction + (leap ? kNanosPerSecond : 0))};
}

std::string format_event_time(EventInstant t) {
    const std::int64_t day_number = floor_div(t.seconds, 86'400);
    std::int64_t second_of_day = t.seconds - day_number * 86'400;
    std::int64_t nanos = t.nanos;
    const year_month_day date{sys_days{days{day_number}}};
    const int y = static_cast<int>(date.year());
    std::string out;
    auto two = [&](std::int64_t v) {
        out.push_back(static_cast<char>('0' + v / 10));
        out.push_back(static_cast<char>('0' + v % 10));
    };
    if (y >= 0 && y <= 9999) {
        two(y / 100);
        two(y % 100);
    } else {
        // Years beyond four digits carry their sign.
        std::string digits = std::to_string(y < 0 ? -static_cast<std::int64_t>(y) : y);
        out.push_back(y < 0 ? '-' : '+');
        out.append(digits.size() < 4 ? 4 - digits.size() : 0, '0');
        out += digits;
    }
    out.push_back('-');
    two(static_cast<unsigned>(date.month()));
    out.push_back('-');
    two(static_cast<unsigned>(date.day()));
    out.push_back('T');
    two(second_of_day / 3'600);
    out.push_back(':');
    two(second_of_day / 60 % 60);
    out.push_back(':');
    std::int64_t second = second_of_day % 60;
    if (nanos >= kNanosPerSecond) {
        ++second;
        nanos -= kNanosPerSecond;
    }
    two(second);
    if (nanos != 0) {
        int width = 9;
        std::int64_t shown = nanos;
        if (nanos % 1'000'000 == 0) {
            width = 3;
            shown = nanos / 1'000'000;
        } else if (nanos % 1'000 == 0) {
            width = 6;
            shown = nanos / 1'000;
        }
        const std::string digits = std::to_string(shown);
        out.push_back('.');
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
        out += digits;
    }
    out += "+00:00";
    return out;
}

Result<void> apply_event_command(Json& state, std::string_view actor_id, const Json& command, SystemTime now_time) {
    if (auto ready = ensure_community_features(state); !ready) return ready;
    const std::string_view type = str_field(command, "type");
    if (type == "setEventPrivacy") return set_event_privacy(state, actor_id, command);
    const std::string_view event_id = str_field(command, "eventId");
    if (auto parsed = parse_uuid_text(event_id); !parsed) return parsed;
    auto& events = state["scheduledEvents"].get_ref<Json::array_t&>();
    const auto found = std::find_if(events.begin(), events.end(), [&](const Json& event) {
        return event.is_object() && is_text(field(event, "id"), event_id);
    });
    Json* stored = found == events.end() ? nullptr : &*found;
    const EventInstant now = event_instant(now_time);
    if (type == "eventInterest") return mark_interest(state, stored, actor_id, command, now);

    if (!has_permission(state, actor_id, "manageEvents")) return fail("Manage events permission required");
    const Json& expected = field(command, "expectedRevision");
    if (stored != nullptr) {
        if (!json_strict_equal(expected, field(*stored, "revision")))
            return fail("Event changed. Reload before saving.");
        if (type == "deleteEvent") {
            events.erase(found);
            return {};
        }
        if (type != "saveEvent") return fail("Unsupported event action");
    } else if (type != "saveEvent" || !expected.is_number_integer() || expected != 0) {
        return fail("Event no longer exists");
    }
    auto record = saved_event(state, actor_id, command, stored, now);
    if (!record) return fail(std::move(record.error()));
    if (stored != nullptr) {
        *stored = std::move(*record);
        return {};
    }
    if (events.size() >= kMaxScheduledEvents) return fail("Remove old events before adding more");
    events.push_back(std::move(*record));
    return {};
}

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
