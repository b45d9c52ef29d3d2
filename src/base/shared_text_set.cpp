#include "base/shared_text_set.hpp"

#include <cstdint>
#include <utility>

namespace tw {

namespace {

struct Place {
    std::size_t branch;
    std::size_t leaf;
};

// The hash's top bits: a leaf's own table uses the low ones.
Place place_of(std::string_view text) {
    const auto hash = static_cast<std::uint64_t>(KeyedStringHash{}(text));
    return {static_cast<std::size_t>(hash >> 58) % SharedTextSet::kFanOut,
            static_cast<std::size_t>(hash >> 52) % SharedTextSet::kFanOut};
}

}  // namespace

bool SharedTextSet::contains(std::string_view text) const {
    const Place at = place_of(text);
    const auto& branch = branches_[at.branch];
    if (!branch) return false;
    const auto& leaf = (*branch)[at.leaf];
    return leaf && leaf->contains(text);
}

void SharedTextSet::insert(std::string_view text) {
    if (contains(text)) return;
    const Place at = place_of(text);
    auto branch = branches_[at.branch] ? std::make_shared<Branch>(*branches_[at.branch]) : std::make_shared<Branch>();
    auto& slot = (*branch)[at.leaf];
    auto leaf = slot ? std::make_shared<Leaf>(*slot) : std::make_shared<Leaf>();
    leaf->emplace(text);
    slot = std::move(leaf);
    branches_[at.branch] = std::move(branch);
    ++size_;
}

void SharedTextSet::erase(std::string_view text) {
    if (!contains(text)) return;
    const Place at = place_of(text);
    auto branch = std::make_shared<Branch>(*branches_[at.branch]);
    auto& slot = (*branch)[at.leaf];
    if (slot->size() == 1) {
        slot.reset();
    } else {
        auto leaf = std::make_shared<Leaf>(*slot);
        leaf->erase(leaf->find(text));
        slot = std::move(leaf);
    }
    branches_[at.branch] = std::move(branch);
    --size_;
}

}  // namespace tw
