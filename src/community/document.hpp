#pragma once
// The community document in memory. Every change copies the document, so it
// is held in three parts: the state (every key but "events" and "audit"),
// which a change copies whole, and the two long lists, which copies share
// until one of them changes a list. Copying a document therefore costs the
// size of its state, not the number of stored events.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "base/json.hpp"

namespace tw {

// A list of JSON values shared between copies. Elements are kept in chunks;
// a change copies only the chunks it touches, so a copy is one pointer and
// appending to or trimming a copy costs one chunk, not the list.
class JsonList {
    struct Spine;

public:
    JsonList() = default;
    // The elements of `array`; a value that is not an array gives the empty
    // list.
    explicit JsonList(Json array);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Logarithmic in the number of chunks. The index must be below size().
    const Json& operator[](std::size_t index) const;
    // The first and the last element; a shared null for an empty list.
    const Json& front() const;
    const Json& back() const;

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

    private:
        friend class JsonList;
        const_iterator(const Spine* spine, std::size_t chunk, std::size_t offset)
            : spine_(spine), chunk_(chunk), offset_(offset) {}
        const Spine* spine_ = nullptr;
        std::size_t chunk_ = 0;
        std::size_t offset_ = 0;
    };
    const_iterator begin() const;
    const_iterator end() const;

    void push_back(Json value);
    // Drops the first `count` elements (all of them when there are fewer).
    void erase_front(std::size_t count);
    // Removes the elements for which `remove(element)` is true and returns
    // how many went. When none goes, the list keeps sharing its storage.
    template <class Predicate>
    std::size_t remove_if(Predicate remove);

    // True when both lists are one shared storage, so equal without a look.
    bool shares_storage(const JsonList& other) const { return spine_ == other.spine_; }

    Json to_json() const;

    // Element by element, numbers kept apart by kind (1 is not 1.0).
    friend bool operator==(const JsonList& a, const JsonList& b);

private:
    using Chunk = std::vector<Json>;
    struct Spine {
        std::vector<std::shared_ptr<Chunk>> chunks;
        // Index of each chunk's first element.
        std::vector<std::size_t> starts;
        std::size_t size = 0;
        void recount();
    };

    Spine& own_spine();
    Chunk& own_chunk(std::size_t chunk);
    std::size_t remove_marked(const std::vector<std::vector<bool>>& marks);

    std::shared_ptr<Spine> spine_;
};

template <class Predicate>
std::size_t JsonList::remove_if(Predicate remove) {
    if (!spine_) return 0;
    // Mark first, so a list without removals is left untouched.
    std::vector<std::vector<bool>> marks;
    bool any = false;
    marks.reserve(spine_->chunks.size());
    for (const auto& chunk : spine_->chunks) {
        auto& m = marks.emplace_back(chunk->size(), false);
        for (std::size_t i = 0; i < chunk->size(); ++i) {
            if (remove(static_cast<const Json&>((*chunk)[i]))) {
                m[i] = true;
                any = true;
            }
        }
    }
    return any ? remove_marked(marks) : 0;
}

// The community document: "state" holds every top-level key except "events"
// and "audit", is always an object, and is what the state row stores.
struct CommunityDocument {
    Json state = Json::object();
    JsonList events;
    JsonList audit;

    // Splits a whole document. "events" or "audit" that is not an array gives
    // an empty list; a document that is not an object gives an empty state.
    static CommunityDocument from_json(Json document);
    // The whole document as one JSON object.
    Json to_json() const;

    // Deep equality of all three parts, numbers kept apart by kind.
    friend bool operator==(const CommunityDocument& a, const CommunityDocument& b);
};

// Keeps the newest kMaxAuditEntries audit entries.
void trim_audit_log(CommunityDocument& document);

}  // namespace tw
