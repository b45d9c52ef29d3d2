#pragma once
// Removing rooms from a document together with what belongs to them. Neither
// operation persists, audits or notifies: the caller does that.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.hpp"
#include "community/document.hpp"

namespace tw {

struct RoomIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using RoomIdSet = std::unordered_set<std::string, RoomIdHash, std::equal_to<>>;

// Removes the rooms, their events and scheduled events, and marks their
// files "orphaned". A room key that is missing or not a text reads as the
// empty text.
void remove_rooms_and_dependents(CommunityDocument& document, const RoomIdSet& room_ids);

// The same, after raising "channelLayoutRevision" by one when the set is not
// empty. A revision already at its largest value fails instead of wrapping;
// the document is then unchanged.
Result<void> delete_rooms(CommunityDocument& document, const RoomIdSet& room_ids);

}  // namespace tw
