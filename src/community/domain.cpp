#include "community/domain.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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

const Json* find_by_id(JsonItems items, std::string_view id) {
    for (const Json& item : items)
        if (item.is_object() && is_text(field(item, "id"), id)) return &item;
    return nullptr;
}

const Room* find_room(StateRef document, std::string_view room_id) {
    return document.find_by_id(LongList::rooms, room_id);
}

Room* RoomsEdit::find(std::string_view room_id) {
    const auto found = document_->lists.find_item(
        LongList::rooms, [&](const Json& room) { return room.is_object() && is_text(field(room, "id"), room_id); });
    return found ? &document_->lists.edit_item(LongList::rooms, *found) : nullptr;
}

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

Result<RoomsEdit> rooms_mut(CommunityDocument& document) {
    if (!document.state.is_object() || !document.lists.is_array(LongList::rooms)) return fail("Invalid state: rooms");
    return RoomsEdit(document);
}

std::uint64_t position_key(const Json& value) { return unsigned_integer(field(value, "position")).value_or(0); }

std::optional<std::uint64_t> max_position(JsonItems values) {
    std::optional<std::uint64_t> best;
    for (const Json& value : values) best = std::max(best.value_or(0), position_key(value));
    return best;
}

std::vector<std::size_t> places_by_position(JsonItems values, PositionOrder order) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keyed.emplace_back(position_key(values[i]), i);
    stable_sort_keyed(keyed, order);
    std::vector<std::size_t> out;
    out.reserve(keyed.size());
    for (const auto& [key, place] : keyed) out.push_back(place);
    return out;
}

void sort_by_position(Json::array_t& values, PositionOrder order) {
    Json::array_t sorted;
    sorted.reserve(values.size());
    for (const std::size_t place : places_by_position(values, order)) sorted.push_back(std::move(values[place]));
    values = std::move(sorted);
}

std::vector<const Json*> ordered_by_position(JsonItems values, PositionOrder order) {
    std::vector<const Json*> out;
    out.reserve(values.size());
    for (const std::size_t place : places_by_position(values, order)) out.push_back(&values[place]);
    return out;
}

bool is_owner(const CommunityState& document, std::string_view user_id) {
    // Comparing texts alone would make the empty id the owner of a community
    // nobody has claimed yet ("ownerId" null reads as the empty text).
    return !user_id.empty() && str_field(document, "ownerId") == user_id;
}

namespace {

bool same_texts(JsonItems a, JsonItems b, std::string_view key) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (str_field(a[i], key) != str_field(b[i], key)) return false;
    return true;
}

TextSet banned_user_ids(JsonItems bans) {
    TextSet banned;
    banned.reserve(bans.size());
    for (const Json& ban : bans) banned.emplace(str_field(ban, "userId"));
    return banned;
}

// The places of the records by their text "id" (the first of each), from
// `from` on. A record without a text id is nobody's, and the empty id is
// nobody.
void read_positions(TextMap<std::size_t>& positions, JsonItems records, std::size_t from) {
    if (from == 0) positions.clear();
    positions.reserve(records.size());
    for (std::size_t i = from; i < records.size(); ++i)
        if (const std::string_view id = id_of(records[i]); !id.empty()) positions.try_emplace(std::string(id), i);
}

// Where `previous` and `next` first differ by the texts under `key`, the
// first `kept` known to be the same.
std::size_t common_prefix(JsonItems previous, JsonItems next, std::string_view key,
                          std::size_t kept) {
    const std::size_t shorter = std::min(previous.size(), next.size());
    std::size_t same = std::min(kept, shorter);
    while (same < shorter && str_field(previous[same], key) == str_field(next[same], key)) ++same;
    return same;
}

// Where `next` is `previous` with the one record there removed, by the
// texts under `key`; none when it is not. The first `kept` are known to be
// the same.
std::optional<std::size_t> removed_at(JsonItems previous, JsonItems next, std::string_view key,
                                      std::size_t kept) {
    if (next.size() + 1 != previous.size()) return std::nullopt;
    const std::size_t at = common_prefix(previous, next, key, kept);
    if (!same_texts(previous.subspan(at + 1), next.subspan(at), key)) return std::nullopt;
    return at;
}

// The places of `next`, `previous` with the record at `at` removed: the
// first places of the ids after it move up one, and the removed id's goes
// to its next record, if it has one.
void follow_removal(TextMap<std::size_t>& positions, JsonItems previous, JsonItems next,
                    std::size_t at) {
    for (std::size_t i = at; i < next.size(); ++i) {
        const std::string_view id = id_of(next[i]);
        if (id.empty()) continue;
        if (const auto found = positions.find(id); found != positions.end() && found->second == i + 1)
            found->second = i;
    }
    const std::string_view removed = id_of(previous[at]);
    if (removed.empty()) return;
    const auto found = positions.find(removed);
    if (found == positions.end() || found->second != at) return;
    for (std::size_t i = at; i < next.size(); ++i)
        if (id_of(next[i]) == removed) {
            found->second = i;
            return;
        }
    positions.erase(found);
}

