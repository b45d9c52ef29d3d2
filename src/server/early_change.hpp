#pragma once
// A change of the document made ahead of the `server_state` lock, as the
// socket commands make theirs: on the staged head as its shelf gives it,
// by whoever has the time, while one of the few early-change permits is
// free (store/metadata_edit.hpp). The holder of the lock stages it only
// while the head is still the one it was made on; otherwise it makes the
// change again on the head, as it always could.

#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/semaphore.hpp"
#include "store/metadata_edit.hpp"
#include "store/store.hpp"

namespace tw {

struct EarlyChange {
    CommittedState base;
    Result<std::optional<DocumentChange>> prepared;
    // Holds a copy of the state until the step that stages it has run.
    SemaphorePermit permit;
    // Set once `prepared` was taken.
    bool taken = false;
};

// `change` made now on the head `head` gives; none when as many early
// changes are out as are allowed at once.
inline std::optional<EarlyChange> make_early_change(const CommittedStateShelf& head, const MetadataChange& change) {
    auto permit = early_change_permit();
    if (!permit) return std::nullopt;
    EarlyChange early{head.get(), std::optional<DocumentChange>(), std::move(*permit), false};
    early.prepared = prepare_metadata_edit(early.base, change);
    return early;
}

// Under the lock: whether `early_or_now` would stage the early change.
inline bool early_holds(const Store& store, const std::optional<EarlyChange>& early) {
    return early && !early->taken && store.head_is(early->base);
}

// Under the lock: the early change while the head is still its base (the
// same pure edit on the same state gives the same change), else `change`
// made on the head now. What is left of the early change (its base, a
// change it no longer stages) stays with the caller, to go after the lock:
// the base may be the last hold on a state that installs replaced.
inline Result<std::optional<DocumentChange>> early_or_now(const Store& store, std::optional<EarlyChange>& early,
                                                         const MetadataChange& change) {
    if (early_holds(store, early)) {
        early->taken = true;
        return std::move(early->prepared);
    }
    return prepare_metadata_edit(store, change);
}

}  // namespace tw
