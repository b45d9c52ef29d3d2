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
//
// A changed list still holds most of its items as they were: a text of its
// own made after the text of the list it came from copies the text of each
// item both hold (the same shared item, so the same value) instead of
// writing it again. A part held member by member (the upload records, the
// webhooks) is written the same way, its members' values as items.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"

namespace tw {

class ListText {
public:
    ListText() = default;
    // The text of a list changed from the one `before` is the text of: the
    // items both hold are copied from before's text when that is made by
    // then, or from the text before's was to copy from.
    explicit ListText(const std::shared_ptr<const ListText>& before);
    ListText(const ListText&) = delete;
    ListText& operator=(const ListText&) = delete;

    // json_compact of `part`'s value, the list in every state sharing this
    // text; made at the first call, whichever thread makes it, then kept.
    const std::string& of(const HeldPart& part) const;

private:
    // Where an item's text lies in text_. The item is held, so that no
    // other item takes its address while this text lives.
    struct Piece {
        std::shared_ptr<const Json> item;
        std::size_t start = 0;
        std::size_t end = 0;
    };

    mutable std::once_flag made_;
    mutable std::string text_;
    // Per item of an array part (per member's value of a part held by
    // member), in order; set before made is.
    mutable std::vector<Piece> pieces_;
    mutable std::atomic<bool> made_done_{false};
    // A made text to copy items from: null once this one is made, so no
    // text keeps an older one (and its items) alive.
    mutable std::atomic<std::shared_ptr<const ListText>> source_;
};

// One text per long list of a state, in kLongStateLists order; null where
// nothing is known (the list is written out each time).
struct StateListTexts {
    std::array<std::shared_ptr<const ListText>, kLongStateLists.size()> lists;

    // Texts shared with no other state.
    static StateListTexts fresh();
    // A text shared with no other state for list `i`, made from the text of
    // `before`'s list where the items are the same.
    static std::shared_ptr<const ListText> changed_from(const StateListTexts& before, std::size_t i);
    // Whether list `i` is known to be the same value in both states.
    bool same(std::size_t i, const StateListTexts& other) const {
        return lists[i] != nullptr && lists[i] == other.lists[i];
    }
};

// json_compact_append of `state` with `lists` among its keys, the same
// bytes, with the long lists' texts taken from `texts` where it has them.
void state_compact_append(const Json& state, const StateLists& lists, const StateListTexts& texts, std::string& out);

}  // namespace tw
