#pragma once
// A set of texts that readers keep while its one writer goes on changing
// it: every version, once made, stays as it is, and a new version shares
// all of the old one but the few small parts on the changed text's path.
// Holding the current version costs one pointer copy whatever the size;
// making one costs about 2 * kFanOut pointer copies and one leaf of about
// size / kFanOut^2 texts.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/keyed_hash.hpp"

namespace tw {

class SharedTextSet {
public:
    static constexpr std::size_t kFanOut = 64;

    bool contains(std::string_view text) const;
    std::size_t size() const { return size_; }

    // Changes this value (a version nobody else holds yet), copying only
    // the parts on the text's path, which older versions may share.
    void insert(std::string_view text);
    void erase(std::string_view text);

private:
    using Leaf = TextSet;
    using Branch = std::array<std::shared_ptr<const Leaf>, kFanOut>;
    std::array<std::shared_ptr<const Branch>, kFanOut> branches_{};
    std::size_t size_ = 0;
};

}  // namespace tw
