/*
 * Opens, permits and removes short-lived call rooms that hang off a permanent one. A room is
 * temporary when it carries "temporaryParentId", and the checks here turn on that key. The two
 * command handlers work on the call's working document, while the reaping pass reads the store's
 * head state and stages one removal. Between passes it remembers in `temporary_room_empty_since`
 * when each room was first seen empty, so it has to run repeatedly for a room to fall due.
 */
#include "administration/temporary_rooms.hpp"

#include <string>

#include "administration/command_applier.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "community/call_quality.hpp"
#include "community/roles.hpp"
#include "community/room_removal.hpp"
#include "store/metadata_edit.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxTemporaryRoomNameChars = 40;

// The presence of the key decides, whatever its value, so a room with a broken parent id still
// counts as temporary and can be reaped.
bool is_temporary(const Json& room) { return room.is_object() && room.contains("temporaryParentId"); }

// The result points into the document's own rooms, so it must be used before that list is changed.
// A temporary room is refused as a parent, which keeps temporary rooms from nesting.
Result<const Room*> find_permanent_call_room(StateRef document, std::string_view room_id) {
    for (const Json& room : document.rooms()) {
        if (is_text(field(room, "id"), room_id) && is_text(field(room, "type"), "call") && !is_temporary(room))
            return &room;
    }
    return fail("Choose a permanent voice channel");
}

// Missing, fractional or beyond the signed range reads as 0; a negative
// time is taken as it is.
std::int64_t created_at(const Json& room) { return signed_integer(field(room, "temporaryCreatedAt")).value_or(0); }

// The parent has to exist and be permanent itself. Its type and its "allowTemporaryRooms" are not
// looked at, so switching the policy off leaves rooms already open in place.
bool has_valid_parent(JsonItems rooms, const Json& room) {
    const Json& parent_id = field(room, "temporaryParentId");
    for (const Json& candidate : rooms)
        if (same_json(field(candidate, "id"), parent_id) && !is_temporary(candidate)) return true;
    return false;
}

}  // namespace

Result<TemporaryRoomRequest> read_temporary_room(const Json& command) {
    TemporaryRoomRequest request{std::string(str_field(command, "roomId")),
                                 std::string(str_field(command, "newRoomId")),
                                 std::string(trim_unicode(str_field(command, "name")))};
    // The id is parsed before it is made canonical, and a bad one is kept as a refusal for the
    // handler to give in its turn.
    if (auto parsed = parse_uuid_text(*request.new_room_id); !parsed)
        request.new_room_id = fail(std::move(parsed.error()));
    else
        request.new_room_id = canonical_uuid(*request.new_room_id);
    // The length is counted in Unicode scalars, not bytes: 40 two-byte letters pass although they
    // take 80 bytes. A name of blanks is empty after trimming and is refused.
    if (request.name->empty() || count_scalars(*request.name) > kMaxTemporaryRoomNameChars)
        request.name = fail("Use a room name of 1–40 characters");
    return request;
}

Result<TemporaryRoomPolicyRequest> read_temporary_room_policy(const Json& command) {
    const Json& enabled = field(command, "enabled");
    const Json& expected = field(command, "expectedEnabled");
    // A missing or non-boolean "expectedEnabled" becomes no value, which equals neither true nor
    // false, so the handler later refuses it as a changed setting.
    return TemporaryRoomPolicyRequest{
        std::string(str_field(command, "roomId")),
        enabled.is_boolean() ? Result<bool>(enabled.get<bool>()) : fail("Invalid room policy"),
        expected.is_boolean() ? std::optional<bool>(expected.get<bool>()) : std::nullopt};
}

