#pragma once
// Room activity read from the stored room events.

#include <optional>
#include <string_view>

#include "community/document.hpp"
#include "community/event_index.hpp"

namespace tw {

// The "id" of the room's first "init" event, which started the room's
// encryption group and names its current activity generation (the empty
// text when that id is not a text); none while the room's encryption has not
// been started. `index` describes `document`; the view points into it.
std::optional<std::string_view> room_init_event_id(const CommunityDocument& document, const EventIndex& index,
                                                   std::string_view room_id);

}  // namespace tw
