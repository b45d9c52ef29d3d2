/*
 * Projects the community document onto what one viewer may receive. viewer_channels resolves the
 * viewer once and answers rooms first, then categories, which lean on the room answers, then
 * scheduled events and bans. Its flags stand at the same indices as the document's own lists, so
 * community_snapshot can filter those lists by position and pass the survivors through
 * snapshot_room, snapshot_member and the event view. Everything is patched on copies, and the
 * document is only read. snapshot_messages.cpp calls the same parts one by one for many viewers,
 * so a change in a part shows in both paths.
 */
#include "realtime/snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "activities/community_events.hpp"
#include "community/call_quality.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "messaging/activity.hpp"

namespace tw {

namespace {

// A copy of the document's value under `key`, whatever it holds; `fallback`
// when the key is missing.
Json copy_or(const CommunityState& state, std::string_view key, Json fallback) {
    // A state that is not an object compares end() with end() below and so yields the fallback.
    const auto it = state.is_object() ? state.find(key) : state.end();
    return it != state.end() ? *it : std::move(fallback);
}

// The lazy walk over "categories": a category is visible in its own right,
// or through a visible room listed under it.
struct VisibleCategoryWalk {
    JsonItems remaining;
    ChannelVisibility& visibility;
    // Pointers to the "categoryId" values of the rooms already found visible; they point into the
    // document, which must outlive the walk.
    std::span<const Json* const> visible_room_categories;
};

// Returns a pointer to the element inside the walked array, not a copy, because viewer_channels
// turns it back into an index. Null means the walk is over.
const Json* next_visible_category(VisibleCategoryWalk& walk) {
    while (!walk.remaining.empty()) {
        const Json& category = walk.remaining.front();
        // Step past the element before testing it, so that a return from either test leaves the
        // walk ready for the next category.
        walk.remaining = walk.remaining.subspan(1);
        // The category's own answer comes first; the search through the visible rooms' categories
        // runs only when that answer is no.
        if (walk.visibility.may_view(category)) return &category;
        const Json& id = field(category, "id");
        if (std::any_of(walk.visible_room_categories.begin(), walk.visible_room_categories.end(),
                        [&](const Json* category_id) { return same_json(*category_id, id); }))
            return &category;
    }
    return nullptr;
}

// The lazy walk over the roles for a legacy client.
struct LegacyRoleWalk {
    JsonItems remaining;
    std::size_t count = kLegacyRoleLimit;
};

// The next role as a legacy client knows it, {"id", "name", "permissions"}
// with only the two permissions it understands; nothing after the limit or
// at the end. @everyone is implicit there and never listed.
std::optional<Json> next_legacy_role(LegacyRoleWalk& walk) {
    if (walk.count == 0) return std::nullopt;
    // One call uses up one place, however many @everyone entries the loop skips. With @everyone
    // and 60 other roles, the first 50 of the others are returned and the 51st call stops at the
    // zero count.
    --walk.count;
    while (!walk.remaining.empty()) {
        const Json& role = walk.remaining.front();
        walk.remaining = walk.remaining.subspan(1);
        if (is_text(field(role, "id"), kEveryoneRoleId)) continue;
        Json permissions = Json::array();
        // Keeps the stored order of the names and drops the rest; a role with neither permission
        // is still listed, with an empty array.
        for (const Json& name : array_field(role, "permissions"))
            if (is_text(name, "manageRooms") || is_text(name, "manageRoles")) permissions.push_back(name);
        Json entry = Json::object();
        entry["id"] = field(role, "id");
        entry["name"] = field(role, "name");
        entry["permissions"] = std::move(permissions);
        return entry;
    }
    return std::nullopt;
}

}  // namespace

// A room as the viewer gets it: a temporary room shows its parent's limits
// and quality, every room the overwrites that govern it (none for a legacy
// client) and its activity generation.
Json snapshot_room(const CommunityDocument& document, const EventIndex& index, const Json& room,
                   bool permissions_v2) {
    Json copy = room;
    // A record that is not an object has no keys to patch and goes out as it is stored.
    if (!copy.is_object()) return copy;
    auto& out = copy.get_ref<Json::object_t&>();

    // Lookups read the stored `room` and its parent, while writes go to the copy, so no step below
    // sees a value an earlier one patched. If no room has the parent's id, the temporary room
    // keeps its own settings.
    if (auto temporary = room.find("temporaryParentId"); temporary != room.end()) {
        const auto rooms = document.whole_state().rooms();
        const auto parent = std::find_if(rooms.begin(), rooms.end(),
                                         [&](const Json& r) { return same_json(field(r, "id"), *temporary); });
        if (parent != rooms.end()) {
            // A value that is missing or not a boolean counts as the fallback, which differs per
            // key: false for "nsfw", true for "shareHistory".
            const auto flag = [&](std::string_view key, bool fallback) {
                const Json& value = field(*parent, key);
                return value.is_boolean() ? value.get<bool>() : fallback;
            };
            // The parent wins even when it has no usable number: a temporary room storing 5 under
            // a parent without a limit goes out with 0.
            out["userLimit"] = unsigned_integer(field(*parent, "userLimit")).value_or(0);
            out["slowModeSeconds"] = unsigned_integer(field(*parent, "slowModeSeconds")).value_or(0);
            out["nsfw"] = flag("nsfw", false);
            out["shareHistory"] = flag("shareHistory", true);
            const auto quality = parent->is_object() ? parent->find("callQuality") : parent->end();
            out["callQuality"] = quality != parent->end() ? *quality : default_call_quality();
        }
    }

    if (permissions_v2) {
        // Most rooms are governed by their own list, which the copy holds.
        const auto overwrites = effective_overwrites(document, room);
        const auto own = array_field(room, "overwrites");
        const bool own_list =
            field(room, "overwrites").is_array() && same_view(overwrites, own);
        // Since `own_list` also requires a stored array, a room without one gets the key written
        // here, even when the governing list is empty.
        if (!own_list) out["overwrites"] = Json::array_t(overwrites.begin(), overwrites.end());
    } else {
        out.erase("overwrites");
    }

    const auto init = room_init_event_id(document, index, id_of(room));
    // The key is set in either case: null tells the client that the room has no init event.
    out["activityGeneration"] = init ? Json(std::string(*init)) : Json(nullptr);
    return copy;
}

// A member as the viewer gets it: with "online"; another member's
// "invisible" reads "online" (and "online" false), so only the member sees
// the choice; an expired status text is emptied. A legacy client gets no
// availability or status. Copying the record whole and patching it costs
// less than building it key by key.
Json snapshot_member(const Json& member, bool is_viewer, bool permissions_v2, const OnlineUsers& online_users,
                     const WallClock& clock) {
    Json copy = member;
    if (!copy.is_object()) return copy;
    auto& out = copy.get_ref<Json::object_t&>();
    const std::string_view id = str_field(member, "id");
    // Read from the stored record, before the copy's "availability" can be erased or rewritten
    // below.
    const bool invisible = is_text(field(member, "availability"), "invisible");
    // Set ahead of the legacy return, so both client kinds get it. An invisible member reads false
    // here even in its own entry.
    out["online"] = !invisible && online_users.contains(id);
    if (!permissions_v2) {
        out.erase("availability");
        out.erase("statusText");
        out.erase("statusExpiresAt");
        return copy;
    }
    if (invisible && !is_viewer) out["availability"] = "online";
    // A status expiry counts when it is an integer that fits 64 signed bits.
    if (const auto expiry = signed_integer(field(member, "statusExpiresAt")))
        if (*expiry <= unix_millis(clock.now())) out["statusText"] = "";
    return copy;
}

ViewerChannels viewer_channels(StateRef document, std::string_view viewer) {
    return viewer_channels(document, viewer, find_member(document, viewer));
}

ViewerChannels viewer_channels(StateRef whole, std::string_view viewer, const Json* member_record) {
    // With no known answers, each room is judged afresh.
    return viewer_channels(whole, viewer, member_record, {});
}

// The overload that does the work; the two shorter ones end here. Each result vector gets one
// entry per element of its list, hidden ones included, because callers index it by the element's
// place in the document.
ViewerChannels viewer_channels(StateRef whole, std::string_view viewer, const Json* member_record,
                               std::span<const std::optional<bool>> known_rooms) {
    const CommunityState& document = whole.state();
    const ResolvedMember member = resolve_member(document, viewer, member_record);
    // One object serves rooms, categories and events, so that what is settled for a room can be
    // used again by the later steps.
    ChannelVisibility visibility(whole, member);
    ViewerChannels channels;

    const auto rooms = whole.rooms();
    std::vector<const Json*> room_categories;
    channels.rooms.assign(rooms.size(), false);
    // The rooms the viewer may see ("viewChannel" asked with the room's id).
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        // Past the end of `known_rooms`, or where its entry is empty, the answer is unknown and
        // gets worked out. A known false is an answer too and is not asked again.
        const std::optional<bool> known = i < known_rooms.size() ? known_rooms[i] : std::nullopt;
        // Recorded under the room's id for the event checks below, which ask by id; this is why
        // two rooms must not share an id when answers are given.
        if (known) visibility.know(id_of(rooms[i]), *known);
        if (known ? *known : visibility.may_view(rooms[i])) {
            channels.rooms[i] = true;
            room_categories.push_back(&field(rooms[i], "categoryId"));
        }
    }

