/*
 * Holds a community document so that copies are cheap and share storage until one of them changes.
 * from_json splits the document into the small state, the long state lists (StateLists, made of
 * HeldPart) and the event and audit logs (JsonList); to_json joins them again. A writer first
 * takes its own copy of whatever has more than one holder, so other copies see no change. JsonList
 * can also let go of elements that its backing can read again, and StateLists records how a list
 * came from its parent, so that the unchanged front can be told. StateRef reads the long lists
 * from either layout.
 */
#include "community/document.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <utility>

#include "community/domain.hpp"

namespace tw {

namespace {

constexpr std::size_t kChunkSize = JsonList::kChunkSize;

const Json& null_element() {
    static const Json null;
    return null;
}

// Numbers handed out to changed lists across the whole process, so that two changes do not get the
// same one. The first is 1; a moved-from list is set back to 0.
std::atomic<std::uint64_t> last_version{0};

// What a released element reads as when its backing cannot give it back.
const std::shared_ptr<const Json>& unreadable_element() {
    static const auto null = std::make_shared<const Json>();
    return null;
}

}  // namespace

// The queue refers to the chunk weakly, so it does not keep alive a chunk that no list uses any
// more.
void JsonList::Backing::hold(const std::shared_ptr<Chunk>& chunk, std::size_t offset) {
    held_.emplace_back(chunk, offset);
}

// Lets go of the elements queued longest until `keep` entries are left: with 10 queued and a
// `keep` of 4, the oldest six go. `element` can fetch them again by their ref, but a plain
// reference taken earlier may dangle afterwards.
void JsonList::Backing::release(std::size_t keep) {
    while (held_.size() > keep) {
        auto [weak, offset] = std::move(held_.front());
        held_.pop_front();
        // Only what can be read back again is let go.
        if (auto chunk = weak.lock(); chunk && offset < chunk->size() && chunk->has_ref(offset))
            chunk->elements[offset].reset();
    }
}

// Copies pointers, not values. Elements with a ref are left empty in the copy and come back
// through `element` when next read, which also queues them for release under the new chunk.
JsonList::Chunk JsonList::Chunk::copy() const {
    Chunk copied;
    copied.elements.reserve(kChunkSize);
    copied.elements = elements;
    copied.refs = refs;
    // What the copy holds in memory would never be released.
    for (std::size_t i = 0; i < refs.size(); ++i)
        if (refs[i] >= 0) copied.elements[i].reset();
    return copied;
}

// Gives the element at `offset`, reading it back if it was released. The result is never a null
// pointer: without a backing, or when the read fails, it points to a JSON null, so callers may
// dereference it.
const std::shared_ptr<const Json>& JsonList::element(const Spine& spine, const std::shared_ptr<Chunk>& chunk,
                                                     std::size_t offset) {
    auto& held = chunk->elements[offset];
    if (held || !chunk->has_ref(offset)) return held ? held : unreadable_element();
    if (!spine.backing) return unreadable_element();
    // Kept in the chunk itself, so other lists that share the chunk find it too. A failed read
    // leaves the place empty, and the next look tries again.
    held = spine.backing->read(chunk->refs[offset]);
    if (!held) return unreadable_element();
    spine.backing->hold(chunk, offset);
    return held;
}

// Rebuilds both offset tables from the entries: `starts` counts live elements, `slot_starts`
// counts slots with holes included. A chunk of 4 slots with one hole and then one of 3 full slots
// give 0, 3 and 0, 4, with a `size` of 6 and 7 `slots`.
void JsonList::Spine::recount() {
    starts.resize(entries.size());
    slot_starts.resize(entries.size());
    std::size_t total = 0;
    std::size_t total_slots = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        starts[i] = total;
        slot_starts[i] = total_slots;
        total += entries[i].live;
        total_slots += entries[i].chunk->size();
    }
    size = total;
    slots = total_slots;
}

JsonList::JsonList(Json array) {
    if (!array.is_array()) return;
    for (auto& element : array) push_back(std::move(element));
}

JsonList::JsonList(JsonList&& other) noexcept
    : spine_(std::move(other.spine_)), version_(std::exchange(other.version_, 0)) {}

JsonList& JsonList::operator=(JsonList&& other) noexcept {
    spine_ = std::move(other.spine_);
    version_ = std::exchange(other.version_, 0);
    return *this;
}

void JsonList::changed() { version_ = last_version.fetch_add(1, std::memory_order_relaxed) + 1; }

std::size_t JsonList::size() const { return spine_ ? spine_->size : 0; }

