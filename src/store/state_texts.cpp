#include "store/state_texts.hpp"

#include <algorithm>
#include <unordered_map>

namespace tw {

namespace {

// What the rest of a state's text takes, about: its rooms, roles and
// settings.
constexpr std::size_t kShortKeysRoom = 64 * 1024;

}  // namespace

ListText::ListText(const std::shared_ptr<const ListText>& before) {
    if (before == nullptr) return;
    // A text not made yet copies from what it would have copied from, so
    // every source is a made text and none is more than one step away.
    source_.store(before->made_done_.load(std::memory_order_acquire) ? before : before->source_.load());
}

const std::string& ListText::of(const HeldPart& part) const {
    std::call_once(made_, [&] {
        std::shared_ptr<const ListText> source = source_.exchange(nullptr);
        if (!part.array && !part.object) {
            part.append_compact(text_);
            made_done_.store(true, std::memory_order_release);
            return;
        }
        const std::vector<Piece>* before = source != nullptr ? &source->pieces_ : nullptr;
        const std::string_view before_text = source != nullptr ? std::string_view(source->text_) : std::string_view();
        // Where each item of the source stands, asked for once an item is
        // not where it stood.
        std::unordered_map<const Json*, std::size_t> places;
        const auto place_of = [&](std::size_t i, const Json* item) -> const Piece* {
            if (before == nullptr || before->empty()) return nullptr;
            if (i < before->size() && (*before)[i].item.get() == item) return &(*before)[i];
            if (places.empty()) {
                places.reserve(before->size());
                for (std::size_t at = 0; at < before->size(); ++at) places.try_emplace((*before)[at].item.get(), at);
            }
            const auto found = places.find(item);
            return found != places.end() ? &(*before)[found->second] : nullptr;
        };
        if (source != nullptr) text_.reserve(before_text.size() + before_text.size() / 8);
        // An item's text, or a member's value's: the keys are written anew.
        const auto write = [&](std::size_t i, const std::shared_ptr<const Json>& item, std::string& text) {
            const std::size_t start = text.size();
            if (const Piece* known = place_of(i, item.get()))
                text.append(before_text.substr(known->start, known->end - known->start));
            else
                json_compact_append(*item, text);
            pieces_.push_back({item, start, text.size()});
        };
        if (part.object) {
            pieces_.reserve(part.members.size());
            part.append_compact_members(
                text_, [&](std::size_t i, std::string& text) { write(i, part.members[i].value, text); });
        } else {
            pieces_.reserve(part.items.size());
            part.append_compact_items(text_, [&](std::size_t i, std::string& text) { write(i, part.items[i], text); });
        }
        made_done_.store(true, std::memory_order_release);
    });
    return text_;
}

std::shared_ptr<const ListText> StateListTexts::changed_from(const StateListTexts& before, std::size_t i) {
    return std::make_shared<const ListText>(before.lists[i]);
}

StateListTexts StateListTexts::fresh() {
    StateListTexts texts;
    for (auto& list : texts.lists) list = std::make_shared<const ListText>();
    return texts;
}

void state_compact_append(const Json& state, const StateLists& lists, const StateListTexts& texts, std::string& out) {
    if (!state.is_object()) {
        json_compact_append(state, out);
        return;
    }
    const auto& object = state.get_ref<const Json::object_t&>();
    const auto held = [&](std::size_t list) { return lists.shared(static_cast<LongList>(list)).get(); };
    // The long lists are nearly all of the text: room for them first, so a
    // state of megabytes is not copied again at every doubling.
    std::size_t room = 0;
    for (std::size_t i = 0; i < kLongStateLists.size(); ++i)
        if (held(i) != nullptr && texts.lists[i] != nullptr) room += texts.lists[i]->of(*held(i)).size();
    out.reserve(out.size() + room + kShortKeysRoom);
    // The object's own layout, key by key, as the compact writer lays it out,
    // with the held lists in their places among the keys.
    out.push_back('{');
    bool first = true;
    const auto append_key = [&](std::string_view key) {
        if (!first) out.push_back(',');
        first = false;
        json_compact_append(Json(key), out);
        out.push_back(':');
    };
    std::size_t next = 0;
    // Writes the held lists whose keys come before `key` (all that are left
    // for none); true when the next one is `key` itself, which it replaces.
    const auto lists_before = [&](const std::string* key) {
        for (; next < kLongStateLists.size(); ++next) {
            const std::string_view name = kLongStateLists[next];
            if (key != nullptr && std::string_view(*key) < name) return false;
            const bool replaces = key != nullptr && std::string_view(*key) == name;
            if (held(next) != nullptr) {
                append_key(name);
                if (texts.lists[next] != nullptr)
                    out += texts.lists[next]->of(*held(next));
                else
                    held(next)->append_compact(out);
            }
            if (replaces) {
                ++next;
                return held(next - 1) != nullptr;
            }
        }
        return false;
    };
    for (const auto& [key, value] : object) {
        if (lists_before(&key)) continue;
        append_key(key);
        json_compact_append(value, out);
    }
    lists_before(nullptr);
    out.push_back('}');
}

}  // namespace tw
