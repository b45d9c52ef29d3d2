#include "store/metadata_edit.hpp"

#include <algorithm>
#include <array>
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

// How the working state compares with the head it was made on: whether it
// is the same, and for each long list whether that list is (present in
// both with equal values, or absent from both). The lists are compared
// first and whatever else only while they are the same: a list that
// differs decides that the state does.
struct StateComparison {
    bool same = true;
    std::array<bool, kLongStateLists.size()> list_same{};
};

StateComparison compare_with_head(const Json& next, const Json& head) {
    StateComparison result;
    if (!next.is_object() || !head.is_object()) {
        result.same = json_strict_equal(next, head);
        return result;
    }
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i) {
        const auto a = next.find(kLongStateLists[i]);
        const auto b = head.find(kLongStateLists[i]);
        const bool in_a = a != next.end();
        const bool in_b = b != head.end();
        result.list_same[i] = in_a == in_b && (!in_a || json_strict_equal(*a, *b));
        result.same = result.same && result.list_same[i];
    }
    if (!result.same) return result;
    if (next.size() != head.size()) {
        result.same = false;
        return result;
    }
    const auto& a = next.get_ref<const Json::object_t&>();
    const auto& b = head.get_ref<const Json::object_t&>();
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first) {
            result.same = false;
            break;
        }
        const bool long_list =
            std::find(kLongStateLists.begin(), kLongStateLists.end(), ia->first) != kLongStateLists.end();
        if (!long_list && !json_strict_equal(ia->second, ib->second)) {
            result.same = false;
            break;
        }
    }
    return result;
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
    const StateComparison comparison = compare_with_head(working.state, head);
    const bool state_changed = !comparison.same;
    if (!state_changed && working.audit == store.head_audit()) return std::optional<DocumentChange>();
    RoomIdSet removed;
    if (removes_rooms && state_changed) removed = dropped_rooms(head, working.state);
    // A list left as it was keeps the head's text; one changed gets its own.
    StateListTexts texts = StateListTexts::fresh();
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
        if (comparison.list_same[i] && store.head_list_texts().lists[i] != nullptr)
            texts.lists[i] = store.head_list_texts().lists[i];
    return std::optional<DocumentChange>(DocumentChange{std::move(working.state), std::move(working.audit),
                                                        store.head_audit(), state_changed, std::move(removed),
                                                        std::move(texts)});
}

}  // namespace

Result<std::optional<DocumentChange>> prepare_metadata_edit(const Store& store, const MetadataChange& change) {
    return prepare(store, change, false);
}

Result<std::optional<DocumentChange>> prepare_room_removal(const Store& store, const MetadataChange& change) {
    return prepare(store, change, true);
}

}  // namespace tw