std::size_t JsonList::slot_count() const { return spine_ ? spine_->slots : 0; }

// `index` counts live elements and must be below size(): nothing is checked here, and an empty
// list may have no spine to look in.
const Json& JsonList::operator[](std::size_t index) const {
    const auto& starts = spine_->starts;
    // Chunks without elements share their start with the next one; the
    // last of equal starts is the one that holds the element.
    const auto chunk = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), index) -
                                                starts.begin()) - 1;
    const Entry& entry = spine_->entries[chunk];
    std::size_t wanted = index - starts[chunk];
    if (entry.holes.none()) return *element(*spine_, entry.chunk, wanted);
    // Walks to the live slot numbered `wanted`: with a hole at 1, a `wanted` of 1 passes slot 0,
    // skips 1 and ends at 2.
    for (std::size_t i = 0;; ++i) {
        if (entry.holes[i]) continue;
        if (wanted-- == 0) return *element(*spine_, entry.chunk, i);
    }
}

const Json* JsonList::at_slot(std::size_t slot) const { return share_slot(slot).get(); }

// Slots keep their numbers when remove_slots takes others out, which positions do not. A hole or a
// slot past the end gives a null pointer, whereas an element that cannot be read back gives a JSON
// null. The shared pointer keeps the element alive through a later release.
std::shared_ptr<const Json> JsonList::share_slot(std::size_t slot) const {
    if (slot >= slot_count()) return nullptr;
    const auto& starts = spine_->slot_starts;
    const auto chunk = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), slot) -
                                                starts.begin()) - 1;
    const Entry& entry = spine_->entries[chunk];
    const std::size_t offset = slot - starts[chunk];
    return entry.holes[offset] ? nullptr : element(*spine_, entry.chunk, offset);
}

const Json& JsonList::front() const { return empty() ? null_element() : *begin(); }

const Json& JsonList::back() const { return empty() ? null_element() : (*this)[size() - 1]; }

const Json& JsonList::const_iterator::operator*() const {
    return *element(*spine_, spine_->entries[chunk_].chunk, offset_);
}

std::size_t JsonList::const_iterator::slot() const { return spine_->slot_starts[chunk_] + offset_; }

// Stops at the next live element, or past the last chunk with offset 0, which is the place end()
// builds.
void JsonList::const_iterator::skip_holes() {
    if (spine_ == nullptr) return;
    while (chunk_ < spine_->entries.size()) {
        const Entry& entry = spine_->entries[chunk_];
        if (offset_ >= entry.chunk->size()) {
            ++chunk_;
            offset_ = 0;
        } else if (entry.holes[offset_]) {
            ++offset_;
        } else {
            return;
        }
    }
}

JsonList::const_iterator& JsonList::const_iterator::operator++() {
    ++offset_;
    skip_holes();
    return *this;
}

JsonList::const_iterator JsonList::begin() const {
    const_iterator it(spine_.get(), 0, 0);
    it.skip_holes();
    return it;
}

JsonList::const_iterator JsonList::end() const {
    return const_iterator(spine_.get(), spine_ ? spine_->entries.size() : 0, 0);
}

std::size_t JsonList::chunk_count() const { return spine_ ? spine_->entries.size() : 0; }

// Makes the spine this list's own before a change. The copy refers to the same chunks, so it costs
// by the chunk and not by the element.
JsonList::Spine& JsonList::own_spine() {
    if (!spine_)
        spine_ = std::make_shared<Spine>();
    else if (spine_.use_count() > 1)
        spine_ = std::make_shared<Spine>(*spine_);
    return *spine_;
}

JsonList::Chunk& JsonList::own_chunk(std::size_t chunk) {
    // The spine comes first: copying it adds a holder to its chunks, and that count tells the next
    // line to copy the chunk as well. The other way round, a write could reach lists that still
    // use the old spine.
    auto& slot = own_spine().entries[chunk].chunk;
    if (slot.use_count() > 1) slot = std::make_shared<Chunk>(slot->copy());
    return *slot;
}

void JsonList::push_back(Json value) { push_back(std::move(value), -1); }

// The backing lives in the spine, so copies of the list share it, and a list that drops its spine
// loses it.
void JsonList::back_with(std::shared_ptr<Backing> backing) { own_spine().backing = std::move(backing); }

void JsonList::push_back_released(std::int64_t ref) { append(nullptr, ref); }

void JsonList::push_back(Json value, std::int64_t ref) { append(std::make_shared<const Json>(std::move(value)), ref); }

