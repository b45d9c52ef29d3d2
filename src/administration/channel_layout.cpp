/*
 * Changes how a community's rooms are ordered and grouped into categories, and which permission
 * overwrites a category shares with its synced rooms. The read functions turn a JSON command into
 * a typed request without failing: a bad field stays inside the request as an error. The handlers
 * then look up the record, check the actor's permission, and open such an error when its field is
 * needed, which fixes the order of refusals. Category edits go straight into the document, while
 * room edits go through `working.lists`. Both kinds of move end in `place_before`, which renumbers
 * positions.
 */
#include "administration/channel_layout.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "community/role_commands.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxCategoryNameChars = 40;

// A command's id field in any of the usual UUID text forms, unchanged: it
// finds only the record stored under exactly that text.
Result<std::string> layout_id(const Json& command, std::string_view key) {
    const Json& value = field(command, key);
    if (!value.is_string() || !is_uuid_text(text_of(value), UrnPrefix::lower_case))
        return fail("Invalid " + std::string(key));
    return std::string(text_of(value));
}

// The optional drop target of a move: null when absent or null.
Result<Json> drop_target(const Json& command, std::string_view key) {
    const Json& value = field(command, key);
    if (value.is_null()) return Json();
    // The id is read just for its check. The JSON value itself is returned, so null can keep
    // meaning "no target" and `place_before` can compare it with stored ids.
    if (auto id = layout_id(command, key); !id) return fail(std::move(id.error()));
    return value;
}

// Stays empty when the field does not hold an unsigned integer; `check_expected_revision` refuses
// an empty value just like an outdated one.
std::optional<std::uint64_t> expected_revision(const Json& command) {
    return unsigned_integer(field(command, "expectedRevision"));
}

Result<std::string> category_name(const Json& command) {
    const std::string_view name = trim_unicode(str_field(command, "name"));
    // Trimming comes first, so a name of nothing but spaces counts 0 and is refused. The limit is
    // on Unicode scalars, not bytes: 40 letters of two bytes each still fit.
    const std::size_t chars = count_scalars(name);
    if (chars == 0 || chars > kMaxCategoryNameChars) return fail("Use 1–40 characters for the category name");
    return std::string(name);
}

// The result points into the document itself, so a push through it changes the stored list. The
// object test comes first because indexing by key needs an object.
Result<Json::array_t*> list_mut(CommunityState& document, const char* key) {
    if (!document.is_object()) return fail(std::string("Invalid state: ") + key);
    Json& list = document[key];
    if (!list.is_array()) return fail(std::string("Invalid state: ") + key);
    return &list.get_ref<Json::array_t&>();
}

// Gives the place in the array, which is unrelated to the item's "position" value. With duplicate
// ids the first one wins.
std::optional<std::size_t> index_by_id(JsonItems items, std::string_view id) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (is_text(field(items[i], "id"), id)) return i;
    return std::nullopt;
}

bool in_category(const Json& room, std::string_view category_id) {
    return is_text(field(room, "categoryId"), category_id);
}

Result<void> create_category_in(CommunityDocument& working, std::string_view actor,
                                const CategoryCreateRequest& request) {
    CommunityState& document = working.state;
    // No id is passed as scope, since the new category does not exist yet and has no overwrites to
    // consult.
    if (!has_permission(working.whole_state(), actor, "manageRooms"))
        return fail("Manage channels permission required");
    const auto categories = array_field(document, "categories");
    if (categories.size() >= kMaxCategories) return fail("Category limit reached");
    // Goes after the highest position, not by the number of categories, because deletions leave
    // gaps: positions 0, 1 and 5 give 6. The empty case must be split off, as there is no maximum
    // to read then.
    const std::uint64_t position = categories.empty() ? 0 : *max_position(categories) + 1;
    // The name was judged when the command was read, but its error is reported here, after the
    // permission and the limit.
    const auto& name = request.name;
    if (!name) return fail(name.error());
    auto list = list_mut(document, "categories");
    if (!list) return fail(std::move(list.error()));
    (*list)->push_back(
        Json{{"id", new_uuid_v4()}, {"name", *name}, {"position", position}, {"overwrites", Json::array()}});
    return {};
}

