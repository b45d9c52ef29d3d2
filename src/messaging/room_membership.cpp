/*
 * Decides whether a device may start, ask for, admit to or use a room's encryption group, working
 * the answer out from the room's events each time. check_membership finds the init event once and
 * passes it to the rule for the envelope's kind, and those rules share the event scans that the
 * header also offers to other callers. Nothing is cached or changed here, so an answer is only as
 * complete as the events passed in. The returned pointers and text views borrow from those events
 * and must not outlive them.
 */
#include "messaging/room_membership.hpp"

#include <algorithm>

#include "community/domain.hpp"
#include "community/roles.hpp"
#include "messaging/devices.hpp"

namespace tw {

namespace {

// 24 hours in milliseconds. The comparison is inclusive, so a join exactly this old may be
// repeated.
constexpr std::int64_t kRejoinAfterMs = 86'400'000;
// Four Base64 characters carry three bytes, so 32,768 characters hold at most 24,576 bytes.
constexpr std::size_t kMaxJoinChars = 32'768;
// Compared with "greater than" against the account's other devices: with seven waiting an eighth
// may still ask, with eight waiting the next is refused.
constexpr std::size_t kMaxWaitingDevices = 7;

bool is_kind(const Json& event, std::string_view kind) { return is_text(field(event, "kind"), kind); }

// A commit's "targetId"; a missing or non-text one counts as the empty text.
std::string_view commit_target(const Json& event) { return str_field(event, "targetId"); }

// Looks at a commit's target and not at its sender; this relies on check_commit letting only the
// init device commit.
bool admitted_by_commit(const RoomEvents& events, std::string_view device_id) {
    return std::any_of(events.begin(), events.end(),
                       [&](const Json* e) { return is_kind(*e, "commit") && commit_target(*e) == device_id; });
}

Result<void> check_init(const Json& room, const Json* init, std::string_view sender_id) {
    const Json& creator = field(room, "creatorId");
    // A room whose creatorId is missing or not text can be initialized by nobody.
    if (init != nullptr || !creator.is_string() || text_of(creator) != sender_id)
        return fail("Only the room creator can initialize encryption once");
    return {};
}

Result<void> check_join(const RoomEvents& events, const Json* init, std::string_view sender_id,
                        std::string_view device_id, std::string_view data, SystemTime now) {
    if (init == nullptr || is_encryption_member(events, init, device_id)) return fail("Cannot request room keys");
    // The data is Base64 by now, so its bytes are its characters.
    if (data.size() > kMaxJoinChars) return fail("Key request too large");
    // Only the newest join counts. If its createdAt cannot be parsed it does not pass as older
    // than a day, so it goes on blocking a new request.
    if (const Json* earlier = latest_join_of_device(events, device_id);
        earlier != nullptr && !is_older_than_a_day(str_field(*earlier, "createdAt"), now))
        return fail("Room keys were already requested");
    if (waiting_devices_of_account(events, sender_id, device_id).size() > kMaxWaitingDevices)
        return fail("Too many devices are waiting for room keys");
    return {};
}

Result<void> check_commit(StateRef document, const Json& room, const RoomEvents& events, const Json* init,
                          std::string_view device_id, const Json& envelope) {
    const Json& target = field(envelope, "targetId");
    const Json& welcome = field(envelope, "welcome");
    // The order matters: init is tested before it is dereferenced, and the target's type before
    // its text is read. A target already in the group fails, so a second commit for the same
    // device is refused.
    const bool valid =
        init != nullptr && sending_device(*init) == device_id && target.is_string() &&
        !is_encryption_member(events, init, text_of(target)) &&
        has_permission(document, device_account_id(document, text_of(target)), Permission::view_channel, id_of(room)) &&
        welcome.is_string() && !text_of(welcome).empty() && has_join_from_device(events, text_of(target));
    if (!valid) return fail("Invalid membership commit");
    return {};
}

}  // namespace

// An empty senderDeviceId is still text and is returned as it stands, without falling back to
// senderId.
std::string_view sending_device(const Json& event) {
    const Json& device = field(event, "senderDeviceId");
    return device.is_string() ? text_of(device) : str_field(event, "senderId");
}

const Json* init_event_of(const RoomEvents& events) {
    const auto found = std::find_if(events.begin(), events.end(), [](const Json* e) { return is_kind(*e, "init"); });
    return found == events.end() ? nullptr : *found;
}

bool is_encryption_member(const RoomEvents& events, const Json* init, std::string_view device_id) {
    if (init == nullptr) return false;
    return sending_device(*init) == device_id || admitted_by_commit(events, device_id);
}

// Latest means last in array order; createdAt is not compared.
const Json* latest_join_of_device(const RoomEvents& events, std::string_view device_id) {
    const auto found = std::find_if(events.rbegin(), events.rend(), [&](const Json* e) {
        return is_kind(*e, "join") && sending_device(*e) == device_id;
    });
    return found == events.rend() ? nullptr : *found;
}

bool has_join_from_device(const RoomEvents& events, std::string_view device_id) {
    return latest_join_of_device(events, device_id) != nullptr;
}

// Joins from devices A, B and A again, then a commit for B, leave {A} when device C asks: the set
// counts a repeated join once.
std::set<std::string, std::less<>> waiting_devices_of_account(const RoomEvents& events, std::string_view account_id,
                                                              std::string_view device_id) {
    std::set<std::string, std::less<>> waiting;
    for (const Json* e : events)
        if (is_kind(*e, "join") && str_field(*e, "senderId") == account_id) waiting.emplace(sending_device(*e));
    // A device repeating an old request must not count against its own limit.
    waiting.erase(std::string(device_id));
    for (const Json* e : events)
        if (is_kind(*e, "commit")) {
            if (auto it = waiting.find(commit_target(*e)); it != waiting.end()) waiting.erase(it);
        }
    return waiting;
}

bool is_older_than_a_day(std::string_view time_text, SystemTime now) {
    const auto at = parse_rfc3339(time_text);
    return at && unix_millis(now) - unix_millis(*at) >= kRejoinAfterMs;
}

Result<void> check_membership(StateRef document, const Json& room, const RoomEvents& events,
                              std::string_view sender_id, std::string_view device_id, const Json& envelope,
                              std::string_view data, SystemTime now) {
    const std::string_view kind = str_field(envelope, "kind");
    const Json* init = init_event_of(events);
    if (kind == "init") return check_init(room, init, sender_id);
    if (kind == "join") return check_join(events, init, sender_id, device_id, data, now);
    if (kind == "commit") return check_commit(document, room, events, init, device_id, envelope);
    // Every kind but the three above needs a device already in the group, so none of them passes
    // before an init exists.
    if (!is_encryption_member(events, init, device_id)) return fail("Join the encrypted room first");
    return {};
}

}  // namespace tw
