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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "community/command.hpp"
#include "community/domain.hpp"

namespace tw {

// What the layout commands read. Their readers refuse nothing by
// themselves: the layout revision's step reads "expectedRevision" from the
// request first, then the command takes the room or category it acts on
// (a lower-case UUID text, kept as given), then, after the member's
// rights, the other fields. A drop target ("beforeRoomId",
// "beforeCategoryId") is null when absent.
struct RoomMoveRequest {
    Result<std::string> room_id;
    // "categoryId" as given: null (no category) or the text it names.
    Json destination_id;
    Result<bool> sync;
    Result<Json> before;
    // "expectedRevision", when it is a non-negative integer.
    std::optional<std::uint64_t> expected_revision;
};
struct CategoryCreateRequest {
    Result<std::string> name;
    std::optional<std::uint64_t> expected_revision;
};
struct CategoryDeleteRequest {
    Result<std::string> category_id;
    std::optional<std::uint64_t> expected_revision;
};
struct CategoryRenameRequest {
    Result<std::string> category_id;
    Result<std::string> name;
    std::optional<std::uint64_t> expected_revision;
};
struct CategoryMoveRequest {
    Result<std::string> category_id;
    Result<Json> before;
    std::optional<std::uint64_t> expected_revision;
};
// "overwrites", an array stored as given once it is valid.
struct CategoryPermissionsRequest {
    Result<std::string> category_id;
    Result<Json> overwrites;
    std::optional<std::uint64_t> expected_revision;
};
RoomMoveRequest read_room_move(const Json& command);
CategoryCreateRequest read_category_create(const Json& command);
CategoryDeleteRequest read_category_delete(const Json& command);
CategoryRenameRequest read_category_rename(const Json& command);
CategoryMoveRequest read_category_move(const Json& command);
CategoryPermissionsRequest read_category_permissions(const Json& command);

// A layout command whose expected revision is not the layout's
// "channelLayoutRevision" (0 when it has none) is refused before anything
// else is looked at.
Result<void> check_expected_revision(const CommunityState& document, std::optional<std::uint64_t> expected);
// The step before every layout command: its request's expected revision.
template <class Request>
Result<void> check_layout_revision(CommandCall& call, const Request& request) {
    return check_expected_revision(call.state(), request.expected_revision);
}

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
