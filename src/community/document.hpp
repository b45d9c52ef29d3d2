#pragma once
// The community document in memory. Every change copies the document, so it
// is held in parts that copies share until a change touches one: the state's
// short keys (roles, categories, settings), which a change copies whole; the
// parts held beside them ("activityReads", "bans", "devices", "files",
// "members", "rooms", "webhooks"), each shared by every version in which it
// stays the same, the lists among them item by item and the read positions,
// upload records and webhooks member by member, so that a change copies the
// items it touches; and the stored history ("events" and the "audit" log), kept in
// chunks. Copying a document therefore costs its short keys, not its rooms,
// read positions, members, bans, upload records or stored events.

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_items.hpp"

namespace tw {

struct EventIndex;

// A list of JSON values shared between copies. Elements are kept in chunks;
// a change copies only the chunks it touches, so a copy is one pointer and
// appending to or trimming a copy costs one chunk, not the list.
//
// Every element also has a slot: the number it was appended at. Slots stay
// put when elements are removed with remove_slots, which leaves holes that
// the list, its size and its iterators skip, so an index of slots stays true
// for the elements left. Trimming and remove_if renumber the slots.
//
// A list may keep elements out of memory: an element pushed with a
// reference (its row in a store) may be released, and is read back through
// the list's Backing when asked for. A reference to an element read back
// stays valid until the backing's next `release`.
class JsonList {
    struct Spine;
    struct Chunk;

public:
    static constexpr std::size_t kChunkSize = 128;

    // Reads released elements back and decides which stay in memory.
    class Backing {
    public:
        virtual ~Backing() = default;
        // The element stored under `ref`; null when it cannot be read.
        virtual std::shared_ptr<const Json> read(std::int64_t ref) = 0;
        // Releases the elements with a reference held in memory (appended
        // or read back) but the newest `keep`. References to them end.
        void release(std::size_t keep);
        // Elements with a reference now held in memory, at most.
        std::size_t held() const { return held_.size(); }

    private:
        friend class JsonList;
        void hold(const std::shared_ptr<Chunk>& chunk, std::size_t offset);
        std::deque<std::pair<std::weak_ptr<Chunk>, std::size_t>> held_;
    };

    JsonList() = default;
    // The elements of `array`; a value that is not an array gives the empty
    // list.
    explicit JsonList(Json array);
    JsonList(const JsonList&) = default;
    JsonList& operator=(const JsonList&) = default;
    JsonList(JsonList&& other) noexcept;
    JsonList& operator=(JsonList&& other) noexcept;

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // How many chunks hold the elements: what a copy's first change, a walk
    // and a trim cost besides the elements they touch.
    std::size_t chunk_count() const;
    // Logarithmic in the number of chunks. The index must be below size().
    const Json& operator[](std::size_t index) const;
    // The first and the last element; a shared null for an empty list.
    const Json& front() const;
    const Json& back() const;

    // One past the highest slot; the slot the next push_back takes.
    std::size_t slot_count() const;
    // The element in `slot`; null for a hole or a slot past the end.
    const Json* at_slot(std::size_t slot) const;
    // The same, sharing the storage that holds it: the element stays as it
    // is for as long as the pointer lives, whatever later becomes of the
    // list (a change copies what it changes first), so it may be read
    // without the lock that guards the list.
    std::shared_ptr<const Json> share_slot(std::size_t slot) const;
    // Changes with every change of the list; a copy keeps it until either
    // changes. Two lists of one version hold the same elements in the same
    // slots.
    std::uint64_t version() const { return version_; }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Json;
        using difference_type = std::ptrdiff_t;
        using pointer = const Json*;
        using reference = const Json&;

        const_iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& other) const {
            return chunk_ == other.chunk_ && offset_ == other.offset_;
        }
        // The slot of the element the iterator is at.
        std::size_t slot() const;

