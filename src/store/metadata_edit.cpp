#include "store/metadata_edit.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "community/domain.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

// The rooms of `before` that `after` no longer lists.
RoomIdSet dropped_rooms(const Json::object_t* before, const Json& after) {
    RoomIdSet dropped;
    if (before == nullptr) return dropped;
    const auto rooms = before->find("rooms");
    if (rooms == before->end()) return dropped;
    RoomIdSet kept;
    for (const Json& room : array_field(after, "rooms")) kept.insert(std::string(id_of(room)));
    if (!rooms->second.is_array()) return dropped;
    for (const Json& room : rooms->second.get_ref<const Json::array_t&>())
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

constexpr bool all_long_lists_judge_rights() {
    for (const std::string_view list : kLongStateLists)
        if (std::find(kRightsStateParts.begin(), kRightsStateParts.end(), list) == kRightsStateParts.end()) return false;
    return true;
}
static_assert(all_long_lists_judge_rights(), "a long list that differs is taken as a change of the rights");

// Whether the rights judged from `next` are those judged from `head`, with
// the long lists already compared: each of them is among what rights depend
// on.
bool keeps_rights(const Json& next, const Json::object_t& head, const StateComparison& comparison) {
    return std::all_of(comparison.list_same.begin(), comparison.list_same.end(), [](bool same) { return same; }) &&
           same_rights(head, next, kLongStateLists);
}

StateComparison compare_with_head(const Json& next, const Json::object_t& head) {
    StateComparison result;
    if (!next.is_object()) {
        result.same = false;
        return result;
    }
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i) {
        const auto a = next.find(kLongStateLists[i]);
        const auto b = head.find(std::string(kLongStateLists[i]));
        const bool in_a = a != next.end();
        const bool in_b = b != head.end();
        result.list_same[i] = in_a == in_b && (!in_a || json_strict_equal(*a, b->second));
        result.same = result.same && result.list_same[i];
    }
    if (!result.same) return result;
    const auto& a = next.get_ref<const Json::object_t&>();
    if (a.size() != head.size()) {
        result.same = false;
        return result;
    }
    for (auto ia = a.begin(), ib = head.begin(); ia != a.end(); ++ia, ++ib) {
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

// What a change is made on: a state with its audit log and the texts of
// its lists. Null `state` when it is not an object (no change leaves it so).
struct ChangeBase {
    const Json::object_t* state;
    const JsonList& audit;
    const StateListTexts& list_texts;
};

// The change made on `base`; `working_state` is a copy of its state.
Result<std::optional<DocumentChange>> prepare_on(const ChangeBase& base, Json working_state,
                                                 const MetadataChange& change, bool removes_rooms) {
    CommunityDocument working;
    working.state = std::move(working_state);
    working.audit = base.audit;
    if (auto changed = change(working); !changed) return fail(std::move(changed.error()));
    // The events are stored row by row and change only through their own
    // paths; an edit that reaches for them, even through a key of the state,
    // is refused rather than silently dropped.
    if (!working.state.is_object() || working.state.contains("events") || !working.events.empty())
        return fail("Metadata edits cannot change history");
    if (working.state.contains("audit")) return fail("Invalid audit log");
    trim_audit_log(working);
    const StateComparison comparison =
        base.state != nullptr ? compare_with_head(working.state, *base.state) : StateComparison{false, {}};
    const bool state_changed = !comparison.same;
    if (!state_changed && working.audit == base.audit) return std::optional<DocumentChange>();
    const bool rights_changed =
        state_changed && (base.state == nullptr || !keeps_rights(working.state, *base.state, comparison));
    RoomIdSet removed;
    if (removes_rooms && state_changed) removed = dropped_rooms(base.state, working.state);
    // A list left as it was keeps the head's text; one changed gets its own.
    StateListTexts texts = StateListTexts::fresh();
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
        if (comparison.list_same[i] && base.list_texts.lists[i] != nullptr) texts.lists[i] = base.list_texts.lists[i];
    return std::optional<DocumentChange>(DocumentChange{std::move(working.state), std::move(working.audit), base.audit,
                                                        state_changed, std::move(removed), std::move(texts),
                                                        rights_changed});
}

Result<std::optional<DocumentChange>> prepare(const Store& store, const MetadataChange& change, bool removes_rooms) {
    const Json& head = store.head_state();
    const Json::object_t* object = head.is_object() ? &head.get_ref<const Json::object_t&>() : nullptr;
    return prepare_on({object, store.head_audit(), store.head_list_texts()}, head, change, removes_rooms);
}

}  // namespace

Result<std::optional<DocumentChange>> prepare_metadata_edit(const Store& store, const MetadataChange& change) {
    return prepare(store, change, false);
}

Result<std::optional<DocumentChange>> prepare_room_removal(const Store& store, const MetadataChange& change) {
    return prepare(store, change, true);
}

std::optional<SemaphorePermit> early_change_permit() {
    static TrySemaphore permits{kEarlyChanges};
    return permits.try_acquire();
}

Result<std::optional<DocumentChange>> prepare_metadata_edit(const CommittedState& base, const MetadataChange& change) {
    if (base.state == nullptr) return fail("Invalid community state");
    return prepare_on({base.state.get(), base.audit, base.list_texts}, Json(*base.state), change, false);
}

}  // namespace tw
