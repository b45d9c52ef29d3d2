#pragma once
// Changes to the community document that leave the room events alone:
// upload records, webhooks, sounds, access, membership details. The change
// works on a copy; the copy is checked, persisted in one transaction and
// only then installed, and a change that alters nothing writes nothing.

#include <functional>

#include "base/error.hpp"
#include "base/json.hpp"
#include "community/document.hpp"
#include "store/store.hpp"

namespace tw {

// What a change may touch: the state (every key but "events" and "audit")
// and the audit log. The events are never handed out, so never copied.
struct MetadataDraft {
    Json& state;
    JsonList& audit;
};

using MetadataChange = std::function<Result<void>(MetadataDraft)>;

// Runs under the `server_state` lock, in the blocking pool. The change's own
// error ends the edit with nothing written. A state that is no longer an
// object or holds "events" is "Metadata edits cannot change history"; one
// that holds "audit" (an audit log outside the list) "Invalid audit log".
// The audit log is trimmed to its newest entries before the comparison. On
// any failure the document and the database stay as they were. True when
// something was written.
Result<bool> apply_metadata_edit(Store& store, const MetadataChange& change);

}  // namespace tw