// `index` must come from a lookup made on the same, still unchanged list, as `update_category`
// does through `named_category`.
Result<void> rename_category(CommunityState& document, std::size_t index, const Result<std::string>& name) {
    if (!name) return fail(name.error());
    document["categories"][index]["name"] = *name;
    return {};
}

// Deletes the category but keeps its rooms, which become uncategorized and go behind all other
// rooms. Each member room is checked before the first write, so one room the actor may not manage
// refuses the whole deletion and leaves the document as it was.
Result<void> remove_category(CommunityDocument& working, std::string_view actor, std::size_t index,
                             const std::string& category_id) {
    CommunityState& document = working.state;
    const auto rooms = working.whole_state().rooms();
    for (const Json& room : rooms) {
        if (in_category(room, category_id) && !has_permission(working.whole_state(), actor, "manageRooms", id_of(room)))
            return fail("Manage every channel in this category before deleting it");
    }
    const Json overwrites = overwrites_value(document["categories"][index]);
    // If the highest room position is 6, two member rooms get 7 and 8.
    std::uint64_t next = rooms.empty() ? 1 : *max_position(rooms) + 1;
    // Places are gathered in position order, so the rooms keep their relative order after the
    // move. Gathering them first also means the editing loop no longer reads `rooms`.
    std::vector<std::size_t> members;
    for (const std::size_t place : places_by_position(rooms, PositionOrder::ascending))
        if (in_category(rooms[place], category_id)) members.push_back(place);
    // A synced room takes the category's overwrites as its own, so leaving
    // the category changes nobody's permissions in it.
    for (const std::size_t i : members) {
        Json& room = working.lists.edit_item(LongList::rooms, i);
        // Must run before the flag is cleared below, as the flag decides whether the room takes
        // the category's list or keeps its own.
        if (is_true(field(room, "permissionsSynced"))) room["overwrites"] = overwrites;
        room["categoryId"] = nullptr;
        room["permissionsSynced"] = false;
        room["position"] = next++;
    }
    auto& categories = document["categories"].get_ref<Json::array_t&>();
    // Later categories shift down one place in the array, so indexes found earlier are stale from
    // here on. Positions are not closed up: 0, 1, 2 without the middle one stays 0, 2, which sorts
    // the same.
    categories.erase(categories.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
}

Result<void> replace_category_overwrites(CommunityDocument& working, std::string_view actor, std::size_t index,
                                      const std::string& category_id, const Result<Json>& overwrites) {
    CommunityState& document = working.state;
    if (!overwrites) return fail(overwrites.error());
    const Json& requested = *overwrites;
    const auto& items = requested.get_ref<const Json::array_t&>();
    const JsonItems new_list(items.data(), items.size());
    // Compares the category's current list with the requested one, so it has to run before the
    // assignment below replaces the current list.
    if (auto valid = validate_overwrites(working.whole_state(), actor, category_id,
                                         array_field(document["categories"][index], "overwrites"), new_list);
        !valid)
        return valid;
    document["categories"][index]["overwrites"] = requested;
    // Rooms that are in the category but not synced keep their own overwrites; synced ones get the
    // same list as the category.
    const auto synced_here = [&](const Json& room) {
        return in_category(room, category_id) && is_true(field(room, "permissionsSynced"));
    };
    working.lists.edit_items_if(LongList::rooms, synced_here, [&](Json& room) { room["overwrites"] = requested; });
    return {};
}

Result<void> place_category(CommunityDocument& working, std::string_view actor, const std::string& category_id,
                           const Result<Json>& before) {
    CommunityState& document = working.state;
    if (!before) return fail(before.error());
    // `drop_target` lets through null or a UUID text, so a target that is not null can be read as
    // text here. The actor must be able to view it before it may serve as a landmark.
    if (!before->is_null() && !has_permission(working.whole_state(), actor, "viewChannel", text_of(*before)))
        return fail("Category is unavailable");
    // All categories share a single order, hence no group.
    return place_before(document["categories"].get_ref<Json::array_t&>(), category_id, *before, nullptr);
}

// The category the command names, with the permission its change needs
// there: the check the four commands on an existing category share.
struct NamedCategory {
    // Place in the "categories" array, good until an entry is added or removed.
    std::size_t index;
    std::string id;
};
Result<NamedCategory> named_category(StateRef whole, std::string_view actor,
                                     const std::string& category_id, const char* needed) {
    const Json& document = whole.state();
    const auto found = index_by_id(array_field(document, "categories"), category_id);
    if (!found) return fail("Category no longer exists");
    // The permission is judged with the category's id as scope, so the category has to be found
    // first. `needed` is "manageRoles" for a change of overwrites and "manageRooms" for the other
    // commands.
    if (!has_permission(whole, actor, needed, category_id)) return fail("Category management permission required");
    return NamedCategory{*found, category_id};
}

// Moves a room to a category, or out of all of them, and sets whether it follows the category's
// permissions. Every check and the renumbering work without touching the stored rooms; the
// finished list is put in at the very end, so a refusal changes nothing.
Result<void> move_room_in(CommunityDocument& working, std::string_view actor, const RoomMoveRequest& request) {
    CommunityState& document = working.state;
    if (!request.room_id) return fail(request.room_id.error());
    const std::string& room_id = *request.room_id;
    const auto all_rooms = working.whole_state().rooms();
    const auto found = index_by_id(all_rooms, room_id);
    if (!found) return fail("Channel no longer exists");
    if (!has_permission(working.whole_state(), actor, "manageRooms", room_id))
        return fail("Manage channels permission required");
    const Json& destination_id = request.destination_id;
    auto destination = resolve_category(document, destination_id);
    if (!destination) return fail(std::move(destination.error()));
    // With no destination category the room goes to the uncategorized group, and the permission is
    // asked without a scope.
    const bool allowed = *destination != nullptr
                             ? has_permission(working.whole_state(), actor, "manageRooms", id_of(**destination))
                             : has_permission(working.whole_state(), actor, "manageRooms");
    if (!allowed) return fail("Manage channels permission required in the destination");
    if (!request.sync) return fail(request.sync.error());
    const bool sync = *request.sync;
    if (sync && *destination == nullptr) return fail("Choose a category to sync permissions");

    const Json& room = all_rooms[*found];
    const auto governing = effective_overwrites(working, room);
    // An own copy of the overwrites in force before the move: the base for the validation below,
    // and the room's new list when it does not sync.
    const Json previous(Json::array_t(governing.begin(), governing.end()));
    const JsonItems previous_list(previous.get_ref<const Json::array_t&>());
    // True when the room is already synced and stays in the same category. With `sync` set that is
    // a plain reorder and needs no "manageRoles"; with `sync` off it breaks the link and does need
    // it.
    const bool synced_in_place =
        is_true(field(room, "permissionsSynced")) && same_json(field(room, "categoryId"), destination_id);
    Json next_overwrites;
    if (sync) {
        next_overwrites = overwrites_value(**destination);
        if (!synced_in_place) {
            if (!has_permission(working.whole_state(), actor, "manageRoles", room_id))
                return fail("Manage permissions required to change synchronization");
            if (!has_permission(working.whole_state(), actor, "manageRoles", id_of(**destination)))
                return fail("Manage permissions required in the destination");
            const auto& items = next_overwrites.get_ref<const Json::array_t&>();
            if (auto valid = validate_overwrites(working.whole_state(), actor, room_id, previous_list, items); !valid)
                return valid;
        }
    } else {
        // The overwrites that governed the room go with it. A synced room leaving category A for B
        // without syncing thus keeps A's list as its own.
        next_overwrites = previous;
        if (synced_in_place) {
            if (!has_permission(working.whole_state(), actor, "manageRoles", room_id))
                return fail("Manage permissions required to change synchronization");
            // Old and new list are the same here, since unsyncing changes who owns the list and
            // not its entries.
            if (auto valid = validate_overwrites(working.whole_state(), actor, room_id, previous_list, previous_list);
                !valid)
                return valid;
        }
    }
    const auto& before = request.before;
    if (!before) return fail(before.error());
    if (!before->is_null() && !has_permission(working.whole_state(), actor, "viewChannel", text_of(*before)))
        return fail("Channel is unavailable");

    // `found` was looked up in `all_rooms`, and the copy keeps that order, so the same index picks
    // the room.
    Json::array_t rooms(all_rooms.begin(), all_rooms.end());
    Json& moved = rooms[*found];
    moved["overwrites"] = std::move(next_overwrites);
    moved["categoryId"] = destination_id;
    moved["permissionsSynced"] = sync;
    // The destination is passed as the group, so just the rooms there are renumbered. Null is a
    // group too: the uncategorized rooms.
    if (auto placed = place_before(rooms, room_id, *before, &destination_id); !placed) return placed;
    working.lists.set(LongList::rooms, Json(std::move(rooms)));
    return {};
}

}  // namespace

