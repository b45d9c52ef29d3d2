#pragma once
// A room's encryption group, derived from its events alone: the first
// "init" starts it, a "join" asks for the room keys for one device, and a
// "commit" by the init device admits a waiting device. Nothing else records
// who is in the group, so every question is answered from the events.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"

namespace tw {

// A room's events (or the ones a caller picked from them), in array order.
using RoomEvents = std::vector<const Json*>;

// The device that sent an event: "senderDeviceId" when it is text, else
// "senderId" (an account key's device id is the member id), empty when
// neither is.
std::string_view sending_device(const Json& event);

// The room's first "init" event; null when encryption was never started.
const Json* init_event_of(const RoomEvents& events);

bool is_encryption_member(const RoomEvents& events, const Json* init, std::string_view device_id);
const Json* latest_join_of_device(const RoomEvents& events, std::string_view device_id);
bool has_join_from_device(const RoomEvents& events, std::string_view device_id);
// Devices of the account that asked for the keys and were not admitted yet,
// `device_id` left out.
std::set<std::string, std::less<>> waiting_devices_of_account(const RoomEvents& events, std::string_view account_id,
                                                              std::string_view device_id);
// False for a text that is not an RFC 3339 time.
bool is_older_than_a_day(std::string_view time_text, SystemTime now);

// The rules for the membership kinds ("init", "join", "commit") and the
// group test for "message" and "action"; other kinds pass.
Result<void> check_membership(StateRef document, const Json& room, const RoomEvents& events,
                              std::string_view sender_id, std::string_view device_id, const Json& envelope,
                              std::string_view data, SystemTime now);

}  // namespace tw
