#pragma once
// Removing rooms from a document together with what belongs to them. Neither
// operation persists, audits or notifies: the caller does that.

#include "base/error.hpp"
#include "base/keyed_hash.hpp"
#include "community/document.hpp"

namespace tw {

// Room ids, as clients send them.
using RoomIdSet = TextSet;

// Removes the rooms' events alone. They leave holes, so the store's index
// stays true for the rest; with that index at hand only the rooms' own
// events are touched.
void remove_room_events(CommunityDocument& document, const RoomIdSet& room_ids);

// Removes the rooms, their events and scheduled events, and marks their
// files "orphaned". A room key that is missing or not a text reads as the
// empty text.
void remove_rooms_and_dependents(CommunityDocument& document, const RoomIdSet& room_ids);

// The same, after raising "channelLayoutRevision" by one when the set is not
// empty. A revision already at its largest value fails instead of wrapping;
// the document is then unchanged.
Result<void> delete_rooms(CommunityDocument& document, const RoomIdSet& room_ids);

}  // namespace tw