// Three outcomes: a null pointer for "no category", which is a success; a pointer into the
// document, valid until its categories change; or an error. Callers must test the pointer before
// using it.
Result<const Category*> resolve_category(const CommunityState& document, const Json& category_id) {
    if (category_id.is_null()) return nullptr;
    if (!category_id.is_string()) return fail("Invalid category");
    for (const Json& category : array_field(document, "categories"))
        if (same_json(field(category, "id"), category_id)) return &category;
    return fail("Category no longer exists");
}

// Rewrites positions as 0, 1, 2 and so on within the group, with the moved item put before
// `before`, or last when that is null. For A, B, C, moving C before A gives C 0, A 1, B 2. The
// array itself keeps its order, and items of other groups keep their positions, so equal positions
// in different groups are normal.
Result<void> place_before(Json::array_t& items, std::string_view moving_id, const Json& before, const Json* group) {
    std::vector<Json> order;
    for (const Json* item : ordered_by_position(items, PositionOrder::ascending)) {
        if (group != nullptr && !same_json(field(*item, "categoryId"), *group)) continue;
        // The moved item is taken out first and inserted again below, so it cannot appear twice.
        // It also means that naming an item as its own target is refused.
        if (is_text(field(*item, "id"), moving_id)) continue;
        order.push_back(field(*item, "id"));
    }
    std::size_t at = order.size();
    if (!before.is_null()) {
        const auto target = std::find_if(order.begin(), order.end(), [&](const Json& id) { return same_json(id, before); });
        // Also reached when the target exists but sits in another group. Nothing has been written
        // at this point.
        if (target == order.end()) return fail("Drop target changed. Try again.");
        at = static_cast<std::size_t>(target - order.begin());
    }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), Json(moving_id));
    for (Json& item : items) {
        const Json& id = field(item, "id");
        const auto entry = std::find_if(order.begin(), order.end(), [&](const Json& e) { return same_json(e, id); });
        if (entry != order.end() && item.is_object()) item["position"] = static_cast<std::uint64_t>(entry - order.begin());
    }
    return {};
}

