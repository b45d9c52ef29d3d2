#pragma once
// The parts of the state held beside it (kLongStateLists: the long lists,
// the rooms and the read positions) hold nearly all of its text, and nearly
// every change leaves most of them as they were. A ListText is
// the compact text of one of those lists, shared by every state in which the
// list is the same value: the state row's writer serialises it once and
// splices it into the rows of the states after, and what follows the
// members and bans (the store's membership index) does not walk a list a
// change left alone.
//
// Sharing one is a promise that the list is equal in both states (present
// in both with equal values, or absent from both); only a change that left
// the list as it was in the state it was made on shares the state's text.
// Any other state gets texts of its own.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"

namespace tw {

class ListText {
public:
    // json_compact of `part`'s value, the list in every state sharing this
    // text; made at the first call, whichever thread makes it, then kept.
    const std::string& of(const HeldPart& part) const;

private:
    mutable std::once_flag made_;
    mutable std::string text_;
};

// One text per long list of a state, in kLongStateLists order; null where
// nothing is known (the list is written out each time).
struct StateListTexts {
    std::array<std::shared_ptr<const ListText>, kLongStateLists.size()> lists;

    // Texts shared with no other state.
    static StateListTexts fresh();
    // Whether list `i` is known to be the same value in both states.
    bool same(std::size_t i, const StateListTexts& other) const {
        return lists[i] != nullptr && lists[i] == other.lists[i];
    }
};

// json_compact_append of `state` with `lists` among its keys, the same
// bytes, with the long lists' texts taken from `texts` where it has them.
void state_compact_append(const Json& state, const StateLists& lists, const StateListTexts& texts, std::string& out);

}  // namespace tw