void JsonList::append(std::shared_ptr<const Json> value, std::int64_t ref) {
    auto& spine = own_spine();
    // A last chunk that another list or a reader shares is copied (at most
    // a chunk of pointers) when all its elements stay in memory: a list
    // that is copied and appended to at every change, as the audit log is
    // by each change's working copy, would otherwise gain a chunk for every
    // element, and every copy, walk and trim would cost one step per
    // element. One with elements that may be released is left as it is and
    // a new one begun: a copy could not release what it holds.
    if (spine.entries.empty() || spine.entries.back().chunk->size() >= kChunkSize ||
        (spine.entries.back().chunk.use_count() > 1 && !spine.entries.back().chunk->refs.empty())) {
        auto chunk = std::make_shared<Chunk>();
        chunk->elements.reserve(kChunkSize);
        spine.entries.push_back(Entry{std::move(chunk), {}, 0});
        spine.starts.push_back(spine.size);
        spine.slot_starts.push_back(spine.slots);
    }
    Chunk& last = own_chunk(spine.entries.size() - 1);
    const bool held = value != nullptr;
    last.elements.push_back(std::move(value));
    // `refs` stays empty until an element with a ref arrives, and earlier ones are then filled in
    // with -1. If the third element is the first to have one, 7, the refs read -1, -1, 7.
    if (ref >= 0 || !last.refs.empty()) {
        last.refs.resize(last.elements.size(), -1);
        last.refs.back() = ref;
    }
    // Queued for release only if it is in memory now and can be read back later.
    if (held && ref >= 0 && spine.backing)
        spine.backing->hold(spine.entries.back().chunk, last.elements.size() - 1);
    ++spine.entries.back().live;
    ++spine.size;
    ++spine.slots;
    changed();
}

// Drops the first `count` elements, or the whole spine with its backing when the list has no more
// than that. The slots left are renumbered from 0, so slot numbers taken before no longer apply.
void JsonList::erase_front(std::size_t count) {
    if (count == 0 || !spine_) return;
    changed();
    if (count >= spine_->size) {
        spine_.reset();
        return;
    }
    // Trimming renumbers the slots anyway: the holes go first.
    if (spine_->size != spine_->slots) {
        // With nothing marked, remove_marked just closes the holes.
        std::vector<std::vector<bool>> none;
        for (const auto& entry : spine_->entries) none.emplace_back(entry.chunk->size(), false);
        remove_marked(none);
    }
    auto& spine = own_spine();
    // Whole chunks leave without a look inside: with live counts of 4 and 4 and a `count` of 6,
    // the first goes and 2 remain to be cut from the second. `count` is below the size here, so
    // the walk cannot run off the end.
    std::size_t whole = 0;
    while (count >= spine.entries[whole].live) count -= spine.entries[whole++].live;
    spine.entries.erase(spine.entries.begin(), spine.entries.begin() + static_cast<std::ptrdiff_t>(whole));
    if (count > 0) {
        Entry& first = spine.entries[0];
        // Owned before the elements are moved out below, as another list may share the chunk.
        auto& elements = own_chunk(0);
        Chunk kept;
        kept.elements.reserve(kChunkSize);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (first.holes[i]) continue;
            if (count > 0) {
                --count;
                continue;
            }
            kept.elements.push_back(std::move(elements.elements[i]));
            if (!elements.refs.empty()) {
                kept.refs.resize(kept.elements.size(), -1);
                kept.refs.back() = elements.refs[i];
            }
        }
        elements = std::move(kept);
        first.holes.reset();
        first.live = elements.size();
    }
    spine.recount();
}

// Marks slots as holes in the spine's entries and leaves the chunks untouched, so no element is
// copied, lists sharing the chunks are not affected and the remaining slots keep their numbers.
void JsonList::remove_slots(std::span<const std::size_t> slots) {
    if (!spine_) return;
    bool any = false;
    for (const std::size_t slot : slots) {
        // Skips holes and slots past the end, so a slot named twice lowers `live` once. The spine
        // is copied after this check, when there is something to remove.
        if (at_slot(slot) == nullptr) continue;
        auto& spine = own_spine();
        const auto chunk = static_cast<std::size_t>(
            std::upper_bound(spine.slot_starts.begin(), spine.slot_starts.end(), slot) - spine.slot_starts.begin()) - 1;
        Entry& entry = spine.entries[chunk];
        entry.holes.set(slot - spine.slot_starts[chunk]);
        --entry.live;
        any = true;
    }
    if (!any) return;
    spine_->recount();
    changed();
}

