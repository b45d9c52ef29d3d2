/*
 * Presents JSON items as one random-access sequence whether they lie side by side in an array or
 * behind an array of shared pointers. At most one of two pointers is set, and access, stepping and
 * ordering test `held_` to learn which layout applies. Views and iterators own nothing and add no
 * reference to shared items, so the underlying array must outlive them and must not be reallocated
 * meanwhile. The iterators carry the same pointers as the view, which lets them outlast it.
 */
#pragma once
// The items of a JSON array, wherever they are held: the array's own
// elements, or items held one by one, each a value that copies share (as the
// parts of the community state held beside it are). A borrowed view with
// random access; its iterators point into the items, not into the view.

#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <ranges>
#include <span>

#include "base/json.hpp"

namespace tw {

class JsonItems {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = Json;
        using difference_type = std::ptrdiff_t;
        using pointer = const Json*;
        using reference = const Json&;

        // Leaves both pointers null, as in the iterators of an empty view; such an iterator
        // compares equal to another of its kind and must not be dereferenced.
        iterator() = default;
        // A held item takes two steps, first to the shared pointer and then to its value. Neither
        // is checked, so held pointers must not be null.
        reference operator*() const { return held_ != nullptr ? **held_ : *plain_; }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        iterator& operator++() { return *this += 1; }
        iterator operator++(int) {
            auto old = *this;
            *this += 1;
            return old;
        }
        iterator& operator--() { return *this += -1; }
        iterator operator--(int) {
            auto old = *this;
            *this += -1;
            return old;
        }
        iterator& operator+=(difference_type n) {
            // Moves by whole elements of the layout in use. With both pointers null nothing moves,
            // so an empty view's end equals its begin.
            if (held_ != nullptr)
                held_ += n;
            else if (plain_ != nullptr)
                plain_ += n;
            return *this;
        }
        iterator& operator-=(difference_type n) { return *this += -n; }
        friend iterator operator+(iterator it, difference_type n) { return it += n; }
        friend iterator operator+(difference_type n, iterator it) { return it += n; }
        friend iterator operator-(iterator it, difference_type n) { return it -= n; }
        // Both iterators must come from the same array, since only the layout of `a` is tested.
        friend difference_type operator-(const iterator& a, const iterator& b) {
            return a.held_ != nullptr ? a.held_ - b.held_ : a.plain_ - b.plain_;
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.held_ == b.held_ && a.plain_ == b.plain_;
        }
        friend std::strong_ordering operator<=>(const iterator& a, const iterator& b) {
            return a.held_ != nullptr ? a.held_ <=> b.held_ : a.plain_ <=> b.plain_;
        }

    private:
        friend class JsonItems;
        iterator(const Json* plain, const std::shared_ptr<const Json>* held) : plain_(plain), held_(held) {}
        const Json* plain_ = nullptr;
        const std::shared_ptr<const Json>* held_ = nullptr;
    };
    using const_iterator = iterator;

    JsonItems() = default;
    JsonItems(std::span<const Json> plain) : plain_(plain.data()), size_(plain.size()) {}
    JsonItems(const Json* plain, std::size_t size) : plain_(plain), size_(size) {}
    // Converts implicitly from a whole array and copies no element.
    JsonItems(const Json::array_t& plain) : JsonItems(std::span<const Json>(plain)) {}
    JsonItems(std::span<const std::shared_ptr<const Json>> held) : held_(held.data()), size_(held.size()) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The index is not checked; it must be below size().
    const Json& operator[](std::size_t i) const { return held_ != nullptr ? *held_[i] : plain_[i]; }
    const Json& front() const { return (*this)[0]; }
    // Needs a non-empty view: at size 0 the index would wrap to the largest std::size_t.
    const Json& back() const { return (*this)[size_ - 1]; }
    // An empty view gives the null iterator even if it was built from a non-null pointer.
    iterator begin() const { return size_ == 0 ? iterator() : iterator(plain_, held_); }
    iterator end() const { return begin() + static_cast<std::ptrdiff_t>(size_); }

    // The `count` items from `offset` on (those left, for dynamic_extent);
    // `offset` at most the size.
    JsonItems subspan(std::size_t offset, std::size_t count = std::dynamic_extent) const {
        JsonItems part = *this;
        // Subtracting rather than adding offset and count avoids overflow for a huge count, but
        // relies on `offset` not exceeding the size. Of 10 items, offset 7 and count 5 give the
        // last 3.
        part.size_ = count == std::dynamic_extent || count > size_ - offset ? size_ - offset : count;
        // Empty parts drop their pointer, so same_view holds between any two of them.
        if (part.size_ == 0) return {};
        if (held_ != nullptr)
            part.held_ += offset;
        else
            part.plain_ += offset;
        return part;
    }
    JsonItems first(std::size_t count) const { return subspan(0, count); }

    // Whether both view the very same items.
    friend bool same_view(const JsonItems& a, const JsonItems& b) {
        // Compares addresses and size, never content: equal items stored in two places are
        // different views.
        return a.plain_ == b.plain_ && a.held_ == b.held_ && a.size_ == b.size_;
    }

private:
    const Json* plain_ = nullptr;
    const std::shared_ptr<const Json>* held_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tw

// Lets range algorithms given a temporary JsonItems return real iterators instead of
// std::ranges::dangling.
template <>
inline constexpr bool std::ranges::enable_borrowed_range<tw::JsonItems> = true;