Result<void> check_expected_revision(const CommunityState& document, std::optional<std::uint64_t> expected) {
    // A document without a stored revision counts as revision 0, so a client has to send 0 for it;
    // leaving the field out is refused in either case.
    const auto current = unsigned_integer(field(document, "channelLayoutRevision")).value_or(0);
    if (!expected || *expected != current) return fail("Channels changed. Try again with the latest layout.");
    return {};
}

RoomMoveRequest read_room_move(const Json& command) {
    // An absent or non-boolean value becomes an error instead of false, because false would unsync
    // the room. "categoryId" is passed on unchecked and judged by `resolve_category`.
    const Json& sync = field(command, "syncPermissions");
    return RoomMoveRequest{layout_id(command, "roomId"), field(command, "categoryId"),
                           sync.is_boolean() ? Result<bool>(sync.get<bool>())
                                             : fail("Choose whether to sync permissions"),
                           drop_target(command, "beforeRoomId"), expected_revision(command)};
}

CategoryCreateRequest read_category_create(const Json& command) {
    return CategoryCreateRequest{category_name(command), expected_revision(command)};
}

CategoryDeleteRequest read_category_delete(const Json& command) {
    return CategoryDeleteRequest{layout_id(command, "categoryId"), expected_revision(command)};
}

CategoryRenameRequest read_category_rename(const Json& command) {
    return CategoryRenameRequest{layout_id(command, "categoryId"), category_name(command), expected_revision(command)};
}