    private:
        friend class JsonList;
        const_iterator(const Spine* spine, std::size_t chunk, std::size_t offset)
            : spine_(spine), chunk_(chunk), offset_(offset) {}
        void skip_holes();
        const Spine* spine_ = nullptr;
        std::size_t chunk_ = 0;
        std::size_t offset_ = 0;
    };
    const_iterator begin() const;
    const_iterator end() const;

    void push_back(Json value);
    // An element the backing can read back under `ref`, so it may be
    // released from memory.
    void push_back(Json value, std::int64_t ref);
    // The same, already released: read back when first asked for.
    void push_back_released(std::int64_t ref);
    // Elements pushed with a reference are read back through `backing`.
    void back_with(std::shared_ptr<Backing> backing);
    // Drops the first `count` elements (all of them when there are fewer),
    // and the holes.
    void erase_front(std::size_t count);
    // Removes the elements for which `remove(element)` is true and returns
    // how many went, and the holes with them. When none goes, the list keeps
    // sharing its storage.
    template <class Predicate>
    std::size_t remove_if(Predicate remove);
    // Removes the elements in these slots, leaving holes; holes and slots
    // past the end are passed over. Costs the chunks touched, not the list.
    void remove_slots(std::span<const std::size_t> slots);
    // Frees what the holes of chunks no other list holds still keep. The
    // elements do not change.
    void release_holes();

    // True when both lists are one shared storage, so equal without a look.
    bool shares_storage(const JsonList& other) const { return spine_ == other.spine_; }

    Json to_json() const;

    // Element by element, numbers kept apart by kind (1 is not 1.0).
    friend bool operator==(const JsonList& a, const JsonList& b);

    // How `next` came from `base` when only remove_slots and push_back lie
    // between them: the slots removed (ascending) and the first slot
    // appended. Chunks both share are compared without a look at their
    // elements. None when `next` is not such a change of `base`.
    struct SlotChange {
        std::vector<std::size_t> removed;
        std::size_t appended_from = 0;
    };
    friend std::optional<SlotChange> slot_change(const JsonList& base, const JsonList& next);

private:
    struct Chunk {
        // Null for an element released from memory.
        std::vector<std::shared_ptr<const Json>> elements;
        // Per element its reference in the backing, or -1; empty while no
        // element has one.
        std::vector<std::int64_t> refs;
        std::size_t size() const { return elements.size(); }
        bool has_ref(std::size_t offset) const { return !refs.empty() && refs[offset] >= 0; }
        // The elements and references, without what was read back.
        Chunk copy() const;
    };
    using Holes = std::bitset<kChunkSize>;
    struct Entry {
        std::shared_ptr<Chunk> chunk;
        Holes holes;
        std::size_t live = 0;
    };
    struct Spine {
        std::vector<Entry> entries;
        // Index of each chunk's first element, and its first slot.
        std::vector<std::size_t> starts;
        std::vector<std::size_t> slot_starts;
        std::size_t size = 0;
        std::size_t slots = 0;
        std::shared_ptr<Backing> backing;
        void recount();
    };

    // The element at `offset` of `chunk`, read back when released.
    static const std::shared_ptr<const Json>& element(const Spine& spine, const std::shared_ptr<Chunk>& chunk,
                                                      std::size_t offset);

    void append(std::shared_ptr<const Json> value, std::int64_t ref);
    Spine& own_spine();
    Chunk& own_chunk(std::size_t chunk);
    std::size_t remove_marked(const std::vector<std::vector<bool>>& marks);
    void changed();

    std::shared_ptr<Spine> spine_;
    std::uint64_t version_ = 0;
};

template <class Predicate>
std::size_t JsonList::remove_if(Predicate remove) {
    if (!spine_) return 0;
    // Mark first, so a list without removals is left untouched.
    std::vector<std::vector<bool>> marks;
    bool any = false;
    marks.reserve(spine_->entries.size());
    for (const auto& entry : spine_->entries) {
        const auto& chunk = *entry.chunk;
        auto& m = marks.emplace_back(chunk.size(), false);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (entry.holes[i]) continue;
            if (remove(static_cast<const Json&>(*element(*spine_, entry.chunk, i)))) {
                m[i] = true;
                any = true;
            }
        }
    }
    return any ? remove_marked(marks) : 0;
}

// The state's parts held beside its other keys, in the order of their keys
// (byte order): the long lists, the rooms (their permission overwrites make
// them most of the rest of the state), the read positions (an object by
// member and room, which grows with the members), and what grows with the
// community's history: the upload records ("files", by upload id) and the
// webhooks (by id).
inline constexpr std::array<std::string_view, 7> kLongStateLists = {"activityReads", "bans",  "devices", "files",
                                                                   "members",       "rooms", "webhooks"};
