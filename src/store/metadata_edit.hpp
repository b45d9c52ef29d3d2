#pragma once
// Changes to the community document beside its room events: commands,
// access, upload records, webhooks, sounds, membership details, devices.
// An edit works on a copy of the store's staged head (the state and audit
// log after every change staged so far); what it changed is staged for the
// store's writer, and an edit that alters nothing writes nothing.

#include <functional>
#include <optional>

#include "base/error.hpp"
#include "community/document.hpp"
#include "store/store.hpp"

namespace tw {

// The change gets a working copy of the head without its events: the state
// and the audit log (shared with the head until changed, so the copy costs
// the state only).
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

// The same edit made on the committed state `base`, without the
// `server_state` lock: the copy and the comparison, which cost the size of
// the state, are made by whoever has the time. What it gives is the edit
// made on the head only while `store.head_is(base)`, which the caller checks
// under the lock before it stages it. Rooms are not removed this way.
Result<std::optional<DocumentChange>> prepare_metadata_edit(const CommittedState& base, const MetadataChange& change);

}  // namespace tw
