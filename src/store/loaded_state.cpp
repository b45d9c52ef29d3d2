#include "store/loaded_state.hpp"

#include <utility>

#include "community/normalization.hpp"

namespace tw {

Result<void> normalize_loaded_state(Store& store) {
    CommunityDocument next = store.document();
    if (auto normalized = normalize_document(next); !normalized) return normalized;
    if (auto committed = commit_change(store, std::move(next)); !committed) return fail(std::move(committed.error()));
    return {};
}

}  // namespace tw