CategoryMoveRequest read_category_move(const Json& command) {
    return CategoryMoveRequest{layout_id(command, "categoryId"), drop_target(command, "beforeCategoryId"),
                               expected_revision(command)};
}

CategoryPermissionsRequest read_category_permissions(const Json& command) {
    const Json& overwrites = field(command, "overwrites");
    // Just the array shape is checked here. The entries are judged in
    // `replace_category_overwrites`, where the actor and the current list are known.
    return CategoryPermissionsRequest{layout_id(command, "categoryId"),
                                      overwrites.is_array() ? Result<Json>(overwrites)
                                                            : fail("Invalid category permissions"),
                                      expected_revision(command)};
}

Result<void> move_room(CommandCall& call, const RoomMoveRequest& request) {
    return move_room_in(call.document, call.actor_id, request);
}

Result<void> create_category(CommandCall& call, const CategoryCreateRequest& request) {
    return create_category_in(call.document, call.actor_id, request);
}

// Refusals come in this order: malformed id, missing category, missing permission, bad name. An
// actor without the permission is therefore told that, even if the name is invalid too.
Result<void> update_category(CommandCall& call, const CategoryRenameRequest& request) {
    if (!request.category_id) return fail(request.category_id.error());
    auto category = named_category(call.document, call.actor_id, *request.category_id, "manageRooms");
    if (!category) return fail(std::move(category.error()));
    return rename_category(call.state(), category->index, request.name);
}

Result<void> delete_category(CommandCall& call, const CategoryDeleteRequest& request) {
    if (!request.category_id) return fail(request.category_id.error());
    auto category = named_category(call.document, call.actor_id, *request.category_id, "manageRooms");
    if (!category) return fail(std::move(category.error()));
    return remove_category(call.document, call.actor_id, category->index, category->id);
}

Result<void> move_category(CommandCall& call, const CategoryMoveRequest& request) {
    if (!request.category_id) return fail(request.category_id.error());
    auto category = named_category(call.document, call.actor_id, *request.category_id, "manageRooms");
    if (!category) return fail(std::move(category.error()));
    return place_category(call.document, call.actor_id, category->id, request.before);
}

Result<void> set_category_permissions(CommandCall& call, const CategoryPermissionsRequest& request) {
    if (!request.category_id) return fail(request.category_id.error());
    // Asks for "manageRoles" where the other category commands ask for "manageRooms", since this
    // one changes what members may do and not the layout.
    auto category = named_category(call.document, call.actor_id, *request.category_id, "manageRoles");
    if (!category) return fail(std::move(category.error()));
    return replace_category_overwrites(call.document, call.actor_id, category->index, category->id,
                                       request.overwrites);
}

}  // namespace tw