enum class LongList : std::size_t {
    activity_reads = 0,
    bans = 1,
    devices = 2,
    files = 3,
    members = 4,
    rooms = 5,
    webhooks = 6
};

// Whether the held part is an object held member by member rather than a
// list: the read positions (by member), the upload records and the
// webhooks.
constexpr bool held_by_member(LongList list) {
    return list == LongList::activity_reads || list == LongList::files || list == LongList::webhooks;
}

// One member of an object held member by member: its key, and its value
// shared by every copy of the object until a change replaces it.
struct HeldMember {
    std::string key;
    std::shared_ptr<const Json> value;
};

// The members of a JSON object, wherever they are held: the object's own,
// or members held one by one (as the parts of the community state held
// beside it are), in the order of their keys either way. A borrowed view.
class JsonMembers {
public:
    struct Member {
        std::string_view key;
        const Json& value;
    };
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Member;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        Member operator*() const {
            return held_mode_ ? Member{held_->key, *held_->value} : Member{plain_->first, plain_->second};
        }
        iterator& operator++() {
            if (held_mode_)
                ++held_;
            else
                ++plain_;
            return *this;
        }
        iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.held_mode_ ? a.held_ == b.held_ : a.plain_ == b.plain_;
        }

    private:
        friend class JsonMembers;
        explicit iterator(const HeldMember* held) : held_(held) {}
        explicit iterator(Json::object_t::const_iterator plain) : held_mode_(false), plain_(plain) {}
        bool held_mode_ = true;
        const HeldMember* held_ = nullptr;
        Json::object_t::const_iterator plain_{};
    };
    using const_iterator = iterator;

    JsonMembers() = default;
    explicit JsonMembers(const Json::object_t& plain) : plain_(&plain) {}
    explicit JsonMembers(std::span<const HeldMember> held) : held_(held) {}

    std::size_t size() const { return plain_ != nullptr ? plain_->size() : held_.size(); }
    bool empty() const { return size() == 0; }
    iterator begin() const { return plain_ != nullptr ? iterator(plain_->begin()) : iterator(held_.data()); }
    iterator end() const {
        return plain_ != nullptr ? iterator(plain_->end()) : iterator(held_.data() + held_.size());
    }
    // The value under `key`; null when there is none.
    const Json* find(std::string_view key) const;

private:
    const Json::object_t* plain_ = nullptr;
    std::span<const HeldMember> held_;
};

// Where the items of a shared array part stand by their "id", once it has
// been asked often enough to be worth it. A part shared by several holders
// is changed by none of them (a change copies it first), so the places stay
// true for as long as the part lives; a copy of the part starts without
// them, and a part held alone is walked, as its holder may change it.
class HeldIds {
public:
    HeldIds() = default;
    HeldIds(const HeldIds&) noexcept {}
    HeldIds& operator=(const HeldIds&) noexcept {
        forget();
        return *this;
    }
    ~HeldIds();

    // The first object item of `items` whose "id" is the text `id`; null
    // when there is none. `shared`: no holder changes the items any more.
    const Json* find(const std::vector<std::shared_ptr<const Json>>& items, std::string_view id, bool shared) const;
    // Drops the places: the part's holder, alone, is about to change it.
    void forget();

private:
    struct Places;
    mutable std::mutex mutex_;
    mutable std::atomic<unsigned> looks_{0};
    mutable std::atomic<const Places*> places_{nullptr};
};

// One part of the state held beside its other keys: an array held item by
// item, each item an immutable value that every copy of the part shares
// until a change replaces it; an object of a part held by member (see
// held_by_member) member by member, each member's value shared likewise;
// any other value whole.
struct HeldPart {
    bool array = false;
    bool object = false;
    // The value when it is neither held item by item nor member by member.
    Json value;
    // The items when it is an array.
    std::vector<std::shared_ptr<const Json>> items;
    // Where they stand by their ids, while the part is shared.
    HeldIds ids;
    // The members, in the order of their keys, when held member by member.
    std::vector<HeldMember> members;