void JsonList::release_holes() {
    if (!spine_) return;
    for (Entry& entry : spine_->entries) {
        // A chunk with another holder keeps its values, as that holder may have no hole there.
        // Just the values go; the slots stay and keep their numbers.
        if (entry.holes.none() || entry.chunk.use_count() != 1) continue;
        for (std::size_t i = 0; i < entry.chunk->size(); ++i)
            if (entry.holes[i]) entry.chunk->elements[i].reset();
    }
}

// Removes the marked elements and closes holes, which renumbers the slots. `marks` needs a row for
// each chunk and a flag for each slot, set on live slots only, because a marked hole would be
// counted as a removal. Returns how many were removed.
std::size_t JsonList::remove_marked(const std::vector<std::vector<bool>>& marks) {
    auto& spine = own_spine();
    std::vector<Entry> kept;
    kept.reserve(spine.entries.size());
    std::size_t removed = 0;
    for (std::size_t c = 0; c < spine.entries.size(); ++c) {
        const auto& m = marks[c];
        Entry& entry = spine.entries[c];
        const auto gone = static_cast<std::size_t>(std::count(m.begin(), m.end(), true));
        if (gone == 0 && entry.holes.none()) {
            kept.push_back(std::move(entry));
            continue;
        }
        removed += gone;
        // No live element is left, so the chunk goes as a whole; one made up of holes alone gets
        // here with 0 and 0.
        if (gone == entry.live) continue;
        // A chunk no other copy holds gives up its elements; a shared one is
        // copied from. Holes go with the removed elements.
        auto chunk = std::make_shared<Chunk>();
        chunk->elements.reserve(kChunkSize);
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (m[i] || entry.holes[i]) continue;
            const bool has_ref = entry.chunk->has_ref(i);
            // What was read back stays with the old chunk, to be released.
            chunk->elements.push_back(has_ref ? nullptr : entry.chunk->elements[i]);
            if (has_ref || !chunk->refs.empty()) {
                chunk->refs.resize(chunk->elements.size(), -1);
                chunk->refs.back() = has_ref ? entry.chunk->refs[i] : -1;
            }
        }
        const std::size_t live = chunk->size();
        kept.push_back(Entry{std::move(chunk), {}, live});
    }
    spine.entries = std::move(kept);
    spine.recount();
    changed();
    if (spine.size == 0) spine_.reset();
    return removed;
}

// Tells what turned `base` into `next` if removals and appends account for it, and gives nullopt
// otherwise. Base slots that are gone are listed in `removed`; slots from `appended_from` on are
// new, and can be holes if they were removed again.
std::optional<JsonList::SlotChange> slot_change(const JsonList& base, const JsonList& next) {
    JsonList::SlotChange change;
    change.appended_from = base.slot_count();
    if (base.shares_storage(next) || !base.spine_) return change;
    if (!next.spine_) return std::nullopt;
    const auto& b = *base.spine_;
    const auto& n = *next.spine_;
    if (n.entries.size() < b.entries.size()) return std::nullopt;
    for (std::size_t c = 0; c < b.entries.size(); ++c) {
        const auto& be = b.entries[c];
        const auto& ne = n.entries[c];
        const std::size_t size = be.chunk->size();
        // The slots must line up chunk by chunk. Growth is accepted in the last chunk of `base`
        // alone, since append fills no other.
        if (n.slot_starts[c] != b.slot_starts[c] || ne.chunk->size() < size) return std::nullopt;
        if (c + 1 < b.entries.size() && ne.chunk->size() != size) return std::nullopt;
        // A hole is not filled again: holes {2} in `base` pass against {2, 5} in `next`, but not
        // against {5}.
        if ((be.holes & ~ne.holes).any()) return std::nullopt;
        if (ne.chunk == be.chunk && ne.holes == be.holes) continue;
        for (std::size_t i = 0; i < size; ++i) {
            if (be.holes[i]) continue;
            if (ne.holes[i]) {
                change.removed.push_back(b.slot_starts[c] + i);
            } else if (ne.chunk != be.chunk) {
                // The same stored row holds the same element.
                if (be.chunk->has_ref(i) && ne.chunk->has_ref(i) && be.chunk->refs[i] == ne.chunk->refs[i]) continue;
                if (!json_same_or_equal(*JsonList::element(b, be.chunk, i), *JsonList::element(n, ne.chunk, i)))
                    return std::nullopt;
            }
        }
    }
    return change;
}

