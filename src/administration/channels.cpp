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

Room* room_by_id(CommunityState& document, std::string_view room_id) {
    auto rooms = document.find("rooms");
    if (rooms == document.end() || !rooms->is_array()) return nullptr;
    for (Json& room : *rooms)
        if (is_text(field(room, "id"), room_id)) return &room;
    return nullptr;
}

// The checks "updateRoom" and "deleteRoom" share: the room, the right to
// manage it and the name its sender last saw.
Result<std::string> edited_room(CommunityState& document, std::string_view actor, const Json& command) {
    auto room_id = uuid_field(command, "roomId");
    if (!room_id) return room_id;
    if (!has_permission(document, actor, "manageRooms", *room_id)) return fail("Room management permission required");
    const Room* room = room_by_id(document, *room_id);
    if (room == nullptr) return fail("Channel no longer exists");
    if (!same_json(field(*room, "name"), field(command, "expectedName"))) return fail(std::string(kDetailsChanged));
    return room_id;
}

// A boolean setting that "updateRoom" changes only when it names it, and
// only from the value its sender last saw.
struct FlagSetting {
    std::string_view key;
    std::string_view expected_key;
    bool default_value;
    std::string_view invalid;
    std::string_view changed;
};

Result<std::optional<bool>> read_flag(const Json& room, const Json& command, const FlagSetting& setting) {
    if (!command.contains(setting.key)) return std::nullopt;
    const Json& value = command[setting.key];
    if (!value.is_boolean()) return fail(std::string(setting.invalid));
    const Json& stored = field(room, setting.key);
    const bool current = stored.is_boolean() ? stored.get<bool>() : setting.default_value;
    const Json& expected = field(command, setting.expected_key);
    if (!expected.is_boolean() || expected.get<bool>() != current) return fail(std::string(setting.changed));
    return value.get<bool>();
}

Result<std::optional<Json>> read_call_quality(const Json& room, const Json& command) {
    if (!command.contains("callQuality")) return std::nullopt;
    if (!is_text(field(room, "type"), "call")) return fail("Quality settings apply only to call channels");
    auto next = normalize_call_quality(command["callQuality"]);
    if (!next) return fail(std::move(next.error()));
    auto expected = normalize_call_quality(field(command, "expectedCallQuality"));
    if (!expected) return fail(std::move(expected.error()));
    auto current = normalize_call_quality(room.contains("callQuality") ? room["callQuality"] : default_call_quality());
    if (!current || !same_json(*current, *expected))
        return fail("Call quality changed. Reload the latest details before saving.");
    return std::optional<Json>(std::move(*next));
}

}  // namespace

Result<void> create_room(CommandCall& call) {
    CommunityState& document = call.state();
    const std::string_view actor_id = call.actor_id;
    const Json& command = call.command;
    if (!has_permission(document, actor_id, "manageRooms")) return fail("Room management permission required");
    const auto rooms = array_field(document, "rooms");
    if (rooms.size() >= kMaxRooms) return fail("Room limit reached");
    const Json& type = field(command, "roomType");
    if (!is_text(type, "chat") && !is_text(type, "call")) return fail("Invalid room type");
    auto category = resolve_category(document, field(command, "categoryId"));
    if (!category) return fail(std::move(category.error()));
    Json category_id;
    Json overwrites = Json::array();
    if (*category != nullptr) {
        if (!has_permission(document, actor_id, "manageRooms", id_of(**category)))
            return fail("Manage channels permission required in this category");
        category_id = id_value(**category);
        overwrites = overwrites_value(**category);
    }
    const std::uint64_t position = rooms.empty() ? 1 : *max_position(rooms) + 1;
    auto list = rooms_mut(document);
    if (!list) return fail(std::move(list.error()));
    auto name = text_field(command, "name", 1, 40);
    if (!name) return fail(std::move(name.error()));
    std::string topic;
    if (command.contains("topic")) {
        auto given = text_field(command, "topic", 0, 160);
        if (!given) return fail(std::move(given.error()));
        topic = std::move(*given);
    }
    const bool synced = !category_id.is_null();
    (*list)->push_back(Json{{"id", new_uuid_v4()},
                            {"name", std::move(*name)},
                            {"type", type},
                            {"creatorId", actor_id},
                            {"topic", std::move(topic)},
                            {"position", position},
                            {"categoryId", std::move(category_id)},
                            {"permissionsSynced", synced},
                            {"overwrites", std::move(overwrites)}});
    return {};
}

