#include "community/domain.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tw {

namespace {

std::string invalid(std::string_view key) { return "Invalid " + std::string(key); }

// Stable sort of (key, item) pairs; equal keys keep their order in both
// directions, which clients see for rooms that share a position.
template <class Item>
void stable_sort_keyed(std::vector<std::pair<std::uint64_t, Item>>& keyed, PositionOrder order) {
    if (order == PositionOrder::ascending)
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    else
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

// Everything but the bans: the owner, then the server password's approvals.
bool admitted_unless_banned(const CommunityState& document, std::string_view user_id) {
    if (is_owner(document, user_id)) return true;
    const Json& access = field(document, "access");
    if (str_field(access, "passwordHash").empty()) return true;
    const Json& approved = field(field(access, "approved"), user_id);
    return approved.is_boolean() && approved.get<bool>();
}

}  // namespace

bool is_member_id(std::string_view text) {
    constexpr std::string_view prefix = "tw_";
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
    return std::all_of(text.begin() + prefix.size(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view id_of(const Json& value) { return str_field(value, "id"); }

Json id_value(const Json& value) { return field(value, "id"); }

Json overwrites_value(const Json& value) {
    Json out = Json::array();
    for (const Json& entry : array_field(value, "overwrites")) out.push_back(entry);
    return out;
}

Result<std::string> uuid_field(const Json& object, std::string_view key) {
    const Json& v = field(object, key);
    if (!v.is_string() || v.get_ref<const std::string&>().size() != 36) return fail(invalid(key));
    const auto& text = v.get_ref<const std::string&>();
    if (auto checked = check_uuid_text(text); !checked) return fail(std::move(checked.error()));
    return text;
}

Result<std::string> text_field(const Json& object, std::string_view key, std::size_t min_chars,
                               std::size_t max_chars) {
    const Json& v = field(object, key);
    if (!v.is_string()) return fail(invalid(key));
    const std::string_view trimmed = trim_unicode(v.get_ref<const std::string&>());
    const std::size_t chars = count_scalars(trimmed);
    if (chars < min_chars || chars > max_chars) return fail(invalid(key));
    return std::string(trimmed);
}

Result<Json*> rooms_mut(CommunityState& document) {
    if (document.is_null()) document = Json::object();
    if (!document.is_object()) return fail("Invalid state: rooms");
    Json& rooms = document["rooms"];
    if (!rooms.is_array()) return fail("Invalid state: rooms");
    return &rooms;
}

std::uint64_t position_key(const Json& value) { return unsigned_integer(field(value, "position")).value_or(0); }

std::optional<std::uint64_t> max_position(std::span<const Json> values) {
    std::optional<std::uint64_t> best;
    for (const Json& value : values) best = std::max(best.value_or(0), position_key(value));
    return best;
}

void sort_by_position(Json::array_t& values, PositionOrder order) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keyed.emplace_back(position_key(values[i]), i);
    stable_sort_keyed(keyed, order);
    Json::array_t sorted;
    sorted.reserve(values.size());
    for (const auto& [key, index] : keyed) sorted.push_back(std::move(values[index]));
    values = std::move(sorted);
}

std::vector<const Json*> ordered_by_position(std::span<const Json> values, PositionOrder order) {
    std::vector<std::pair<std::uint64_t, const Json*>> keyed;
    keyed.reserve(values.size());
    for (const Json& value : values) keyed.emplace_back(position_key(value), &value);
    stable_sort_keyed(keyed, order);
    std::vector<const Json*> out;
    out.reserve(keyed.size());
    for (const auto& [key, value] : keyed) out.push_back(value);
    return out;
}

bool is_owner(const CommunityState& document, std::string_view user_id) {
    // Comparing texts alone would make the empty id the owner of a community
    // nobody has claimed yet ("ownerId" null reads as the empty text).
    return !user_id.empty() && str_field(document, "ownerId") == user_id;
}

bool has_community_access(const CommunityState& document, std::string_view user_id) {
    // An identity without an id is nobody; it must not pass as "any account"
    // on a server without a password.
    if (user_id.empty()) return false;
    // Bans come first, so a ban that names the owner shuts the owner out too.
    for (const Json& ban : array_field(document, "bans"))
        if (str_field(ban, "userId") == user_id) return false;
    return admitted_unless_banned(document, user_id);
}

TextSet banned_user_ids(const CommunityState& document) {
    const auto bans = array_field(document, "bans");
    TextSet banned;
    banned.reserve(bans.size());
    for (const Json& ban : bans) banned.emplace(str_field(ban, "userId"));
    return banned;
}

bool has_community_access(const CommunityState& document, const TextSet& banned, std::string_view user_id) {
    if (user_id.empty() || banned.contains(user_id)) return false;
    return admitted_unless_banned(document, user_id);
}

}  // namespace tw
