#include "store/state_texts.hpp"

#include <algorithm>

namespace tw {

namespace {

// What the rest of a state's text takes, about: its rooms, roles and
// settings.
constexpr std::size_t kShortKeysRoom = 64 * 1024;

}  // namespace

const std::string& ListText::of(const Json& value) const {
    std::call_once(made_, [&] { json_compact_append(value, text_); });
    return text_;
}

StateListTexts StateListTexts::fresh() {
    StateListTexts texts;
    for (auto& list : texts.lists) list = std::make_shared<const ListText>();
    return texts;
}

UnchangedLists unchanged_lists(const StateListTexts& before, const StateListTexts& after) {
    static_assert(kLongStateLists[0] == "bans" && kLongStateLists[1] == "devices" && kLongStateLists[2] == "members");
    return UnchangedLists{before.same(0, after), before.same(1, after), before.same(2, after)};
}

void state_compact_append(const Json& state, const StateListTexts& texts, std::string& out) {
    if (!state.is_object()) {
        json_compact_append(state, out);
        return;
    }
    const auto& object = state.get_ref<const Json::object_t&>();
    const auto text_of = [&](const std::string& key) -> const ListText* {
        const auto list = std::find(kLongStateLists.begin(), kLongStateLists.end(), key);
        return list == kLongStateLists.end() ? nullptr
                                             : texts.lists[static_cast<std::size_t>(list - kLongStateLists.begin())].get();
    };
    // The long lists are nearly all of the text: room for them first, so a
    // state of megabytes is not copied again at every doubling.
    std::size_t lists = 0;
    for (const auto& [key, value] : object)
        if (const ListText* text = text_of(key)) lists += text->of(value).size();
    out.reserve(out.size() + lists + kShortKeysRoom);
    // The object's own layout, key by key, as the compact writer lays it out.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : object) {
        if (!first) out.push_back(',');
        first = false;
        json_compact_append(Json(key), out);
        out.push_back(':');
        if (const ListText* text = text_of(key))
            out += text->of(value);
        else
            json_compact_append(value, out);
    }
    out.push_back('}');
}

}  // namespace tw