Json JsonList::to_json() const {
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(size());
    for (const auto& element : *this) array.push_back(element);
    return array;
}

bool operator==(const JsonList& a, const JsonList& b) {
    if (a.shares_storage(b)) return true;
    if (a.size() != b.size()) return false;
    // One list grown from the other by removals and appends: equal when
    // there were none, without a look at the elements both share.
    if (const auto change = slot_change(a, b);
        change && change->removed.empty() && b.slot_count() == change->appended_from)
        return true;
    // Also reached when the layouts differ: a list whose holes were closed can still equal one
    // that has them.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (!json_same_or_equal(*ia, *ib)) return false;
    return true;
}

namespace {

// Lists shorter than this are walked: a walk costs less than the index.
constexpr std::size_t kIdsIndexedFrom = 32;
// A part is indexed at its third look: one looked at once or twice (the
// part of a change that is about to be replaced) is walked.
constexpr unsigned kLooksBeforeIndex = 2;

bool has_text_id(const Json& item, std::string_view id) { return item.is_object() && is_text(field(item, "id"), id); }

}  // namespace

struct HeldIds::Places {
    // Views of the items' ids, which the part keeps alive and unchanged.
    std::unordered_map<std::string_view, std::size_t, KeyedStringHash, StringKeyEqual> first;
};

HeldIds::~HeldIds() { forget(); }

// Discards the index and starts counting looks anew. The part must have a single holder here, or a
// reader in `find` could still be using the map that is deleted.
void HeldIds::forget() {
    delete places_.exchange(nullptr, std::memory_order_acq_rel);
    looks_.store(0, std::memory_order_relaxed);
}

// Finds the first item with this id, by a walk or through an index built on demand. An unshared
// part may still be changed by its holder, so looks at it are not counted and start no index.
const Json* HeldIds::find(const std::vector<std::shared_ptr<const Json>>& items, std::string_view id,
                          bool shared) const {
    const Places* places = places_.load(std::memory_order_acquire);
    // fetch_add returns the count before adding: the first two looks see 0 and 1 and walk, the
    // third sees 2 and goes on to the index.
    if (places == nullptr &&
        (!shared || items.size() < kIdsIndexedFrom ||
         looks_.fetch_add(1, std::memory_order_relaxed) < kLooksBeforeIndex)) {
        for (const auto& item : items)
            if (has_text_id(*item, id)) return item.get();
        return nullptr;
    }
    if (places == nullptr) {
        // Threads that arrive together queue here, and the second load keeps a later one from
        // building the index again.
        std::lock_guard lock(mutex_);
        places = places_.load(std::memory_order_acquire);
        if (places == nullptr) {
            auto made = std::make_unique<Places>();
            made->first.reserve(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                const Json& item = *items[i];
                if (!item.is_object()) continue;
                const Json& value = field(item, "id");
                // `emplace` keeps the earlier entry for a repeated id, so the index finds the same
                // item as the walk.
                if (value.is_string()) made->first.emplace(value.get_ref<const std::string&>(), i);
            }
            places = made.release();
            // Stored once the map is complete: the release order pairs with the acquire load at
            // the top, so a thread that sees the pointer sees the filled map. `places_` owns it
            // from here and `forget` deletes it.
            places_.store(places, std::memory_order_release);
        }
    }
    const auto found = places->first.find(id);
    return found == places->first.end() ? nullptr : items[found->second].get();
}

std::shared_ptr<const HeldPart> HeldPart::of(Json value, bool by_member) {
    // Parts, items and members are created non-const and handed out as const. own, edit_entry and
    // edit_item rely on this when they cast the const away, as writing to an object created const
    // is undefined.
    auto part = std::make_shared<HeldPart>();
    if (value.is_array()) {
        part->array = true;
        auto& elements = value.get_ref<Json::array_t&>();
        part->items.reserve(elements.size());
        for (Json& element : elements) part->items.push_back(std::make_shared<Json>(std::move(element)));
    } else if (by_member && value.is_object()) {
        part->object = true;
        auto& object = value.get_ref<Json::object_t&>();
        part->members.reserve(object.size());
        // The object's order is the order of its keys.
        for (auto& [key, member] : object)
            part->members.push_back(HeldMember{key, std::make_shared<Json>(std::move(member))});
    } else {
        part->value = std::move(value);
    }
    return part;
}

namespace {

// Whether a held member stands before `key`: members are kept in the order
// of their keys, and searched by key.
bool key_before(const HeldMember& member, std::string_view key) { return std::string_view(member.key) < key; }

}  // namespace

