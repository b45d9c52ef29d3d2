#pragma once
// Changes to the community document that leave the room events alone:
// commands, access, upload records, webhooks, sounds, membership details.
// The change works on a copy; the copy is checked, persisted in one
// transaction and only then installed, and a change that alters nothing
// writes nothing.

#include <functional>

#include "base/error.hpp"
#include "community/document.hpp"
#include "store/store.hpp"

namespace tw {

// The change gets a working copy of the document without its events: the
// state and the audit log (shared with the document until changed, so the
// copy costs the state only).
using MetadataChange = std::function<Result<void>(CommunityDocument& working)>;

// Runs under the `server_state` lock, in the blocking pool. The change's own
// error ends the edit with nothing written. Events added to the copy, or a
// state that is no longer an object or holds "events", are "Metadata edits
// cannot change history"; a state that holds "audit" (an audit log outside
// the list) is "Invalid audit log". The audit log is trimmed to its newest
// entries before the comparison. On any failure the document and the
// database stay as they were. True when something was written.
Result<bool> apply_metadata_edit(Store& store, const MetadataChange& change);

}  // namespace tw
