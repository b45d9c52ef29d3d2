#pragma once
// The one way a blocking change of the community document that leaves room
// events alone is committed. The caller holds the `server_state` lock and
// runs this in the blocking pool.
//
// The edit works on a copy W of the document without its events: W's state
// and a copy of its audit log (the lists are shared until changed, so the
// copy is cheap). A failed edit leaves the document untouched. A successful
// one is checked (history stays out of reach), the audit log trimmed to its
// newest entries, and then either nothing is written because nothing
// changed, or W is persisted in one transaction and installed, with the
// document's events moved back in, only after that transaction committed.

#include <functional>

#include "base/error.hpp"
#include "community/document.hpp"
#include "store/store.hpp"

namespace tw {

using DocumentEdit = std::function<Result<void>(CommunityDocument& working_copy)>;

// True when the document changed and was written, false when the edit left
// it as it was. On any failure the store's document is the one before.
Result<bool> edit_document(Store& store, const DocumentEdit& edit);

}  // namespace tw