// The parent and the member's rights are checked first, then the limits, then the id and name, so
// the first failing check in that order decides the message.
Result<void> create_temporary_room(CommandCall& call, const TemporaryRoomRequest& request) {
    CommunityState& document = call.state();
    const std::string_view actor_id = call.actor_id;
    const SystemTime now = call.now;
    const std::string_view parent_id = request.parent_id;
    auto parent = find_permanent_call_room(call.whole_state(), parent_id);
    if (!parent) return fail(std::move(parent.error()));
    if (!is_true(field(**parent, "allowTemporaryRooms")) ||
        !has_permission(call.whole_state(), actor_id, "connect", parent_id))
        return fail("Temporary rooms are not available in this channel");
    const auto rooms = call.whole_state().rooms();
    if (rooms.size() >= kMaxRooms) return fail("Channel limit reached");
    // One walk both counts the temporary rooms and looks for one by this member, so owning one is
    // reported ahead of the server-wide limit.
    std::size_t temporary = 0;
    for (const Json& room : rooms) {
        if (!is_temporary(room)) continue;
        if (is_text(field(room, "creatorId"), actor_id)) return fail("You already have a temporary room");
        ++temporary;
    }
    if (temporary >= kMaxTemporaryRooms) return fail("Temporary room limit reached");
    if (!request.new_room_id) return fail(request.new_room_id.error());
    const std::string& id = *request.new_room_id;
    // Rooms and categories share one space of ids, so the new id must be free in both lists.
    for (const JsonItems list : {rooms, JsonItems(array_field(document, "categories"))}) {
        for (const Json& item : list)
            if (is_text(field(item, "id"), id)) return fail("Channel already exists");
    }
    if (!request.name) return fail(request.name.error());
    const std::string& name = *request.name;
    // The room goes last: if the highest position is 7, it gets 8. `max_position` is dereferenced
    // only when there are rooms.
    const std::uint64_t position = rooms.empty() ? 1 : *max_position(rooms) + 1;

    // A parent without these settings gives "nsfw" false and "shareHistory" true, as the two
    // expressions below spell out. The parent's overwrites are not copied.
    const Json& nsfw = field(**parent, "nsfw");
    const Json& share_history = field(**parent, "shareHistory");
    Json room{{"id", id},
              {"name", name},
              {"type", "call"},
              {"creatorId", actor_id},
              {"topic", kTemporaryRoomTopic},
              {"position", position},
              {"temporaryParentId", parent_id},
              {"temporaryCreatedAt", unix_millis(now)},
              {"overwrites", Json::array()},
              {"nsfw", nsfw.is_boolean() && nsfw.get<bool>()},
              {"shareHistory", !share_history.is_boolean() || share_history.get<bool>()},
              {"callQuality", (*parent)->contains("callQuality") ? (**parent)["callQuality"] : default_call_quality()}};
    // The room is complete before the list is opened for writing, because `parent` points into the
    // rooms about to change.
    auto list = rooms_mut(call.document);
    if (!list) return fail(std::move(list.error()));
    list->push_back(std::move(room));
    return {};
}

Result<void> set_temporary_room_policy(CommandCall& call, const TemporaryRoomPolicyRequest& request) {
    const std::string_view actor_id = call.actor_id;
    const std::string_view room_id = request.room_id;
    auto parent = find_permanent_call_room(call.whole_state(), room_id);
    if (!parent) return fail(std::move(parent.error()));
    if (!has_permission(call.whole_state(), actor_id, "manageRooms", room_id))
        return fail("Manage channels permission required");
    if (!request.enabled) return fail(request.enabled.error());
    // The client says which value it saw, so two managers cannot silently overwrite each other: if
    // it expects false but the setting is already true, the change is refused.
    if (request.expected != is_true(field(**parent, "allowTemporaryRooms")))
        return fail("Channel settings changed. Reload before saving.");
    auto list = rooms_mut(call.document);
    if (!list) return fail(std::move(list.error()));
    // The room is looked up again because the pointer found above is read-only.
    if (Room* room = list->find(room_id)) (*room)["allowTemporaryRooms"] = *request.enabled;
    return {};
}

// Rooms are sorted into due, occupied and waiting; only the due ones reach the staged removal,
// while the waiting ones keep their start time for the next pass.
bool reap_temporary_rooms(ServerState& state, std::int64_t now_ms, ChangeAnswer removed) {
    TextSet occupied;
    for (const auto& [id, session] : state.voice.voice_sessions) occupied.insert(session.room_id);
    // Rooms a staged removal takes are not due again.
    const auto rooms = state.store.head_whole_state().rooms();
    TextSet temporary_ids;
    for (const Json& room : rooms)
        if (is_temporary(room)) temporary_ids.insert(std::string(id_of(room)));
    auto& empty_since = state.administration.temporary_room_empty_since;
    // Start times of rooms that no longer exist are dropped, so the table cannot outgrow the
    // temporary rooms.
    std::erase_if(empty_since, [&](const auto& entry) { return !temporary_ids.contains(entry.first); });

    RoomIdSet due;
    for (const Json& room : rooms) {
        if (!is_temporary(room)) continue;
        const std::string id(id_of(room));
        // A room without a valid parent is due at once, even if it is occupied or newly made.
        if (!has_valid_parent(rooms, room)) {
            due.insert(id);
            continue;
        }
        if (occupied.contains(id)) {
            // Someone is inside, so the next empty spell starts from zero.
            empty_since.erase(id);
            continue;
        }
        // `try_emplace` keeps the time of the first pass that saw the room empty. Both waits must
        // be over: a room made at 20,000 and first seen empty at 100,000 is due at 115,000, since
        // its minimum life ended at 110,000. The saturating sums keep an extreme stored time from
        // wrapping round and making the room due early.
        const std::int64_t since = empty_since.try_emplace(id, now_ms).first->second;
        if (now_ms >= saturating_add(since, kTemporaryRoomEmptyMs) &&
            now_ms >= saturating_add(created_at(room), kTemporaryRoomMinimumLifeMs))
            due.insert(id);
    }
    if (due.empty()) return false;

    // The events staged into them before are written first, in the same
    // order, and go with them.
    auto prepared = prepare_room_removal(state.store, [&due](CommunityDocument& working) {
        return delete_rooms(working, due);
    });
    // If the removal cannot be prepared or would change nothing, nothing is staged and `removed`
    // is not handed on. The start times stay, so the rooms are due again next pass.
    if (!prepared || !*prepared) return false;
    stage_change(state, std::move(prepared), std::move(removed));
    return true;
}

}  // namespace tw
