/*
 * Brings a loaded document into the shape the later code relies on, in one pass that stops at the
 * first refusal. The collections are checked for shape first, then roles, rooms and categories get
 * the ids, positions and defaults they lack, and only then are temporary rooms deleted, since that
 * step reads the room list written back just before. A refusal can leave earlier steps already
 * applied, so a document that failed is not to be used. The feature upgrade also runs on its own,
 * so it checks for itself what the full pass would already have settled.
 */
#include "community/normalization.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/room_removal.hpp"

namespace tw {

namespace {

// A missing key and an explicit null count the same. A present value of the wrong type is neither,
// so the fill-in steps leave it as it is.
bool is_absent_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// Keys are written into rooms and roles, so each must be an object (a null
// one becomes one). Checked just before the first write, so that a document
// with an earlier fault reports that one.
Result<void> check_elements(const Json& list, const char* collection) {
    // Counts from 0 for the message: a number as the third role is reported as "roles[2]".
    std::size_t index = 0;
    for (const Json& element : list) {
        if (!element.is_object() && !element.is_null())
            return fail(std::string("Invalid state collection entry: ") + collection + "[" + std::to_string(index) +
                        "]");
        ++index;
    }
    return {};
}

Result<void> check_collections(StateRef whole) {
    const Json& state = whole.state();
    // The order of the names decides which fault is reported when several collections are wrong.
    for (const char* key : {"rooms", "members", "roles"}) {
        const std::string_view name = key;
        // Only "roles" lives in the state part; "rooms" and "members" are long lists, asked
        // through `whole`.
        const auto it = name == "roles" ? state.find(key) : state.end();
        const bool array = name == "rooms"     ? whole.is_array(LongList::rooms)
                           : name == "members" ? whole.is_array(LongList::members)
                                               : it != state.end() && it->is_array();
        if (!array) return fail(std::string("Invalid state collection: ") + key);
    }
    // "events" and "audit" are lists by construction.
    return {};
}

Result<void> complete_roles(Json& state) {
    if (auto checked = check_elements(state["roles"], "roles"); !checked) return checked;
    // Starts at 1, which leaves 0 for the @everyone role added below. Each role advances it, so a
    // role without a position gets its place in the list: the third gets 3, whatever the others
    // hold. check_role_below_actor falls back to the same number.
    std::uint64_t counter = 1;
    for (Json& role : state["roles"]) {
        if (is_absent_or_null(role, "position")) role["position"] = counter;
        if (is_absent_or_null(role, "color")) role["color"] = kDefaultRoleColor;
        ++counter;
    }
    auto& roles = state["roles"];
    const bool has_everyone =
        std::any_of(roles.begin(), roles.end(), [](const Json& role) { return id_of(role) == kEveryoneRoleId; });
    // Added at the end, so the roles already there keep their indexes, and after the loop, so it
    // comes with its own position 0.
    if (!has_everyone) {
        Json permissions = Json::array();
        for (auto name : kDefaultEveryonePermissions) permissions.push_back(name);
        roles.push_back(Json{{"color", kDefaultRoleColor},
                             {"id", kEveryoneRoleId},
                             {"name", "@everyone"},
                             {"permissions", std::move(permissions)},
                             {"position", 0}});
    }
    return {};
}

Result<void> check_channels(Json& state, const Json& rooms) {
    auto categories = state.find("categories");
    // Only a missing key is filled in here; an explicit null is not an array and is refused.
    if (categories == state.end()) categories = state.emplace("categories", Json::array()).first;
    if (!categories->is_array() || categories->size() > kMaxCategories) return fail("Invalid categories");

    std::unordered_set<std::string> category_ids;
    for (const Json& category : *categories) {
        const Json& id = field(category, "id");
        if (!id.is_string()) return fail("Invalid category identity");
        const auto& text = id.get_ref<const std::string&>();
        // The insert doubles as the duplicate check: its second value is false when an earlier
        // category had the same text.
        if (!is_uuid_text(text, UrnPrefix::lower_case) || !category_ids.insert(text).second) return fail("Invalid category identity");
    }
    for (const Json& room : rooms) {
        // Channels and categories share one id space, so an id must not name both.
        if (category_ids.contains(std::string(id_of(room)))) return fail("Duplicate channel/category identity");
        const Json& category = field(room, "categoryId");
        if (!category.is_null() && !category_ids.contains(std::string(str_field(room, "categoryId"))))
            return fail("Unknown channel category");
        const Json& synced = field(room, "permissionsSynced");
        // A synced channel takes its permissions from its category, so the flag makes no sense
        // without one. False or a value that is not a boolean passes.
        if (synced.is_boolean() && synced.get<bool>() && category.is_null())
            return fail("Synced channel needs a category");
    }
    return {};
}

// Gives each element without a position its index from 0, so the third gets 2; present positions
// stay, even where that makes two equal. The elements must be objects or null, as a write into
// another kind would throw.
void fill_positions(Json& list) {
    std::uint64_t index = 0;
    for (Json& element : list) {
        if (is_absent_or_null(element, "position")) element["position"] = index;
        ++index;
    }
}

// The ids are gathered before anything is deleted, so the walk never runs over a list that is
// changing. The key alone marks a room as temporary, whatever its value.
Result<void> remove_temporary_rooms(CommunityDocument& document) {
    RoomIdSet temporary;
    for (const Json& room : document.whole_state().rooms())
        if (room.contains("temporaryParentId")) temporary.insert(std::string(id_of(room)));
    return delete_rooms(document, temporary);
}

}  // namespace

Result<void> ensure_community_features(Json& state) {
    if (!state.is_object()) return fail("Invalid community state");
    // The version mark makes the grant below happen once: if "useSoundboard" is later taken from
    // @everyone, the next run does not give it back.
    if (is_absent_or_null(state, "communityFeaturesVersion")) {
        auto roles = state.find("roles");
        if (roles != state.end() && roles->is_array()) {
            auto everyone = std::find_if(roles->begin(), roles->end(),
                                         [](const Json& role) { return id_of(role) == kEveryoneRoleId; });
            if (everyone != roles->end() && everyone->is_object()) {
                auto permissions = everyone->find("permissions");
                if (permissions != everyone->end() && permissions->is_array()) {
                    const auto holds = [&](std::string_view name) {
                        return std::any_of(permissions->begin(), permissions->end(), [&](const Json& p) {
                            return p.is_string() && p.get_ref<const std::string&>() == name;
                        });
                    };
                    // Whoever could connect may use the soundboard too: ["connect"] becomes
                    // ["connect", "useSoundboard"], while a list without "connect" stays as it is.
                    if (holds("connect") && !holds("useSoundboard")) permissions->push_back("useSoundboard");
                }
            }
        }
        state["communityFeaturesVersion"] = 1;
    }
    // Outside the version check, so these lists are ensured on each call. The lookup inserts null
    // for a missing key, so missing and null both end as an empty array.
    for (const char* key : {"scheduledEvents", "soundboard"}) {
        Json& value = state[key];
        if (value.is_null()) value = Json::array();
        if (!value.is_array()) return fail(std::string("Invalid ") + key);
    }
    return {};
}

Result<void> normalize_document(CommunityDocument& document) {
    Json& state = document.state;
    if (!state.is_object()) return fail("Invalid state collection: rooms");
    if (auto checked = check_collections(document); !checked) return checked;

    if (const Json* bans = document.lists.value(LongList::bans);
        !document.lists.has(LongList::bans) || (bans != nullptr && bans->is_null()))
        document.lists.set(LongList::bans, Json::array());
    else if (!document.lists.is_array(LongList::bans))
        return fail("Invalid bans");

    if (auto completed = complete_roles(state); !completed) return completed;
    // Read once, at load: the rooms are checked and completed as one value.
    Json rooms = document.lists.to_json(LongList::rooms);
    // The rooms are a separate value until they are set back below, so a refusal here or in the
    // next check leaves the stored list untouched.
    if (auto checked = check_channels(state, rooms); !checked) return checked;
    if (auto checked = check_elements(rooms, "rooms"); !checked) return checked;
    fill_positions(rooms);
    document.lists.set(LongList::rooms, std::move(rooms));
    // Needs no element check of its own: check_channels created the key if it was missing and
    // refused each category without a string id.
    fill_positions(state["categories"]);
    state["channelLayoutRevision"] = unsigned_integer(field(state, "channelLayoutRevision")).value_or(0);

    if (auto upgraded = ensure_community_features(state); !upgraded) return upgraded;
    if (auto removed = remove_temporary_rooms(document); !removed) return removed;
    trim_audit_log(document);
    return {};
}

}  // namespace tw
