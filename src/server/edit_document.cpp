#include "server/edit_document.hpp"

#include <utility>

namespace tw {

Result<bool> edit_document(Store& store, const DocumentEdit& edit) {
    const CommunityDocument& current = store.document();
    CommunityDocument working;
    working.state = current.state;
    working.audit = current.audit;
    if (auto edited = edit(working); !edited) return fail(std::move(edited.error()));

    // The events are stored row by row and change only through their own
    // paths; an edit that reaches for them, even through a key of the state,
    // is refused rather than silently dropped.
    if (!working.state.is_object() || working.state.contains("events") || !working.events.empty())
        return fail("Metadata edits cannot change history");
    if (working.state.contains("audit")) return fail("Invalid audit log");

    trim_audit_log(working);
    if (working.audit == current.audit && json_strict_equal(working.state, current.state)) return false;

    working.events = current.events;
    if (auto persisted = persist_state(store, working); !persisted) return fail(std::move(persisted.error()));
    store.install(std::move(working));
    return true;
}

}  // namespace tw
