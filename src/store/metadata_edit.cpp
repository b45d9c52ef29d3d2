#include "store/metadata_edit.hpp"

#include <utility>

#include "community/domain.hpp"

namespace tw {

namespace {

// The rooms of `before` that `after` no longer lists.
RoomIdSet dropped_rooms(const Json& before, const Json& after) {
    RoomIdSet kept;
    for (const Json& room : array_field(after, "rooms")) kept.insert(std::string(id_of(room)));
    RoomIdSet dropped;
    for (const Json& room : array_field(before, "rooms"))
        if (const std::string_view id = id_of(room); !kept.contains(id)) dropped.insert(std::string(id));
    return dropped;
}

Result<std::optional<DocumentChange>> prepare(const Store& store, const MetadataChange& change, bool removes_rooms) {
    const Json& head = store.head_state();
    CommunityDocument working;
    working.state = head;
    working.audit = store.head_audit();
    if (auto changed = change(working); !changed) return fail(std::move(changed.error()));
    // The events are stored row by row and change only through their own
    // paths; an edit that reaches for them, even through a key of the state,
    // is refused rather than silently dropped.
    if (!working.state.is_object() || working.state.contains("events") || !working.events.empty())
        return fail("Metadata edits cannot change history");
    if (working.state.contains("audit")) return fail("Invalid audit log");
    trim_audit_log(working);
    const bool state_changed = !json_strict_equal(working.state, head);
    if (!state_changed && working.audit == store.head_audit()) return std::optional<DocumentChange>();
    RoomIdSet removed;
    if (removes_rooms && state_changed) removed = dropped_rooms(head, working.state);
    return std::optional<DocumentChange>(DocumentChange{std::move(working.state), std::move(working.audit),
                                                        store.head_audit(), state_changed, std::move(removed)});
}

}  // namespace

Result<std::optional<DocumentChange>> prepare_metadata_edit(const Store& store, const MetadataChange& change) {
    return prepare(store, change, false);
}

Result<std::optional<DocumentChange>> prepare_room_removal(const Store& store, const MetadataChange& change) {
    return prepare(store, change, true);
}

}  // namespace tw