// The place of `key`, or where to insert it when it is absent; the caller compares the key to tell
// which.
std::size_t HeldPart::member_place(std::string_view key) const {
    return static_cast<std::size_t>(std::lower_bound(members.begin(), members.end(), key, key_before) -
                                    members.begin());
}

const Json* JsonMembers::find(std::string_view key) const {
    if (plain_ != nullptr) {
        const auto found = plain_->find(std::string(key));
        return found != plain_->end() ? &found->second : nullptr;
    }
    const auto found = std::lower_bound(held_.begin(), held_.end(), key, key_before);
    return found != held_.end() && found->key == key ? found->value.get() : nullptr;
}

Json HeldPart::to_json() const {
    if (object) {
        Json whole = Json::object();
        auto& all = whole.get_ref<Json::object_t&>();
        // The members are in key order already, so the end is the right hint for each insertion.
        for (const auto& member : members) all.emplace_hint(all.end(), member.key, *member.value);
        return whole;
    }
    if (!array) return value;
    Json whole = Json::array();
    auto& elements = whole.get_ref<Json::array_t&>();
    elements.reserve(items.size());
    for (const auto& item : items) elements.push_back(*item);
    return whole;
}

void HeldPart::append_compact(std::string& out) const {
    if (object) {
        append_compact_members(out, [this](std::size_t i, std::string& text) {
            json_compact_append(*members[i].value, text);
        });
        return;
    }
    if (!array) {
        json_compact_append(value, out);
        return;
    }
    append_compact_items(out, [this](std::size_t i, std::string& text) { json_compact_append(*items[i], text); });
}

