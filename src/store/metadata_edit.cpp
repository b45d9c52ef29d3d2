#include "store/metadata_edit.hpp"

namespace tw {

Result<bool> apply_metadata_edit(Store& store, const MetadataChange& change) {
    const CommunityDocument& current = store.document();
    Json state = current.state;
    JsonList audit = current.audit;
    if (auto changed = change(MetadataDraft{state, audit}); !changed) return fail(std::move(changed.error()));
    if (!state.is_object() || state.contains("events")) return fail("Metadata edits cannot change history");
    if (state.contains("audit")) return fail("Invalid audit log");
    return commit_change(store, CommunityDocument{std::move(state), current.events, std::move(audit)});
}

}  // namespace tw
