#include "realtime/snapshot_messages.hpp"

#include <cstdint>
#include <utility>

#include "base/keyed_hash.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

// Clients that do not know large voice calls allow at most 6 people.
constexpr std::uint64_t kSmallVoiceLimit = 6;
constexpr std::uint64_t kLargeVoiceDefault = 10;
constexpr std::uint64_t kLargeVoiceWithoutSfu = 10;
constexpr std::uint64_t kLargeVoiceWithSfu = 64;
// Older clients cannot decode audio above this bitrate.
constexpr std::uint64_t kClassicAudioBitrate = 128;

// The walk over the document's "devices" that yields the records of
// members.
struct MemberDeviceCursor {
    std::span<const Json> remaining;
    const TextSet& member_ids;
};

const Json* next_member_device(MemberDeviceCursor& cursor) {
    while (!cursor.remaining.empty()) {
        const Json& device = cursor.remaining.front();
        cursor.remaining = cursor.remaining.subspan(1);
        if (cursor.member_ids.contains(str_field(device, "accountId"))) return &device;
    }
    return nullptr;
}

// Keeps a number that is a non-negative integer at or below `ceiling`.
void cap_unsigned(Json::object_t& object, std::string_view key, std::uint64_t ceiling) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (const auto value = unsigned_integer(it->second); value && *value > ceiling) it->second = ceiling;
}

Json::array_t* array_member(Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? &it->get_ref<Json::array_t&>() : nullptr;
}

// A client without large voice gets no room limit above its own maximum.
void trim_user_limits(Json& snapshot) {
    if (auto* rooms = array_member(snapshot, "rooms"))
        for (Json& room : *rooms)
            if (room.is_object()) cap_unsigned(room.get_ref<Json::object_t&>(), "userLimit", kSmallVoiceLimit);
}

// A client without the second call-quality model knows no audio modes and
// no bitrate above the classic one.
void trim_call_quality(Json& snapshot) {
    if (auto* rooms = array_member(snapshot, "rooms"))
        for (Json& room : *rooms) {
            if (!room.is_object()) continue;
            auto quality = room.find("callQuality");
            if (quality == room.end() || !quality->is_object()) continue;
            auto& settings = quality->get_ref<Json::object_t&>();
            settings.erase("audioMode");
            cap_unsigned(settings, "audioBitrate", kClassicAudioBitrate);
        }
}

// A client without moderation tools sees neither kicking nor banning in any
// role, nor the ban list.
void trim_moderation(Json& snapshot) {
    if (auto* roles = array_member(snapshot, "roles"))
        for (Json& role : *roles)
            if (auto* permissions = array_member(role, "permissions"))
                std::erase_if(*permissions, [](const Json& name) {
                    return is_text(name, "kickMembers") || is_text(name, "banMembers");
                });
    snapshot.erase("bans");
}

}  // namespace

Json member_device_list(const CommunityState& document) {
    TextSet member_ids;
    for (const Json& member : array_field(document, "members")) member_ids.emplace(str_field(member, "id"));
    Json devices = Json::array();
    MemberDeviceCursor cursor{array_field(document, "devices"), member_ids};
    while (const Json* device = next_member_device(cursor)) devices.push_back(*device);
    return devices;
}

Json snapshot_message(const CommunityDocument& document, const EventIndex& index, const SnapshotViewer& viewer,
                      const OnlineUsers& online_users, bool sfu_available, const Json& member_devices,
                      const WallClock& clock) {
    Json snapshot =
        community_snapshot(document, index, viewer.member_id, viewer.permissions_v2, online_users, clock);
    const bool large = viewer.large_voice;
    snapshot["communityDevicesSupported"] = true;
    snapshot["typingSupported"] = true;
    snapshot["deliveryReceiptsSupported"] = true;
    snapshot["heartbeatSupported"] = true;
    snapshot["watchTogetherSupported"] = true;
    snapshot["roomGamesSupported"] = true;
    snapshot["voiceQualityV2Supported"] = viewer.voice_quality_v2;
    snapshot["largeVoiceSupported"] = large;
    snapshot["sfuVoiceAvailable"] = large && sfu_available;
    snapshot["defaultVoiceParticipants"] = large ? kLargeVoiceDefault : kSmallVoiceLimit;
    snapshot["maxVoiceParticipants"] =
        !large ? kSmallVoiceLimit : (sfu_available ? kLargeVoiceWithSfu : kLargeVoiceWithoutSfu);
    if (!large) trim_user_limits(snapshot);
    if (!viewer.voice_quality_v2) trim_call_quality(snapshot);
    if (!viewer.community_features) strip_community_feature_permissions(snapshot);
    snapshot["devices"] = member_devices;
    if (!viewer.moderation) trim_moderation(snapshot);

    Json message = Json::object();
    message["snapshot"] = std::move(snapshot);
    message["type"] = "snapshot";
    return message;
}

std::vector<SharedText> snapshot_message_texts(const CommunityDocument& document, const EventIndex& index,
                                               std::span<const SnapshotViewer> viewers,
                                               const OnlineUsers& online_users, bool sfu_available,
                                               const WallClock& clock) {
    const Json devices = member_device_list(document.state);
    std::vector<SharedText> texts;
    texts.reserve(viewers.size());
    for (const SnapshotViewer& viewer : viewers)
        texts.push_back(std::make_shared<const std::string>(
            json_compact(snapshot_message(document, index, viewer, online_users, sfu_available, devices, clock))));
    return texts;
}

}  // namespace tw
