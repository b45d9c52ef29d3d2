#pragma once
// Changes to the community document beside its room events: commands,
// access, upload records, webhooks, sounds, membership details, devices.
// An edit works on a copy of the store's staged head (the state and audit
// log after every change staged so far); what it changed is staged for the
// store's writer, and an edit that alters nothing writes nothing.

#include <functional>
#include <optional>

#include "base/error.hpp"
#include "base/semaphore.hpp"
#include "community/document.hpp"
#include "store/store.hpp"

namespace tw {

// The change gets a working copy of the head without its events: the state,
// its long lists and the audit log (the lists and the log shared with the
// head until changed, so the copy costs the state's short keys only).
using MetadataChange = std::function<Result<void>(CommunityDocument& working)>;

// Runs under the `server_state` lock. The edit's own error ends it with
// nothing changed. Events added to the copy, or a state that is no longer an
// object or holds "events", are "Metadata edits cannot change history"; a
// state that holds "audit" (an audit log outside the list) is "Invalid audit
// log". The audit log is trimmed to its newest entries before the
// comparison. None when the state and the log stay as they were.
Result<std::optional<DocumentChange>> prepare_metadata_edit(const Store& store, const MetadataChange& change);

// The same for an edit that may remove rooms (deleting a room, reaping
// temporary rooms): every room it drops from "rooms" loses its events too.
Result<std::optional<DocumentChange>> prepare_room_removal(const Store& store, const MetadataChange& change);

// The same edit made on `base`, the head as the store's head shelf gave
// it (or the committed state), without the
// `server_state` lock: the copy and the comparison, which cost the size of
// the state, are made by whoever has the time. What it gives is the edit
// made on the head only while `store.head_is(base)`, which the caller checks
// under the lock before it stages it. Rooms are not removed this way.
Result<std::optional<DocumentChange>> prepare_metadata_edit(const CommittedState& base, const MetadataChange& change);

// For an edit that reads and changes the state's long lists alone (never
// its other keys, never the audit log): `prepared`, the edit as made on
// `base`, carried to the store's staged head under the `server_state`
// lock, while the head holds the very values of the long lists `base`
// held. The same edit on the same lists gives the same lists, the same
// error or nothing to change, so the edit is not made again: the carrying
// costs a copy of the head's short keys, not its lists. None when a long
// list moved since `base` (or the head's audit log is longer than a change
// leaves it): the edit must be made again. Takes what it carries from
// `prepared`.
std::optional<Result<std::optional<DocumentChange>>> carry_list_edit(const Store& store, const CommittedState& base,
                                                                     Result<std::optional<DocumentChange>>& prepared);

// One of the few changes that may be made ahead of the lock at once: each
// holds a copy of the state until the step that stages it has run behind
// the lock's other holders, so a few at once keep that memory bounded; as
// few as two left most of a busy community's commands to be made under the
// lock. None when as many are out already; the change is then made under
// the lock, as it always could be.
inline constexpr std::size_t kEarlyChanges = 4;
std::optional<SemaphorePermit> early_change_permit();

}  // namespace tw