Result<void> update_room(CommandCall& call) {
    CommunityState& document = call.state();
    const std::string_view actor_id = call.actor_id;
    const Json& command = call.command;
    auto room_id = edited_room(document, actor_id, command);
    if (!room_id) return fail(std::move(room_id.error()));
    const Room& room = *room_by_id(document, *room_id);
    if (!same_json(field(room, "topic"), field(command, "expectedTopic"))) return fail(std::string(kDetailsChanged));
    auto name = text_field(command, "name", 1, 40);
    if (!name) return fail(std::move(name.error()));
    auto topic = text_field(command, "topic", 0, 160);
    if (!topic) return fail(std::move(topic.error()));
    if (command.contains("shareHistory") && !is_text(field(room, "type"), "chat") &&
        !is_text(field(room, "type"), "call"))
        return fail("History sharing requires a channel");
    auto share_history = read_flag(room, command,
                                   {"shareHistory", "expectedShareHistory", true, "Invalid history setting",
                                    "Channel history setting changed. Reload before saving."});
    if (!share_history) return fail(std::move(share_history.error()));
    auto nsfw = read_flag(room, command,
                          {"nsfw", "expectedNsfw", false, "Invalid NSFW setting",
                           "Channel NSFW setting changed. Reload before saving."});
    if (!nsfw) return fail(std::move(nsfw.error()));
    auto quality = read_call_quality(room, command);
    if (!quality) return fail(std::move(quality.error()));
    auto user_limit = read_channel_limit(room, command, "userLimit", "expectedUserLimit", kLargestVoiceRoomPlaces);
    if (!user_limit) return fail(std::move(user_limit.error()));
    auto slow_mode =
        read_channel_limit(room, command, "slowModeSeconds", "expectedSlowModeSeconds", kMaxSlowModeSeconds);
    if (!slow_mode) return fail(std::move(slow_mode.error()));

    if (auto list = rooms_mut(document); !list) return fail(std::move(list.error()));
    Room& target = *room_by_id(document, *room_id);
    if (*user_limit) target["userLimit"] = **user_limit;
    if (*slow_mode) target["slowModeSeconds"] = **slow_mode;
    target["name"] = std::move(*name);
    target["topic"] = std::move(*topic);
    if (*nsfw) target["nsfw"] = **nsfw;
    if (*share_history) target["shareHistory"] = **share_history;
    if (*quality) target["callQuality"] = std::move(**quality);
    return {};
}

Result<void> delete_room(CommandCall& call) {
    auto room_id = edited_room(call.state(), call.actor_id, call.command);
    if (!room_id) return fail(std::move(room_id.error()));
    remove_rooms_and_dependents(call.document, RoomIdSet{std::move(*room_id)});
    return {};
}

Result<std::optional<std::uint64_t>> read_channel_limit(const Json& room, const Json& command, std::string_view key,
                                                        std::string_view expected_key, std::uint64_t maximum) {
    if (!command.is_object() || !command.contains(key)) return std::nullopt;
    if (room.contains("temporaryParentId")) return fail("Change limits on the parent channel");
    if (key == "userLimit" && !is_text(field(room, "type"), "call")) return fail("User limits require a voice channel");
    const auto value = unsigned_integer(command[key]);
    if (!value || *value > maximum) return fail("Invalid " + std::string(key));
    const auto expected = unsigned_integer(field(command, expected_key));
    if (!expected || *expected != unsigned_integer(field(room, key)).value_or(0))
        return fail("Channel limits changed. Reload before saving.");
    return value;
}

}  // namespace tw