// Pointers are compared before contents, so two parts copied from one another have just their
// changed items looked into.
bool held_parts_equal(const HeldPart& a, const HeldPart& b) {
    if (&a == &b) return true;
    if (a.object || b.object) {
        if (!a.object || !b.object) return json_strict_equal(a.to_json(), b.to_json());
        if (a.members.size() != b.members.size()) return false;
        for (std::size_t i = 0; i < a.members.size(); ++i) {
            const auto& x = a.members[i];
            const auto& y = b.members[i];
            if (x.key != y.key || (x.value != y.value && !json_strict_equal(*x.value, *y.value))) return false;
        }
        return true;
    }
    // HeldPart::of puts arrays into `items`, not `value`, so an array and a plain value cannot be
    // equal.
    if (a.array != b.array) return false;
    if (!a.array) return json_strict_equal(a.value, b.value);
    if (a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (a.items[i] != b.items[i] && !json_strict_equal(*a.items[i], *b.items[i])) return false;
    return true;
}

Json StateLists::to_json(LongList list) const {
    const auto& held = lists_[index(list)];
    return held ? held->to_json() : Json();
}

// Gives the list's part for writing, held by this StateLists alone. A missing part or one of the
// wrong shape is replaced by an empty one, and its old value is lost to this holder. Copying a
// shared part copies pointers, so the items stay shared until edit_item or edit_entry copies one.
HeldPart& StateLists::own(LongList list) {
    auto& held = lists_[index(list)];
    const bool by_member = held_by_member(list);
    if (!held || (by_member ? !held->object : !held->array)) {
        auto part = std::make_shared<HeldPart>();
        part->array = !by_member;
        part->object = by_member;
        held = std::move(part);
    } else if (held.use_count() > 1) {
        held = std::make_shared<HeldPart>(*held);
    }
    // Every held part is made non-const (see HeldPart::of), and this one is
    // held by this holder alone, who changes it now: what its ids were
    // indexed as while it was shared no longer holds.
    auto& part = const_cast<HeldPart&>(*held);
    part.ids.forget();
    return part;
}

const Json* StateLists::find_by_id(LongList list, std::string_view id) const {
    const auto& held = lists_[index(list)];
    if (!held || !held->array) return nullptr;
    // Shared, the part is changed by none of its holders (see own).
    return held->ids.find(held->items, id, held.use_count() > 1);
}

// Finds the member in the owned part, adding a JSON null at its place in key order if it is
// absent. The reference points into the vector, so it lasts until members are next added or
// removed.
std::shared_ptr<const Json>& StateLists::own_member(LongList list, std::string_view key) {
    lineage_[index(list)] = {};
    HeldPart& part = own(list);
    const std::size_t place = part.member_place(key);
    if (place == part.members.size() || part.members[place].key != key)
        part.members.insert(part.members.begin() + static_cast<std::ptrdiff_t>(place),
                            HeldMember{std::string(key), std::make_shared<Json>()});
    return part.members[place].value;
}

Json& StateLists::edit_entry(LongList list, std::string_view key) {
    auto& value = own_member(list, key);
    // Owning the part is not enough, as its values can still be shared with the part it was copied
    // from.
    if (value.use_count() > 1) value = std::make_shared<Json>(*value);
    // Values are made non-const (see HeldPart::of), and this one is held
    // here alone.
    return const_cast<Json&>(*value);
}

void StateLists::set_entry(LongList list, std::string_view key, Json value) {
    own_member(list, key) = std::make_shared<Json>(std::move(value));
}

std::size_t StateLists::erase_entries(LongList list, std::span<const std::string> keys) {
    const JsonMembers all = entries(list);
    // Checked first, so that keys which are not there cause no copy and leave the lineage
    // standing.
    if (std::none_of(keys.begin(), keys.end(), [&](const std::string& key) { return all.find(key) != nullptr; }))
        return 0;
    lineage_[index(list)] = {};
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    auto& members = own(list).members;
    const std::size_t before = members.size();
    std::erase_if(members, [&](const HeldMember& member) {
        return std::binary_search(sorted.begin(), sorted.end(), std::string_view(member.key));
    });
    return before - members.size();
}

std::vector<std::shared_ptr<const Json>>& StateLists::edit_items(LongList list) {
    // The caller may change anything through the reference, so the link to the parent is given up
    // and kept_from answers 0.
    lineage_[index(list)] = {};
    return own(list).items;
}

Json& StateLists::edit_item(LongList list, std::size_t position) {
    lineage_[index(list)] = {};
    auto& item = own(list).items[position];
    if (item.use_count() > 1) item = std::make_shared<Json>(*item);
    // Items are made non-const (see HeldPart::of), and this one is held here
    // alone.
    return const_cast<Json&>(*item);
}

// Says which part the coming change starts from. An array held alone keeps its recorded lineage;
// otherwise own is about to copy or create a part, and the present one becomes the parent with all
// its items kept. This has to run before own, which leaves a single holder.
StateLists::Lineage StateLists::lineage_before_change(LongList list) const {
    const auto& held = lists_[index(list)];
    if (held && held->array && held.use_count() == 1) return lineage_[index(list)];
    return Lineage{true, held, held && held->array ? held->items.size() : 0};
}

namespace {

std::string_view list_key(LongList list) { return list == LongList::bans ? "userId" : "id"; }

}  // namespace

void StateLists::append(LongList list, Json value) {
    Lineage lineage = lineage_before_change(list);
    own(list).items.push_back(std::make_shared<Json>(std::move(value)));
    lineage_[index(list)] = std::move(lineage);
}

void StateLists::replace(LongList list, std::size_t position, Json value) {
    Lineage lineage = lineage_before_change(list);
    auto& item = own(list).items[position];
    // `kept` counts leading items with the same key in the same place, not the same content, so a
    // new value under the same key lowers nothing. The keys are compared before the old item is
    // overwritten.
    if (str_field(*item, list_key(list)) != str_field(value, list_key(list)))
        lineage.kept = std::min(lineage.kept, position);
    item = std::make_shared<Json>(std::move(value));
    lineage_[index(list)] = std::move(lineage);
}

void StateLists::erase(LongList list, std::size_t position) {
    Lineage lineage = lineage_before_change(list);
    auto& items = own(list).items;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(position));
    // Items behind `position` move up one place. Erasing position 4 from a shared list of 10
    // leaves `kept` at 4, and an append after that keeps it there.
    lineage.kept = std::min(lineage.kept, position);
    lineage_[index(list)] = std::move(lineage);
}

// How many leading items are known to have the same keys in the same places as in `before`. The
// answer 0 can mean none or not known; either way, comparing from there on misses nothing.
std::size_t StateLists::kept_from(LongList list, const StateLists& before) const {
    const Lineage& lineage = lineage_[index(list)];
    const auto& held = lists_[index(list)];
    const auto& parent = before.lists_[index(list)];
    // The lineage holds while the parent is that part (the same owner,
    // whether or not it lives on) and this part is the one it describes.
    if (!lineage.known || !held || !held->array || !parent || !parent->array ||
        lineage.parent.owner_before(parent) || parent.owner_before(lineage.parent))
        return 0;
    return std::min({lineage.kept, parent->items.size(), held->items.size()});
}

