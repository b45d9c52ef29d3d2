#include "store/metadata_edit.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "community/domain.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

// The rooms of `before` that `after` no longer lists.
RoomIdSet dropped_rooms(const StateLists& before, const StateLists& after) {
    RoomIdSet dropped;
    if (before.same(LongList::rooms, after) || !before.has(LongList::rooms)) return dropped;
    RoomIdSet kept;
    for (const Json& room : after.items(LongList::rooms)) kept.insert(std::string(id_of(room)));
    for (const Json& room : before.items(LongList::rooms))
        if (const std::string_view id = id_of(room); !kept.contains(id)) dropped.insert(std::string(id));
    return dropped;
}

// How the working copy compares with the head it was made on: whether its
// state is the same, and for each long list whether that list is. A list
// the change did not touch is the head's own value, known the same without
// a look; one it touched is compared by value, and only while everything
// compared before it was the same: a list that differs decides that the
// state does.
struct StateComparison {
    bool same = true;
    std::array<bool, kLongStateLists.size()> list_same{};
};

// Whether rights are judged by the held part: the read positions judge
// none, so a change of them alone re-judges no connection.
constexpr bool judges_rights(std::string_view part) {
    return std::find(kRightsStateParts.begin(), kRightsStateParts.end(), part) != kRightsStateParts.end();
}
// The held parts that judge no rights: the read positions, the upload
// records and the webhooks.
constexpr bool judges_no_rights(std::string_view part) {
    return part == "activityReads" || part == "files" || part == "webhooks";
}
constexpr bool held_parts_judged_as_listed() {
    for (const std::string_view part : kLongStateLists)
        if (judges_rights(part) == judges_no_rights(part)) return false;
    return true;
}
static_assert(held_parts_judged_as_listed(),
              "every held part but the read positions, the upload records and the webhooks judges rights, and one "
              "that differs is taken as a change of them (the rooms' names aside)");

// Whether the rights judged from `next` are those judged from `head`, with
// the held parts already compared. Rooms that differ are compared but for
// their names, as same_rights does.
bool keeps_rights(const Json& next, const StateLists& next_lists, const Json::object_t& head,
                  const StateLists& head_lists, const StateComparison& comparison) {
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i) {
        const auto list = static_cast<LongList>(i);
        if (comparison.list_same[i] || !judges_rights(kLongStateLists[i])) continue;
        if (list != LongList::rooms) return false;
        const auto& a = head_lists.shared(list);
        const auto& b = next_lists.shared(list);
        if ((a == nullptr) != (b == nullptr) || (a != nullptr && !same_rooms_but_names(*a, *b))) return false;
    }
    return same_rights(head, next, kLongStateLists);
}

// What a change is made on: a state with its lists, its audit log and the
// texts of its lists. Null `state` when it is not an object (no change
// leaves it so).
struct ChangeBase {
    const Json::object_t* state;
    const StateLists& lists;
    const JsonList& audit;
    const StateListTexts& list_texts;
};

// Compares the working copy with `base`. A list the change replaced with an
// equal value gets the base's value back, so that it stays shared.
StateComparison compare_with_head(CommunityDocument& working, const ChangeBase& base) {
    StateComparison result;
    // The parts that judge no rights last: a part left uncompared is taken
    // as changed.
    constexpr std::array<LongList, kLongStateLists.size()> order = {
        LongList::bans,  LongList::devices,        LongList::members, LongList::rooms,
        LongList::files, LongList::activity_reads, LongList::webhooks};
    for (const LongList list : order) {
        const auto i = static_cast<std::size_t>(list);
        bool same = working.lists.same(list, base.lists);
        if (!same && result.same) {
            same = working.lists.equal(list, base.lists);
            if (same) working.lists.share(list, base.lists.shared(list));
        }
        result.list_same[i] = same;
        result.same = result.same && same;
    }
    if (!result.same) return result;
    if (base.state == nullptr || !working.state.is_object()) {
        result.same = false;
        return result;
    }
    const auto& a = working.state.get_ref<const Json::object_t&>();
    const auto& head = *base.state;
    if (a.size() != head.size()) {
        result.same = false;
        return result;
    }
    for (auto ia = a.begin(), ib = head.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !json_strict_equal(ia->second, ib->second)) {
            result.same = false;
            break;
        }
    }
    return result;
}