    static std::shared_ptr<const HeldPart> of(Json value, bool by_member = false);
    JsonItems item_view() const {
        return array ? JsonItems(std::span<const std::shared_ptr<const Json>>(items)) : JsonItems();
    }
    // The members of an object part, held by member or whole; none for any
    // other value.
    JsonMembers member_view() const {
        if (object) return JsonMembers(std::span<const HeldMember>(members));
        if (!array && value.is_object()) return JsonMembers(value.get_ref<const Json::object_t&>());
        return {};
    }
    // The place of the member under `key` among `members`, or where it
    // would go.
    std::size_t member_place(std::string_view key) const;
    // The whole value, copied.
    Json to_json() const;
    // Appends its compact text (json_compact_append of the whole value).
    void append_compact(std::string& out) const;
    // Appends an array part's compact text with each item's written by
    // `write(position, out)`, in the compact writer's layout of an array.
    template <class WriteItem>
    void append_compact_items(std::string& out, WriteItem write) const {
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out.push_back(',');
            write(i, out);
        }
        out.push_back(']');
    }
    // Appends a part held by member's compact text with each member's value
    // written by `write(position, out)`, in the compact writer's layout of
    // an object.
    template <class WriteValue>
    void append_compact_members(std::string& out, WriteValue write) const {
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out.push_back(',');
            json_compact_append(Json(members[i].key), out);
            out.push_back(':');
            write(i, out);
        }
        out.push_back('}');
    }
};

// By value, numbers kept apart by kind; items by identity first.
bool held_parts_equal(const HeldPart& a, const HeldPart& b);

// A state's long lists, held beside its other keys. Each is an immutable
// part shared by every copy until one of them changes it (a change copies
// the part first when it is shared: for an array, its list of items, and
// of those only the ones it changes), so a part is known to be unchanged
// when both states hold the same one: `same` asks by identity alone.
class StateLists {
public:
    class WholeEdit;
    // The whole part as one JSON value for change, put back in its place
    // when the returned editor goes: a copy of all of it, for building a
    // state at once (a setup, a fixture), never for a change.
    WholeEdit edit_whole(LongList list);

    // Whether the state has the part's key.
    bool has(LongList list) const { return lists_[index(list)] != nullptr; }
    // Whether the part is present and an array.
    bool is_array(LongList list) const { return has(list) && lists_[index(list)]->array; }
    // The part's value when present and held whole (a part stored as
    // something other than its kind); null otherwise.
    const Json* value(LongList list) const {
        const auto& held = lists_[index(list)];
        return held && !held->array && !held->object ? &held->value : nullptr;
    }
    // Its items; empty when absent or not an array.
    JsonItems items(LongList list) const {
        const auto& held = lists_[index(list)];
        return held ? held->item_view() : JsonItems();
    }
    // The first object item whose "id" is the text `id`; null when there is
    // none or the part is no array. A part shared with another holder
    // answers from its index of ids, whatever its length.
    const Json* find_by_id(LongList list, std::string_view id) const;
    // The item at `position` (below the size), shared.
    const std::shared_ptr<const Json>& item(LongList list, std::size_t position) const {
        return lists_[index(list)]->items[position];
    }
    // The part as held, for a reader that keeps it beyond the lock; null
    // when absent.
    const std::shared_ptr<const HeldPart>& shared(LongList list) const { return lists_[index(list)]; }
    // The whole value as JSON, copied; null when absent.
    Json to_json(LongList list) const;
    // Whether the part is present and an object.
    bool is_object(LongList list) const {
        const auto& held = lists_[index(list)];
        return held && (held->object || (!held->array && held->value.is_object()));
    }
    // Its members; none when absent or no object.
    JsonMembers entries(LongList list) const {
        const auto& held = lists_[index(list)];
        return held ? held->member_view() : JsonMembers();
    }
    // The value of its member under `key`; null when there is none.
    const Json* entry(LongList list, std::string_view key) const { return entries(list).find(key); }

    // The value of the member under `key` of a part held by member, for
    // change in place: a copy of its own first while shared, a new null
    // member when there is none. The part is made an empty object first
    // when absent or no object. The other members stay shared.
    Json& edit_entry(LongList list, std::string_view key);
    // Puts `value` under `key` (made an object first as edit_entry does).
    void set_entry(LongList list, std::string_view key, Json value);
    // Removes the members under these keys; a part that holds none of them
    // is left as it is. Returns how many went.
    std::size_t erase_entries(LongList list, std::span<const std::string> keys);
    std::size_t erase_entry(LongList list, std::string_view key) {
        const std::string one(key);
        return erase_entries(list, std::span<const std::string>(&one, 1));
    }
    // Calls `change(value)` on the value of each member for which
    // `pick(value)` holds, each copied first while shared; the others stay
    // shared, and a part in which none is picked is left as it is. Returns
    // how many were changed.
    template <class Pick, class Change>
    std::size_t edit_entries_if(LongList list, Pick pick, Change change) {
        std::vector<std::string> picked;
        for (const auto& [key, value] : entries(list))
            if (pick(value)) picked.emplace_back(key);
        for (const std::string& key : picked) change(edit_entry(list, key));
        return picked.size();
    }

