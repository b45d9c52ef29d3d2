#include "store/loaded_state.hpp"

#include <limits>
#include <utility>

#include "community/normalization.hpp"

namespace tw {

Result<void> normalize_loaded_state(Store& store) {
    CommunityDocument next = store.document();
    if (auto normalized = normalize_document(next); !normalized) return normalized;
    if (auto committed = commit_change(store, std::move(next)); !committed) return fail(std::move(committed.error()));
    // Before serving, nobody waits: the rows of rooms removed now, or before
    // a crash, leave the file at once.
    if (auto purged = purge_removed_event_rows(store, std::numeric_limits<std::size_t>::max()); !purged)
        return fail(std::move(purged.error()));
    return {};
}

}  // namespace tw