// The same for `next`, kept from `previous`: records appended (a join, a new
// device) are added, and one record removed (a kick) moves those after it;
// any other change of the ids reads the list again. The first `kept`
// records are known to hold the ids they held.
void follow_positions(TextMap<std::size_t>& positions, std::uint64_t& removals, JsonItems previous,
                      JsonItems next, std::size_t kept) {
    kept = std::min({kept, previous.size(), next.size()});
    if (const auto at = removed_at(previous, next, "id", kept)) {
        follow_removal(positions, previous, next, *at);
        ++removals;
        return;
    }
    if (next.size() < previous.size() ||
        !same_texts(previous.subspan(kept), next.subspan(kept, previous.size() - kept), "id"))
        read_positions(positions, next, 0);
    else if (next.size() > previous.size())
        read_positions(positions, next, previous.size());
}

std::optional<std::size_t> position_of(const TextMap<std::size_t>& positions, std::string_view id) {
    if (id.empty()) return std::nullopt;
    const auto found = positions.find(id);
    if (found == positions.end()) return std::nullopt;
    return found->second;
}

// Texts of the records, viewed in place, for the length of one step.
using ViewSet = std::unordered_set<std::string_view, KeyedStringHash, StringKeyEqual>;
template <class V>
using ViewMap = std::unordered_map<std::string_view, V, KeyedStringHash, StringKeyEqual>;

// The overlay's positions moved from `previous` to `next`, `before` giving
// each id's place in `previous`. Places before the first difference hold;
// an id first found past it is placed anew or is gone.
template <class Before>
void follow_overlay_positions(TextMap<std::optional<std::size_t>>& overlay,
                              std::vector<MembershipOverlay::Removal>& removals, std::uint64_t followed,
                              const Before& before, JsonItems previous, JsonItems next,
                              std::size_t kept) {
    // Those the index followed since are its own.
    std::erase_if(removals, [&](const MembershipOverlay::Removal& r) { return r.number <= followed; });
    if (const auto at = removed_at(previous, next, "id", kept)) {
        // One record removed: the places after it move up one, those the
        // overlay holds here and the index's through `removals`; the
        // removed id's first place, if it was this one, goes to its next
        // record, if it has one.
        const std::string_view removed = id_of(previous[*at]);
        const bool first = !removed.empty() && before(removed) == at;
        for (auto& [id, place] : overlay)
            if (place && *place > *at) --*place;
        removals.push_back({(removals.empty() ? followed : removals.back().number) + 1, *at});
        if (!first) return;
        std::optional<std::size_t> again;
        for (std::size_t i = *at; i < next.size() && !again; ++i)
            if (id_of(next[i]) == removed) again = i;
        overlay.insert_or_assign(std::string(removed), again);
        return;
    }
    const std::size_t same = common_prefix(previous, next, "id", kept);
    if (same == previous.size() && same == next.size()) return;
    const auto placed_before_the_difference = [&](std::optional<std::size_t> place) { return place && *place < same; };
    ViewMap<std::size_t> firsts;
    for (std::size_t i = same; i < next.size(); ++i)
        if (const std::string_view id = id_of(next[i]); !id.empty()) firsts.try_emplace(id, i);
    for (const auto& [id, place] : firsts) {
        const auto was = before(id);
        if (!placed_before_the_difference(was) && was != place) overlay.insert_or_assign(std::string(id), place);
    }
    for (std::size_t i = same; i < previous.size(); ++i) {
        const std::string_view id = id_of(previous[i]);
        if (id.empty() || firsts.contains(id)) continue;
        const auto was = before(id);
        if (was && !placed_before_the_difference(was)) overlay.insert_or_assign(std::string(id), std::nullopt);
    }
}

// The same for the bans, a set: only the ids between the common prefix and
// the common suffix can change; one that left them is still banned when
// the rest of the list names it too.
template <class Before>
void follow_overlay_bans(TextMap<bool>& overlay, const Before& banned_before, JsonItems previous,
                         JsonItems next, std::size_t kept) {
    const std::size_t same = common_prefix(previous, next, "userId", kept);
    if (same == previous.size() && same == next.size()) return;
    std::size_t tail = 0;
    while (tail < previous.size() - same && tail < next.size() - same &&
           str_field(previous[previous.size() - 1 - tail], "userId") == str_field(next[next.size() - 1 - tail], "userId"))
        ++tail;
    ViewSet added;
    for (std::size_t i = same; i < next.size() - tail; ++i) added.insert(str_field(next[i], "userId"));
    for (const std::string_view id : added)
        if (!banned_before(id)) overlay.insert_or_assign(std::string(id), true);
    ViewSet gone;
    for (std::size_t i = same; i < previous.size() - tail; ++i)
        if (const std::string_view id = str_field(previous[i], "userId"); !added.contains(id)) gone.insert(id);
    if (gone.empty()) return;
    for (std::size_t i = 0; i < next.size(); ++i)
        if (i < same || i >= next.size() - tail) gone.erase(str_field(next[i], "userId"));
    for (const std::string_view id : gone) overlay.insert_or_assign(std::string(id), false);
}

}  // namespace