    // The items of an array part for change in place (the items themselves
    // stay shared: replace one to change it); an empty array when absent or
    // not an array.
    std::vector<std::shared_ptr<const Json>>& edit_items(LongList list);
    // The item at `position` (below the size) for change in place: a copy
    // of its own first while shared.
    Json& edit_item(LongList list, std::size_t position);
    // The place of the first item for which `pick(item)` holds; none when
    // no item does (or the part is no array).
    template <class Pick>
    std::optional<std::size_t> find_item(LongList list, Pick pick) const {
        const JsonItems all = items(list);
        for (std::size_t i = 0; i < all.size(); ++i)
            if (pick(all[i])) return i;
        return std::nullopt;
    }
    // Calls `change(item)` on each item for which `pick(item)` holds, each
    // copied first while shared; the others stay shared, and a part in which
    // no item is picked is left as it is. Returns how many were changed.
    template <class Pick, class Change>
    std::size_t edit_items_if(LongList list, Pick pick, Change change) {
        std::size_t changed = 0;
        for (std::size_t i = 0; i < items(list).size(); ++i)
            if (pick(items(list)[i])) {
                change(edit_item(list, i));
                ++changed;
            }
        return changed;
    }
    // Removes the items for which `pick(item)` holds; a part in which none
    // is picked is left as it is. Returns how many went.
    template <class Pick>
    std::size_t erase_items_if(LongList list, Pick pick) {
        const JsonItems all = items(list);
        if (std::none_of(all.begin(), all.end(), pick)) return 0;
        return std::erase_if(edit_items(list), [&](const std::shared_ptr<const Json>& item) { return pick(*item); });
    }
    void set(LongList list, Json value) {
        lists_[index(list)] = HeldPart::of(std::move(value), held_by_member(list));
        lineage_[index(list)] = {};
    }
    // Another holder's part.
    void share(LongList list, std::shared_ptr<const HeldPart> part) {
        lists_[index(list)] = std::move(part);
        lineage_[index(list)] = {};
    }

    // Changes made through these three, and no other, keep track of how the
    // list came from the value it was copied from (see kept_from), so that
    // what follows the ids need not compare the whole list. Each copies the
    // list first as edit_items does.
    // Appends `value`.
    void append(LongList list, Json value);
    // Puts `value` in place of the item at `position` (below the size).
    void replace(LongList list, std::size_t position, Json value);
    // Removes the item at `position` (below the size); those after it move
    // up one place.
    void erase(LongList list, std::size_t position);
    // How many of the first items of this list are known to hold the ids
    // ("userId" in "bans", "id" in the others) that the same places of
    // `before`'s list hold: the list came from that very value by `append`,
    // `replace` and `erase` alone. 0 when nothing is known.
    std::size_t kept_from(LongList list, const StateLists& before) const;
    // Whether both hold the one part (or both none): equal without a look.
    bool same(LongList list, const StateLists& other) const { return lists_[index(list)] == other.lists_[index(list)]; }
    // Whether both hold the part equal: identity first, then item by item.
    bool equal(LongList list, const StateLists& other) const;

    // Moves the long keys of `state` (an object) beside it, replacing what
    // was held under them: a whole state read or written as JSON.
    void take_from(Json& state);
    // Copies the held lists into `state` (an object) as its keys.
    void put_into(Json& state) const;

    // By value, numbers kept apart by kind; identity first.
    friend bool operator==(const StateLists& a, const StateLists& b);

private:
    static constexpr std::size_t index(LongList list) { return static_cast<std::size_t>(list); }
    // The held part, a copy of its own first while shared (the items' list
    // only), made an empty array or object when absent or of another kind,
    // without a word on its lineage.
    HeldPart& own(LongList list);
    // The member under `key` of a part held by member, in a part of its own
    // (see own), added as null when there is none; its value stays shared,
    // and the part's lineage is dropped.
    std::shared_ptr<const Json>& own_member(LongList list, std::string_view key);
    // The part a list was copied from by append and replace, and how many
    // of its first items still hold that part's ids.
    struct Lineage {
        bool known = false;
        std::weak_ptr<const HeldPart> parent;
        std::size_t kept = 0;
    };
    // The lineage `list` will have once owned: its own while held alone,
    // else a new one from the part held now.
    Lineage lineage_before_change(LongList list) const;
    std::array<std::shared_ptr<const HeldPart>, kLongStateLists.size()> lists_;
    std::array<Lineage, kLongStateLists.size()> lineage_;
};