    const auto categories = array_field(document, "categories");
    // Must follow the room loop: `room_categories` has to be complete, or a category visible only
    // through one of its rooms would be missed.
    VisibleCategoryWalk category_walk{categories, visibility, room_categories};
    channels.categories.assign(categories.size(), false);
    while (const Json* category = next_visible_category(category_walk))
        channels.categories[static_cast<std::size_t>(category - categories.data())] = true;

    // Holds `visibility` by reference, so it must not outlive this call.
    const RoomVisibility may_view_room = [&](std::string_view room_id) { return visibility.may_view(room_id); };
    for (const Json& event : array_field(document, "scheduledEvents"))
        channels.events.push_back(member_sees_event(event, may_view_room));

    channels.sees_bans = has_permission(member, permission_name(Permission::ban_members));
    return channels;
}

Json community_snapshot(const CommunityDocument& document, const EventIndex& index, std::string_view viewer,
                        bool permissions_v2, const OnlineUsers& online_users, const WallClock& clock) {
    const CommunityState& state = document.state;
    const ViewerChannels channels = viewer_channels(document, viewer);

    // The same list, in the same order, that viewer_channels walked; `channels.rooms[i]` is valid
    // only against it.
    const auto all_rooms = document.whole_state().rooms();
    Json::array_t rooms;
    for (std::size_t i = 0; i < all_rooms.size(); ++i)
        if (channels.rooms[i]) rooms.push_back(snapshot_room(document, index, all_rooms[i], permissions_v2));
    // Sort after filtering, since the visibility flags follow document order and not position
    // order.
    sort_by_position(rooms, PositionOrder::ascending);

    // Members come from the document's long lists, not from `state`, and none is filtered out.
    const auto all_members = document.lists.items(LongList::members);
    Json::array_t members;
    members.reserve(all_members.size());
    for (const Json& m : all_members)
        members.push_back(snapshot_member(m, str_field(m, "id") == viewer, permissions_v2, online_users, clock));

    const auto all_categories = array_field(state, "categories");
    Json::array_t categories;
    for (std::size_t i = 0; i < all_categories.size(); ++i)
        if (channels.categories[i]) categories.push_back(all_categories[i]);

    const auto all_events = array_field(state, "scheduledEvents");
    Json::array_t events;
    for (std::size_t i = 0; i < all_events.size(); ++i)
        if (channels.events[i]) events.push_back(member_event_view(all_events[i], is_interested(all_events[i], viewer)));

    // Stays an empty array when the stored "roles" is not an array, so clients can rely on the
    // type.
    Json roles = Json::array();
    if (permissions_v2) {
        if (const Json& all = field(state, "roles"); all.is_array()) roles = all;
    } else {
        LegacyRoleWalk role_walk{array_field(state, "roles")};
        while (auto role = next_legacy_role(role_walk)) roles.push_back(std::move(*role));
    }

    // A revision that is missing or not an unsigned integer reads as 0.
    const auto revision = [&](std::string_view key) { return unsigned_integer(field(state, key)).value_or(0); };
    const Json& uploads_enabled = field(field(state, "fileLimits"), "uploadsEnabled");
    const Json& allow_public_events = field(state, "allowPublicEventsWithPassword");
    Json no_branding = Json::object();
    no_branding["banner"] = nullptr;
    no_branding["icon"] = nullptr;

    // Starts empty instead of from a copy of the state, so a state key reaches clients only when
    // it is named below. The broadcast reuses one frame of these keys for all viewers with equal
    // flags and the same answer on bans; a new key that depends on anything else about the viewer,
    // or on a spliced list, needs its own slot in slot_of.
    Json snapshot = Json::object();
    snapshot["activitySupported"] = true;
    // Off unless the stored value is exactly true; "fileUploadsEnabled" below goes the other way
    // and is on unless stored as false.
    snapshot["allowPublicEventsWithPassword"] = allow_public_events.is_boolean() && allow_public_events.get<bool>();
    // A viewer who may not ban gets the same empty array as one in a community without bans, so
    // the key alone tells nothing.
    snapshot["bans"] = channels.sees_bans && document.lists.has(LongList::bans) ? document.lists.to_json(LongList::bans)
                                                                               : Json::array();
    snapshot["branding"] = copy_or(state, "branding", std::move(no_branding));
    snapshot["brandingCropSupported"] = true;
    snapshot["categories"] = std::move(categories);
    snapshot["channelCategoriesSupported"] = true;
    snapshot["channelLayoutRevision"] = revision("channelLayoutRevision");
    snapshot["channelLimitsSupported"] = true;
    snapshot["communityFeaturesSupported"] = true;
    snapshot["eventPrivacyRevision"] = revision("eventPrivacyRevision");
    snapshot["expressions"] = copy_or(state, "expressions", Json::array());
    snapshot["fileUploadControlSupported"] = true;
    snapshot["fileUploadsEnabled"] = uploads_enabled.is_boolean() ? uploads_enabled.get<bool>() : true;
    snapshot["historySharingSupported"] = true;
    snapshot["id"] = field(state, "id");
    // snapshot_message overwrites this with the maximum that fits the client's voice support.
    snapshot["maxVoiceParticipants"] = std::uint64_t{64};
    snapshot["members"] = std::move(members);
    snapshot["moderationSupported"] = true;
    snapshot["name"] = field(state, "name");
    snapshot["onlineCount"] = static_cast<std::uint64_t>(online_users.size());
    snapshot["ownerId"] = field(state, "ownerId");
    // Tells only whether a hash is stored; the hash itself is not copied out.
    snapshot["passwordProtected"] = !str_field(field(state, "access"), "passwordHash").empty();
    snapshot["roles"] = std::move(roles);
    snapshot["rooms"] = std::move(rooms);
    snapshot["scheduledEvents"] = std::move(events);
    snapshot["serverPasswordSupported"] = true;
    snapshot["soundboard"] = copy_or(state, "soundboard", Json::array());
    snapshot["temporaryRoomsSupported"] = true;
    snapshot["voiceChatSupported"] = true;
    snapshot["voiceStatusSupported"] = true;
    return snapshot;
}

}  // namespace tw