MembershipIndex::MembershipIndex(StateRef document) : banned_(banned_user_ids(document.items(LongList::bans))) {
    read_positions(members_, document.items(LongList::members), 0);
    read_positions(devices_, document.items(LongList::devices), 0);
}

void MembershipIndex::follow(StateRef previous, StateRef next, UnchangedLists unchanged) {
    if (!unchanged.bans) {
        const auto before = previous.items(LongList::bans);
        const auto bans = next.items(LongList::bans);
        const std::size_t kept = std::min({unchanged.bans_kept, before.size(), bans.size()});
        if (kept == before.size() && bans.size() > before.size()) {
            // Bans added after those there were.
            for (const Json& ban : bans.subspan(kept)) banned_.emplace(str_field(ban, "userId"));
        } else if (const auto at = removed_at(before, bans, "userId", kept)) {
            // One ban lifted: its id stays banned while another ban names it.
            const std::string_view lifted = str_field(before[*at], "userId");
            if (std::none_of(bans.begin(), bans.end(), [&](const Json& ban) { return str_field(ban, "userId") == lifted; }))
                if (const auto found = banned_.find(lifted); found != banned_.end()) banned_.erase(found);
        } else if (!same_texts(before.subspan(kept), bans.subspan(kept), "userId")) {
            banned_ = banned_user_ids(bans);
        }
    }
    if (!unchanged.members)
        follow_positions(members_, member_removals_, previous.items(LongList::members), next.items(LongList::members),
                         unchanged.members_kept);
    if (!unchanged.devices)
        follow_positions(devices_, device_removals_, previous.items(LongList::devices), next.items(LongList::devices),
                         unchanged.devices_kept);
}

std::optional<std::size_t> MembershipIndex::member_position(std::string_view user_id) const {
    return position_of(members_, user_id);
}

std::optional<std::size_t> MembershipIndex::device_position(std::string_view device_id) const {
    return position_of(devices_, device_id);
}

void MembershipOverlay::follow(const MembershipIndex& base, StateRef previous, StateRef next,
                               UnchangedLists unchanged) {
    const MembershipView before(base, *this);
    if (!unchanged.bans)
        follow_overlay_bans(
            banned_, [&](std::string_view id) { return before.banned(id); }, previous.items(LongList::bans),
            next.items(LongList::bans), unchanged.bans_kept);
    if (!unchanged.members)
        follow_overlay_positions(
            members_, member_removals_, base.member_removals_,
            [&](std::string_view id) { return before.member_position(id); },
            previous.items(LongList::members), next.items(LongList::members), unchanged.members_kept);
    if (!unchanged.devices)
        follow_overlay_positions(
            devices_, device_removals_, base.device_removals_,
            [&](std::string_view id) { return before.device_position(id); },
            previous.items(LongList::devices), next.items(LongList::devices), unchanged.devices_kept);
}

bool MembershipView::banned(std::string_view user_id) const {
    if (overlay_ != nullptr)
        if (const auto found = overlay_->banned_.find(user_id); found != overlay_->banned_.end()) return found->second;
    return base_->banned(user_id);
}

namespace {

// A place of the index's document moved through the records removed since,
// each at its place in the list as it was then. A removed first place is
// never asked for: the overlay holds that id's answer.
std::optional<std::size_t> after_removals(std::optional<std::size_t> place,
                                          const std::vector<MembershipOverlay::Removal>& removals,
                                          std::uint64_t followed) {
    if (place)
        for (const MembershipOverlay::Removal& removal : removals)
            if (removal.number > followed && *place > removal.at) --*place;
    return place;
}

}  // namespace

std::optional<std::size_t> MembershipView::member_position(std::string_view user_id) const {
    if (overlay_ == nullptr) return base_->member_position(user_id);
    if (const auto found = overlay_->members_.find(user_id); found != overlay_->members_.end()) return found->second;
    return after_removals(base_->member_position(user_id), overlay_->member_removals_, base_->member_removals_);
}

std::optional<std::size_t> MembershipView::device_position(std::string_view device_id) const {
    if (overlay_ == nullptr) return base_->device_position(device_id);
    if (const auto found = overlay_->devices_.find(device_id); found != overlay_->devices_.end()) return found->second;
    return after_removals(base_->device_position(device_id), overlay_->device_removals_, base_->device_removals_);
}

UnchangedLists unchanged_lists(const StateLists& before, const StateLists& after) {
    return UnchangedLists{before.same(LongList::bans, after),
                          before.same(LongList::devices, after),
                          before.same(LongList::members, after),
                          after.kept_from(LongList::bans, before),
                          after.kept_from(LongList::devices, before),
                          after.kept_from(LongList::members, before)};
}

Standing standing(StateRef document, MembershipView index, std::string_view user_id) {
    Standing answer;
    if (const auto position = index.member_position(user_id)) answer.record = &document.members()[*position];
    // An identity without an id is nobody; it must not pass as "any account"
    // on a server without a password. Bans come first, so a ban that names
    // the owner shuts the owner out too.
    answer.access = !user_id.empty() && !index.banned(user_id) && admitted_unless_banned(document.state(), user_id);
    return answer;
}

}  // namespace tw
