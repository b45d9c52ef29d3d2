/*
 * Turns the three room commands into requests and applies them to the working copy. The readers
 * mostly keep a bad field as a failure inside the request, and the handlers raise it when that
 * field's turn comes, so the order of refusals is set by the handlers. For an edit, each optional
 * setting goes through a helper that compares it with the stored room and yields a new value,
 * nothing, or a refusal. These helpers all run before the first write, so a refused edit leaves
 * the room as it was.
 */
#include "administration/channels.hpp"

#include <string>

#include "administration/channel_layout.hpp"
#include "administration/command_applier.hpp"
#include "base/uuid.hpp"
#include "community/call_quality.hpp"
#include "community/roles.hpp"
#include "community/room_removal.hpp"

namespace tw {

namespace {

constexpr std::string_view kDetailsChanged = "Channel details changed. Reload before saving.";

// The checks "updateRoom" and "deleteRoom" share: the right to manage the
// room, the room and the name its sender last saw.
Result<void> check_edited_room(CommunityDocument& working, std::string_view actor, const std::string& room_id,
                               const Json& expected_name) {
    // The right comes before the lookup, so a sender who lacks it gets the same answer whether or
    // not the room exists.
    if (!has_permission(working.whole_state(), actor, "manageRooms", room_id))
        return fail("Room management permission required");
    const Room* room = find_room(working, room_id);
    if (room == nullptr) return fail("Channel no longer exists");
    if (!same_json(field(*room, "name"), expected_name)) return fail(std::string(kDetailsChanged));
    return {};
}

// A boolean setting that "updateRoom" changes only when it names it, and
// only from the value its sender last saw.
struct FlagSetting {
    // The same key names the new value in the command and the stored value in the room.
    std::string_view key;
    std::string_view expected_key;
    // Stands in for a stored value that is missing or not a boolean, for the comparison only; it
    // is not written to the room.
    bool default_value;
    std::string_view invalid;
    std::string_view changed;
};
// A room that stores no "shareHistory" counts as sharing, so turning it off there needs an
// "expectedShareHistory" of true.
constexpr FlagSetting kShareHistory{"shareHistory", "expectedShareHistory", true, "Invalid history setting",
                                    "Channel history setting changed. Reload before saving."};
constexpr FlagSetting kNsfw{"nsfw", "expectedNsfw", false, "Invalid NSFW setting",
                            "Channel NSFW setting changed. Reload before saving."};

// Keeps three cases apart: no FlagChange when the key is absent, a failed `value` when it is there
// but not a boolean (null included), and a usable value otherwise.
std::optional<FlagChange> read_flag(const Json& command, const FlagSetting& setting) {
    if (!command.contains(setting.key)) return std::nullopt;
    const Json& value = command[setting.key];
    const Json& expected = field(command, setting.expected_key);
    return FlagChange{value.is_boolean() ? Result<bool>(value.get<bool>()) : fail(std::string(setting.invalid)),
                      expected.is_boolean() ? std::optional<bool>(expected.get<bool>()) : std::nullopt};
}

// An empty optional is a success that means "leave the setting alone", distinct from a refusal.
// For example, a room without "nsfw" counts as false, so a command with "nsfw" true and
// "expectedNsfw" false yields true.
Result<std::optional<bool>> checked_flag(const Json& room, const std::optional<FlagChange>& change,
                                         const FlagSetting& setting) {
    if (!change) return std::nullopt;
    if (!change->value) return fail(change->value.error());
    const Json& stored = field(room, setting.key);
    const bool current = stored.is_boolean() ? stored.get<bool>() : setting.default_value;
    // An empty `expected` equals neither true nor false, so a command that names the setting
    // without a boolean expected value is refused here as well.
    if (change->expected != current) return fail(std::string(setting.changed));
    return *change->value;
}

Result<std::optional<Json>> checked_call_quality(const Json& room, const std::optional<QualityChange>& change) {
    if (!change) return std::nullopt;
    if (!is_text(field(room, "type"), "call")) return fail("Quality settings apply only to call channels");
    if (!change->next) return fail(change->next.error());
    if (!change->expected) return fail(change->expected.error());
    // The stored quality is normalised because the reader normalised the expected one, so two
    // spellings of the same settings do not count as a change. A room without its own quality is
    // compared by the default, and a stored quality that cannot be normalised is refused like a
    // changed one.
    auto current = normalize_call_quality(room.contains("callQuality") ? room["callQuality"] : default_call_quality());
    if (!current || !same_json(*current, *change->expected))
        return fail("Call quality changed. Reload the latest details before saving.");
    return std::optional<Json>(*change->next);
}

// An oversized number fails in `value` but survives in `sent`: with a maximum of 21600, a
// "slowModeSeconds" of 30000 gives a refusal and a `sent` of 30000. Something that is not a
// non-negative integer leaves `sent` empty too.
std::optional<LimitChange> read_limit(const Json& command, std::string_view key, std::string_view expected_key,
                                      std::uint64_t maximum) {
    if (!command.is_object() || !command.contains(key)) return std::nullopt;
    const auto value = unsigned_integer(command[key]);
    return LimitChange{value && *value <= maximum ? Result<std::uint64_t>(*value) : fail("Invalid " + std::string(key)),
                       unsigned_integer(field(command, expected_key)), value};
}

// The new value of the limit `key` on `room`; none when the command does
// not name it. A temporary room's limits are its parent's and cannot be set
// on it.
Result<std::optional<std::uint64_t>> checked_limit(const Json& room, const std::optional<LimitChange>& change,
                                                   std::string_view key) {
    if (!change) return std::nullopt;
    if (room.contains("temporaryParentId")) return fail("Change limits on the parent channel");
    // Only the user limit is tied to call rooms; slow mode passes here for a room of either type.
    if (key == "userLimit" && !is_text(field(room, "type"), "call")) return fail("User limits require a voice channel");
    if (!change->value) return fail(change->value.error());
    const auto expected = change->expected;
    // A limit the room does not store counts as 0. With no stored "userLimit", an expected 0
    // passes and an expected 5 is refused; a missing expected value is refused whatever is stored.
    if (!expected || *expected != unsigned_integer(field(room, key)).value_or(0))
        return fail("Channel limits changed. Reload before saving.");
    return std::optional<std::uint64_t>(*change->value);
}

}  // namespace

Result<RoomCreateRequest> read_room_create(const Json& command) {
    // The topic starts as a successful empty text, so leaving it out is valid; one that is present
    // replaces this with its own result.
    RoomCreateRequest request{std::string(str_field(command, "roomType")), field(command, "categoryId"),
                              text_field(command, "name", 1, 40), std::string()};
    if (*request.type != "chat" && *request.type != "call") request.type = fail("Invalid room type");
    if (command.contains("topic")) request.topic = text_field(command, "topic", 0, 160);
    return request;
}

RoomUpdateRequest read_room_update(const Json& command) {
    std::optional<QualityChange> quality;
    // Both sides are normalised only when the command names "callQuality"; an
    // "expectedCallQuality" on its own has no effect.
    if (command.contains("callQuality"))
        quality = QualityChange{normalize_call_quality(command["callQuality"]),
                                normalize_call_quality(field(command, "expectedCallQuality"))};
    // Name and topic are read whether or not the command holds them, unlike the settings after
    // them, because every successful edit writes both.
    return RoomUpdateRequest{uuid_field(command, "roomId"),
                             field(command, "expectedName"),
                             field(command, "expectedTopic"),
                             text_field(command, "name", 1, 40),
                             text_field(command, "topic", 0, 160),
                             read_flag(command, kShareHistory),
                             read_flag(command, kNsfw),
                             std::move(quality),
                             read_limit(command, "userLimit", "expectedUserLimit", kLargestVoiceRoomPlaces),
                             read_limit(command, "slowModeSeconds", "expectedSlowModeSeconds", kMaxSlowModeSeconds)};
}

// Fails at once on a bad room id, since RoomDeleteRequest holds a plain string that cannot carry a
// refusal the way RoomUpdateRequest does.
Result<RoomDeleteRequest> read_room_delete(const Json& command) {
    auto room_id = uuid_field(command, "roomId");
    if (!room_id) return fail(std::move(room_id.error()));
    return RoomDeleteRequest{std::move(*room_id), field(command, "expectedName")};
}

Result<void> create_room(CommandCall& call, const RoomCreateRequest& request) {
    CommunityState& document = call.state();
    const std::string_view actor_id = call.actor_id;
    // Asked without a category here and once more for the chosen category below; a room placed in
    // a category needs both.
    if (!has_permission(call.whole_state(), actor_id, "manageRooms"))
        return fail("Room management permission required");
    const auto rooms = call.whole_state().rooms();
    if (rooms.size() >= kMaxRooms) return fail("Room limit reached");
    if (!request.type) return fail(request.type.error());
    const std::string& type = *request.type;
    auto category = resolve_category(document, request.category_id);
    if (!category) return fail(std::move(category.error()));
    // Stays null, which is stored as "no category", unless the command names one.
    Json category_id;
    Json overwrites = Json::array();
    if (*category != nullptr) {
        if (!has_permission(call.whole_state(), actor_id, "manageRooms", id_of(**category)))
            return fail("Manage channels permission required in this category");
        category_id = id_value(**category);
        // The room starts with the category's own overwrites, which is what lets it be marked as
        // synced below.
        overwrites = overwrites_value(**category);
    }
    // Counts over all rooms and not just the category's, so the new room sorts last: with a
    // highest position of 7 it gets 8, and the first room gets 1.
    const std::uint64_t position = rooms.empty() ? 1 : *max_position(rooms) + 1;
    auto list = rooms_mut(call.document);
    if (!list) return fail(std::move(list.error()));
    if (!request.name) return fail(request.name.error());
    if (!request.topic) return fail(request.topic.error());
    // Must be read before `category_id` is moved into the new room, since the moved-from value no
    // longer tells whether there was a category.
    const bool synced = !category_id.is_null();
    list->push_back(Json{{"id", new_uuid_v4()},
                            {"name", *request.name},
                            {"type", type},
                            {"creatorId", actor_id},
                            {"topic", *request.topic},
                            {"position", position},
                            {"categoryId", std::move(category_id)},
                            {"permissionsSynced", synced},
                            {"overwrites", std::move(overwrites)}});
    return {};
}

Result<void> update_room(CommandCall& call, const RoomUpdateRequest& request) {
    if (!request.room_id) return fail(request.room_id.error());
    const std::string& room_id = *request.room_id;
    if (auto checked = check_edited_room(call.document, call.actor_id, room_id, request.expected_name); !checked)
        return checked;
    // Needs no null check: check_edited_room has just found this room and nothing has changed the
    // list since.
    const Room& room = *find_room(call.document, room_id);
    if (!same_json(field(room, "topic"), request.expected_topic)) return fail(std::string(kDetailsChanged));
    if (!request.name) return fail(request.name.error());
    if (!request.topic) return fail(request.topic.error());
    // Applies only when the command names "shareHistory"; a room of another type can still have
    // its other details edited.
    if (request.share_history && !is_text(field(room, "type"), "chat") && !is_text(field(room, "type"), "call"))
        return fail("History sharing requires a channel");
    auto share_history = checked_flag(room, request.share_history, kShareHistory);
    if (!share_history) return fail(std::move(share_history.error()));
    auto nsfw = checked_flag(room, request.nsfw, kNsfw);
    if (!nsfw) return fail(std::move(nsfw.error()));
    auto quality = checked_call_quality(room, request.quality);
    if (!quality) return fail(std::move(quality.error()));
    auto user_limit = checked_limit(room, request.user_limit, "userLimit");
    if (!user_limit) return fail(std::move(user_limit.error()));
    auto slow_mode = checked_limit(room, request.slow_mode, "slowModeSeconds");
    if (!slow_mode) return fail(std::move(slow_mode.error()));

    // The last step that can refuse. Add new checks above it, so that an edit is applied as a
    // whole or not at all.
    auto list = rooms_mut(call.document);
    if (!list) return fail(std::move(list.error()));
    // Looked up again in the writable list, as `room` above is a read-only view; the id is known
    // to be present.
    Room& target = *list->find(room_id);
    // These tests ask whether a change was requested, not whether its value is non-zero: a limit
    // of 0 or a flag of false is still written.
    if (*user_limit) target["userLimit"] = **user_limit;
    if (*slow_mode) target["slowModeSeconds"] = **slow_mode;
    target["name"] = *request.name;
    target["topic"] = *request.topic;
    if (*nsfw) target["nsfw"] = **nsfw;
    if (*share_history) target["shareHistory"] = **share_history;
    if (*quality) target["callQuality"] = std::move(**quality);
    return {};
}

Result<void> delete_room(CommandCall& call, const RoomDeleteRequest& request) {
    if (auto checked = check_edited_room(call.document, call.actor_id, request.room_id, request.expected_name);
        !checked)
        return checked;
    // Runs last because the right and the expected name can be checked only while the room still
    // exists.
    remove_rooms_and_dependents(call.document, RoomIdSet{request.room_id});
    return {};
}

}  // namespace tw