bool StateLists::equal(LongList list, const StateLists& other) const {
    const auto& a = lists_[index(list)];
    const auto& b = other.lists_[index(list)];
    // Equal pointers include two absent lists, while a list present on one side alone is unequal.
    if (a == b) return true;
    return a && b && held_parts_equal(*a, *b);
}

void StateLists::take_from(Json& state) {
    if (!state.is_object()) return;
    auto& object = state.get_ref<Json::object_t&>();
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i) {
        const auto found = object.find(std::string(kLongStateLists[i]));
        if (found == object.end()) continue;
        // The index serves as the LongList value too, so kLongStateLists has to keep the order of
        // that enum.
        lists_[i] = HeldPart::of(std::move(found->second), held_by_member(static_cast<LongList>(i)));
        lineage_[i] = {};
        object.erase(found);
    }
}

void StateLists::put_into(Json& state) const {
    if (!state.is_object()) return;
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
        if (lists_[i]) state[std::string(kLongStateLists[i])] = lists_[i]->to_json();
}

bool operator==(const StateLists& a, const StateLists& b) {
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
        if (!a.equal(static_cast<LongList>(i), b)) return false;
    return true;
}

const Json* StateRef::in_whole_state(LongList list) const {
    if (!state_->is_object()) return nullptr;
    const auto found = state_->find(kLongStateLists[static_cast<std::size_t>(list)]);
    return found == state_->end() ? nullptr : &*found;
}

bool StateRef::has(LongList list) const {
    return lists_ != nullptr ? lists_->has(list) : in_whole_state(list) != nullptr;
}

bool StateRef::is_array(LongList list) const {
    if (lists_ != nullptr) return lists_->is_array(list);
    const Json* value = in_whole_state(list);
    return value != nullptr && value->is_array();
}

const Json* StateRef::find_by_id(LongList list, std::string_view id) const {
    if (lists_ != nullptr) return lists_->find_by_id(list, id);
    return tw::find_by_id(items(list), id);
}

JsonItems StateRef::items(LongList list) const {
    if (lists_ != nullptr) return lists_->items(list);
    const Json* value = in_whole_state(list);
    if (value == nullptr || !value->is_array()) return {};
    return JsonItems(value->get_ref<const Json::array_t&>());
}

bool StateRef::is_object(LongList list) const {
    if (lists_ != nullptr) return lists_->is_object(list);
    const Json* value = in_whole_state(list);
    return value != nullptr && value->is_object();
}

JsonMembers StateRef::entries(LongList list) const {
    if (lists_ != nullptr) return lists_->entries(list);
    const Json* value = in_whole_state(list);
    if (value == nullptr || !value->is_object()) return {};
    return JsonMembers(value->get_ref<const Json::object_t&>());
}

const Json& StateRef::activity_reads_of(std::string_view member_id) const {
    static const Json none;
    const Json* value = entry(LongList::activity_reads, member_id);
    return value != nullptr ? *value : none;
}

CommunityDocument CommunityDocument::from_json(Json document) {
    CommunityDocument doc;
    if (!document.is_object()) return doc;
    // The logs and long lists are moved out and erased before the rest becomes `state`, so nothing
    // is held twice. A log that is no array becomes an empty list.
    if (auto it = document.find("events"); it != document.end()) {
        doc.events = JsonList(std::move(*it));
        document.erase(it);
    }
    if (auto it = document.find("audit"); it != document.end()) {
        doc.audit = JsonList(std::move(*it));
        document.erase(it);
    }
    doc.lists.take_from(document);
    doc.state = std::move(document);
    return doc;
}

Json CommunityDocument::state_json() const {
    // A state that is no object is replaced by an empty one here, so that the lists have a place
    // to go.
    Json whole = state.is_object() ? state : Json::object();
    lists.put_into(whole);
    return whole;
}

Json CommunityDocument::to_json() const {
    Json document = state_json();
    // Written even when empty, so a document read without logs comes back with two empty arrays.
    document["events"] = events.to_json();
    document["audit"] = audit.to_json();
    return document;
}

bool operator==(const CommunityDocument& a, const CommunityDocument& b) {
    // The state first: it is the part that changes most, and comparing it
    // never grows with the stored history.
    return json_strict_equal(a.state, b.state) && a.lists == b.lists && a.events == b.events && a.audit == b.audit;
}

void trim_audit_log(CommunityDocument& document) {
    // push_back adds at the end, so the front holds the earliest entries: at three above the
    // limit, the first three go.
    if (document.audit.size() > kMaxAuditEntries) document.audit.erase_front(document.audit.size() - kMaxAuditEntries);
}

}  // namespace tw
