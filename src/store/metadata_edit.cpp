#include "store/metadata_edit.hpp"

#include <utility>

namespace tw {

Result<bool> apply_metadata_edit(Store& store, const MetadataChange& change) {
    const CommunityDocument& current = store.document();
    CommunityDocument working;
    working.state = current.state;
    working.audit = current.audit;
    if (auto changed = change(working); !changed) return fail(std::move(changed.error()));
    // The events are stored row by row and change only through their own
    // paths; an edit that reaches for them, even through a key of the state,
    // is refused rather than silently dropped.
    if (!working.state.is_object() || working.state.contains("events") || !working.events.empty())
        return fail("Metadata edits cannot change history");
    if (working.state.contains("audit")) return fail("Invalid audit log");
    working.events = current.events;
    return commit_change(store, std::move(working));
}

}  // namespace tw
