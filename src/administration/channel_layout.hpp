#pragma once
// The channel layout: categories and the order of rooms and categories.
// Every layout command names the layout revision its sender last saw and is
// refused once the layout has moved on, so two members rearranging at once
// never silently undo each other. Handlers of the command applier: they
// change the working copy and leave the revision, the audit entry and the
// broadcast to their callers.
//
// Public API
//   check_layout_revision the step before every layout command
//   move_room, create_category, update_category, delete_category,
//   move_category, set_category_permissions   the layout commands
//   resolve_category      a command's "categoryId" read against the document
//   place_before          a drop in front of a sibling, as fresh positions

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "community/command.hpp"
#include "community/domain.hpp"

namespace tw {

// A layout command whose "expectedRevision" is not the layout's
// "channelLayoutRevision" (0 when it has none) is refused before anything
// else is looked at.
Result<void> check_layout_revision(CommandCall& call);

// What the layout commands read. The room or category they act on (a
// lower-case UUID text, kept as given) is checked first, so the readers
// refuse it; the other fields are checked after the member's rights, so
// each carries its refusal. A drop target ("beforeRoomId",
// "beforeCategoryId") is null when absent.
struct RoomMoveRequest {
    std::string room_id;
    // "categoryId" as given: null (no category) or the text it names.
    Json destination_id;
    Result<bool> sync;
    Result<Json> before;
};
struct CategoryCreateRequest {
    Result<std::string> name;
};
struct CategoryDeleteRequest {
    std::string category_id;
};
struct CategoryRenameRequest {
    std::string category_id;
    Result<std::string> name;
};
struct CategoryMoveRequest {
    std::string category_id;
    Result<Json> before;
};
// "overwrites", an array stored as given once it is valid.
struct CategoryPermissionsRequest {
    std::string category_id;
    Result<Json> overwrites;
};
Result<RoomMoveRequest> read_room_move(const Json& command);
Result<CategoryCreateRequest> read_category_create(const Json& command);
Result<CategoryDeleteRequest> read_category_delete(const Json& command);
Result<CategoryRenameRequest> read_category_rename(const Json& command);
Result<CategoryMoveRequest> read_category_move(const Json& command);
Result<CategoryPermissionsRequest> read_category_permissions(const Json& command);

Result<void> move_room(CommandCall& call, const RoomMoveRequest& request);
Result<void> create_category(CommandCall& call, const CategoryCreateRequest& request);
Result<void> update_category(CommandCall& call, const CategoryRenameRequest& request);
Result<void> delete_category(CommandCall& call, const CategoryDeleteRequest& request);
Result<void> move_category(CommandCall& call, const CategoryMoveRequest& request);
Result<void> set_category_permissions(CommandCall& call, const CategoryPermissionsRequest& request);

// Null and a missing "categoryId" (pass null) give no category (a null
// pointer); another kind than text is "Invalid category"; text naming no
// category is "Category no longer exists". The pointer borrows the document.
Result<const Category*> resolve_category(const CommunityState& document, const Json& category_id);

// Moves the item `moving_id` in front of the sibling whose "id" equals
// `before` (null: to the end) and numbers the siblings 0, 1, 2, ... in the
// new order. Siblings are the items whose "categoryId" equals `*group`
// (a missing key counting as null), or all items when `group` is null; the
// moving item is placed whether it is among them or not. A `before` that is
// no other sibling is "Drop target changed. Try again." and changes nothing.
Result<void> place_before(Json::array_t& items, std::string_view moving_id, const Json& before, const Json* group);

}  // namespace tw
