#pragma once
// The document a store opened with, checked and completed before the server
// serves it (see normalize_document).

#include "base/error.hpp"
#include "store/store.hpp"

namespace tw {

// Normalises the store's document and writes it back when anything changed.
// On failure the store, its document and its index are as before.
Result<void> normalize_loaded_state(Store& store);

}  // namespace tw