class StateLists::WholeEdit {
public:
    WholeEdit(StateLists& lists, LongList list) : lists_(&lists), list_(list), value_(lists.to_json(list)) {}
    WholeEdit(const WholeEdit&) = delete;
    WholeEdit& operator=(const WholeEdit&) = delete;
    ~WholeEdit() { lists_->set(list_, std::move(value_)); }

    Json& operator*() { return value_; }
    Json* operator->() { return &value_; }
    WholeEdit& operator=(Json value) {
        value_ = std::move(value);
        return *this;
    }
    template <class Key>
    Json& operator[](const Key& key) {
        return value_[key];
    }

private:
    StateLists* lists_;
    LongList list_;
    Json value_;
};

inline StateLists::WholeEdit StateLists::edit_whole(LongList list) { return WholeEdit(*this, list); }

struct CommunityDocument;

// A state with its long lists, wherever they are held: beside it (a
// document's, a change's, the committed one), or among its keys (a whole
// state as JSON). Borrows both.
class StateRef {
public:
    StateRef(const Json& state, const StateLists& lists) : state_(&state), lists_(&lists) {}
    // A document's state and lists.
    StateRef(const CommunityDocument& document);
    // A whole state that holds its long lists as keys.
    explicit StateRef(const Json& whole_state) : state_(&whole_state) {}

    // The short keys (and, for a whole state, the lists too).
    const Json& state() const { return *state_; }
    // Whether the state has the part's key.
    bool has(LongList list) const;
    // Whether the part is present and an array.
    bool is_array(LongList list) const;
    // Its items; empty when absent or not an array.
    JsonItems items(LongList list) const;
    // Whether the part is present and an object.
    bool is_object(LongList list) const;
    // Its members; none when absent or no object.
    JsonMembers entries(LongList list) const;
    // The value of its member under `key`; null when there is none.
    const Json* entry(LongList list, std::string_view key) const { return entries(list).find(key); }
    JsonItems members() const { return items(LongList::members); }
    // The first object item of the part whose "id" is the text `id`; null
    // when there is none (see StateLists::find_by_id).
    const Json* find_by_id(LongList list, std::string_view id) const;
    JsonItems rooms() const { return items(LongList::rooms); }
    // The read positions of `member_id` by room; null when there are none.
    const Json& activity_reads_of(std::string_view member_id) const;

private:
    // A whole state's value under the part's key; null when there is none.
    const Json* in_whole_state(LongList list) const;

    const Json* state_;
    const StateLists* lists_ = nullptr;
};

// The community document: "state" holds every top-level key except "events",
// "audit" and the long lists, is always an object, and with `lists` is what
// the state row stores.
struct CommunityDocument {
    Json state = Json::object();
    StateLists lists;
    JsonList events;
    JsonList audit;
    // The store's index of the committed events, shared by copies, so that a
    // change removing a room finds the room's events without a walk through
    // all of them. It describes `events` only while its version is theirs;
    // not part of the document's value.
    std::shared_ptr<const EventIndex> index;

    // Splits a whole document. "events" or "audit" that is not an array gives
    // an empty list; a document that is not an object gives an empty state.
    static CommunityDocument from_json(Json document);
    // The state with its lists.
    StateRef whole_state() const { return StateRef(state, lists); }
    // The state and its lists as one JSON object.
    Json state_json() const;
    // The whole document as one JSON object.
    Json to_json() const;

    // Deep equality of all the parts, numbers kept apart by kind.
    friend bool operator==(const CommunityDocument& a, const CommunityDocument& b);
};

inline StateRef::StateRef(const CommunityDocument& document) : StateRef(document.state, document.lists) {}

// Keeps the newest kMaxAuditEntries audit entries.
void trim_audit_log(CommunityDocument& document);

}  // namespace tw