// The change made on `base`; `working_state` is a copy of its state.
Result<std::optional<DocumentChange>> prepare_on(const ChangeBase& base, Json working_state,
                                                 const MetadataChange& change, bool removes_rooms) {
    CommunityDocument working;
    working.state = std::move(working_state);
    working.lists = base.lists;
    working.audit = base.audit;
    if (auto changed = change(working); !changed) return fail(std::move(changed.error()));
    // The events are stored row by row and change only through their own
    // paths; an edit that reaches for them, even through a key of the state,
    // is refused rather than silently dropped.
    if (!working.state.is_object() || working.state.contains("events") || !working.events.empty())
        return fail("Metadata edits cannot change history");
    if (working.state.contains("audit")) return fail("Invalid audit log");
    // The rooms, the read positions, the upload records and the webhooks
    // are edited where they are held; one written as a key of the state
    // instead would replace the whole part with what the edit meant as a
    // change of it.
    for (const LongList part : {LongList::activity_reads, LongList::files, LongList::rooms, LongList::webhooks})
        if (working.state.contains(kLongStateLists[static_cast<std::size_t>(part)]))
            return fail("Invalid state: " + std::string(kLongStateLists[static_cast<std::size_t>(part)]));
    // A list the change set as a key of the state replaces the one held.
    working.lists.take_from(working.state);
    trim_audit_log(working);
    const StateComparison comparison = compare_with_head(working, base);
    const bool state_changed = !comparison.same;
    if (!state_changed && working.audit == base.audit) return std::optional<DocumentChange>();
    const bool rights_changed =
        state_changed &&
        (base.state == nullptr || !keeps_rights(working.state, working.lists, *base.state, base.lists, comparison));
    RoomIdSet removed;
    if (removes_rooms && state_changed) removed = dropped_rooms(base.lists, working.lists);
    // A list left as it was keeps the head's text; one changed gets its own,
    // which copies the texts of the items it kept from the head's.
    StateListTexts texts;
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
        texts.lists[i] = comparison.list_same[i] && base.list_texts.lists[i] != nullptr
                             ? base.list_texts.lists[i]
                             : StateListTexts::changed_from(base.list_texts, i);
    return std::optional<DocumentChange>(DocumentChange{std::move(working.state), std::move(working.lists),
                                                        std::move(working.audit), base.audit, state_changed,
                                                        std::move(removed), std::move(texts), rights_changed});
}

Result<std::optional<DocumentChange>> prepare(const Store& store, const MetadataChange& change, bool removes_rooms) {
    const Json& head = store.head_state();
    const Json::object_t* object = head.is_object() ? &head.get_ref<const Json::object_t&>() : nullptr;
    return prepare_on({object, store.head_lists(), store.head_audit(), store.head_list_texts()}, head, change,
                      removes_rooms);
}

}  // namespace

Result<std::optional<DocumentChange>> prepare_metadata_edit(const Store& store, const MetadataChange& change) {
    return prepare(store, change, false);
}

Result<std::optional<DocumentChange>> prepare_room_removal(const Store& store, const MetadataChange& change) {
    return prepare(store, change, true);
}

std::optional<Result<std::optional<DocumentChange>>> carry_list_edit(const Store& store, const CommittedState& base,
                                                                     Result<std::optional<DocumentChange>>& prepared) {
    const StateLists& head_lists = store.head_lists();
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
        if (!head_lists.same(static_cast<LongList>(i), base.lists)) return std::nullopt;
    // The edit leaves the log alone; the head's needs no trimming, as the
    // log of every change made on it is trimmed.
    if (base.state == nullptr || store.head_audit().size() > kMaxAuditEntries || !store.head_state().is_object())
        return std::nullopt;
    if (!prepared || !*prepared) return std::move(prepared);
    DocumentChange& made = **prepared;
    // What the edit made of the lists is what it makes of the head's; only
    // the short keys and the log are the head's own.
    StateListTexts texts;
    const StateListTexts& head_texts = store.head_list_texts();
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
        texts.lists[i] = made.lists.same(static_cast<LongList>(i), head_lists) && head_texts.lists[i] != nullptr
                             ? head_texts.lists[i]
                             : made.list_texts.lists[i];
    DocumentChange carried{Json(store.head_state()),
                           std::move(made.lists),
                           store.head_audit(),
                           store.head_audit(),
                           made.state_changed,
                           RoomIdSet{},
                           std::move(texts),
                           made.rights_changed};
    return Result<std::optional<DocumentChange>>(std::optional<DocumentChange>(std::move(carried)));
}

std::optional<SemaphorePermit> early_change_permit() {
    static TrySemaphore permits{kEarlyChanges};
    return permits.try_acquire();
}

Result<std::optional<DocumentChange>> prepare_metadata_edit(const CommittedState& base, const MetadataChange& change) {
    if (base.state == nullptr) return fail("Invalid community state");
    return prepare_on({base.state.get(), base.lists, base.audit, base.list_texts}, Json(*base.state), change, false);
}

}  // namespace tw
