#include "base/shared_text.hpp"

#include <utility>

namespace tw {

SharedText::SharedText(std::string whole) { append(std::move(whole)); }

void SharedText::append(std::shared_ptr<const std::string> owner, std::string_view slice) {
    if (slice.empty()) return;
    pieces_.push_back(slice);
    size_ += slice.size();
    // Consecutive slices of one string keep one reference.
    if (owners_.empty() || owners_.back() != owner) owners_.push_back(std::move(owner));
}

void SharedText::append(std::shared_ptr<const std::string> owner) {
    std::string_view whole = *owner;
    append(std::move(owner), whole);
}

void SharedText::append(std::string text) {
    if (text.empty()) return;
    append(std::make_shared<const std::string>(std::move(text)));
}

std::string SharedText::flat() const {
    std::string out;
    out.reserve(size_);
    for (auto piece : pieces_) out.append(piece);
    return out;
}

}  // namespace tw
