#include "realtime/snapshot_messages.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "activities/community_events.hpp"
#include "base/keyed_hash.hpp"
#include "community/roles.hpp"
#include "community/voice_rooms.hpp"
#include "messaging/activity.hpp"

namespace tw {

namespace {

// Older clients cannot decode audio above this bitrate.
constexpr std::uint64_t kClassicAudioBitrate = 128;

// The walk over the document's "devices" that yields the records of
// members.
struct MemberDeviceCursor {
    JsonItems remaining;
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

JsonItems items_of(const HeldPart* list) { return list != nullptr ? list->item_view() : JsonItems(); }

Json member_devices_of(JsonItems members, JsonItems devices) {
    TextSet member_ids;
    for (const Json& member : members) member_ids.emplace(str_field(member, "id"));
    Json list = Json::array();
    MemberDeviceCursor cursor{devices, member_ids};
    while (const Json* device = next_member_device(cursor)) list.push_back(*device);
    return list;
}

Json::array_t* array_member(Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? &it->get_ref<Json::array_t&>() : nullptr;
}

// A client without large voice gets no room limit above its own maximum.
void trim_user_limit(Json& room) {
    if (room.is_object()) cap_unsigned(room.get_ref<Json::object_t&>(), "userLimit", kSmallVoiceRoomPlaces);
}

// A client without the second call-quality model knows no audio modes and
// no bitrate above the classic one.
void trim_call_quality(Json& room) {
    if (!room.is_object()) return;
    auto quality = room.find("callQuality");
    if (quality == room.end() || !quality->is_object()) return;
    auto& settings = quality->get_ref<Json::object_t&>();
    settings.erase("audioMode");
    cap_unsigned(settings, "audioBitrate", kClassicAudioBitrate);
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

// ---- Many viewers at once ---------------------------------------------------
//
// A message is a frame (every key that depends on nothing but the viewer's
// flags and whether it sees the bans) with six lists and the two revisions
// spliced in. Each list element is serialised once per shape it takes:
// rooms per flag combination that changes them, members per client kind,
// events with and without the viewer's interest. What a viewer may see is
// worked out once per set of roles. The bans, as long as the members in a
// community that has had to ban many, are written once per flag that
// changes them and never copied into the frame's document. The rooms are
// written once per shape, all of them; a viewer's rooms are the runs it
// sees.
// Stripping community-feature names from the snapshot is stripping them from
// each of its values, and from each element of a list, so the elements are
// stripped one by one.
//
// Nothing is written out per viewer: a viewer's message is a short sequence
// of slices of strings the whole broadcast shares. Where one element of a
// shared list reads differently for the viewer (its own entry when it is
// invisible, the events it is interested in), the list is cut around that
// element and the element's other shape, itself shared, goes in between.

constexpr unsigned kV2 = 1, kModeration = 2, kFeatures = 4, kQuality = 8, kLarge = 16;

unsigned flag_bits(const SnapshotViewer& viewer) {
    return (viewer.permissions_v2 ? kV2 : 0) | (viewer.moderation ? kModeration : 0) |
           (viewer.community_features ? kFeatures : 0) | (viewer.voice_quality_v2 ? kQuality : 0) |
           (viewer.large_voice ? kLarge : 0);
}

// The bits that shape a room, as an index of 16.
unsigned room_shape(unsigned flags) {
    return ((flags & kV2) ? 1 : 0) | ((flags & kFeatures) ? 2 : 0) | ((flags & kQuality) ? 4 : 0) |
           ((flags & kLarge) ? 8 : 0);
}

// The bits that shape a member or an event, as an index of 4.
unsigned entry_shape(unsigned flags) { return ((flags & kV2) ? 1 : 0) | ((flags & kFeatures) ? 2 : 0); }

// The revisions go in as spliced values too: a command bumps the layout
// revision and nothing else of the frame.
enum class Slot { members, rooms, categories, events, devices, bans, layout_revision, privacy_revision };

std::optional<Slot> slot_of(std::string_view key) {
    if (key == "members") return Slot::members;
    if (key == "rooms") return Slot::rooms;
    if (key == "categories") return Slot::categories;
    if (key == "scheduledEvents") return Slot::events;
    if (key == "devices") return Slot::devices;
    if (key == "bans") return Slot::bans;
    if (key == "channelLayoutRevision") return Slot::layout_revision;
    if (key == "eventPrivacyRevision") return Slot::privacy_revision;
    return std::nullopt;
}

using Text = std::shared_ptr<const std::string>;

// The message text around the spliced lists, with the offsets where each
// list goes, in order.
struct Frame {
    Text text;
    std::vector<std::pair<std::size_t, Slot>> cuts;
};

// The frames of one broadcast, kept for the next while what they are
// written from stays as it was: the state's keys other than those spliced
// in (compared by value, as a change of the state copies them all), how
// many are online and whether the SFU is available. By flag bits, twice
// (Batch::frame_for).
struct FrameTexts {
    Json keys;
    std::size_t online = 0;
    bool sfu_available = false;
    std::array<std::once_flag, 64> made;
    std::array<Frame, 64> frames;
};

// Whether `kept` holds the keys of `state` that are not spliced in, in
// order, with equal values.
bool same_frame_keys(const Json& kept, const CommunityState& state) {
    auto at = kept.begin();
    for (auto it = state.begin(); it != state.end(); ++it) {
        if (slot_of(it.key())) continue;
        if (at == kept.end() || at.key() != it.key() || !json_strict_equal(*at, *it)) return false;
        ++at;
    }
    return at == kept.end();
}

// One serialised list, and where the text of each listed element starts
// and ends, by the element's index in the document's list.
struct ListPieces {
    Text text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// An element of a list that reads differently for one viewer: its index in
// the document's list and its text.
using Replacement = std::pair<std::size_t, Text>;

// Appends `list` with the elements named in `replacements` (ascending
// indices of listed elements) swapped for their texts.
void append_list(SharedText& out, const ListPieces& list, std::span<const Replacement> replacements) {
    const std::string_view whole = *list.text;
    std::size_t copied = 0;
    for (const auto& [i, text] : replacements) {
        const auto [start, end] = list.spans[i];
        out.append(list.text, whole.substr(copied, start - copied));
        out.append(text);
        copied = end;
    }
    out.append(list.text, whole.substr(copied));
}

Text shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string compact(const Json& value) {
    std::string text;
    json_compact_append(value, text);
    return text;
}

// Where each long list stands in kLongStateLists, and so in a state's
// list texts.
constexpr std::size_t kBansList = static_cast<std::size_t>(LongList::bans),
                      kDevicesList = static_cast<std::size_t>(LongList::devices),
                      kMembersList = static_cast<std::size_t>(LongList::members);
static_assert(kLongStateLists[kBansList] == "bans" && kLongStateLists[kDevicesList] == "devices" &&
              kLongStateLists[kMembersList] == "members");

// The member list in each client kind (entry_shape), written for one
// version of the members and one set of who is online. A member's entry
// changes when its status expires, so the texts hold from `made_at` until
// the first expiry after it.
struct MemberTexts {
    std::shared_ptr<const ListText> version;
    std::shared_ptr<const SharedTextSet> online;
    std::int64_t made_at = 0;
    std::int64_t good_until = 0;
    std::array<std::once_flag, 4> made;
    std::array<ListPieces, 4> lists;
};

// Where each member id first stands in the member list, and where each
// invisible member's entries stand, for one version of the members. The
// ids are copied: the index outlives the state it was read from.
struct MemberIndex {
    std::shared_ptr<const ListText> version;
    TextMap<std::size_t> first;
    TextMap<std::vector<std::size_t>> invisible;

    MemberIndex(std::shared_ptr<const ListText> of, JsonItems members) : version(std::move(of)) {
        first.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::string_view id = str_field(members[i], "id");
            const auto [at, added] = first.try_emplace(std::string(id), i);
            if (is_text(field(members[i], "availability"), "invisible")) invisible[at->first].push_back(i);
        }
    }
};

// The ban list without and with community features.
struct BanTexts {
    std::shared_ptr<const ListText> version;
    std::array<std::once_flag, 2> made;
    std::array<Text, 2> texts;
};

// The member devices, which follow both the members and the devices.
struct DeviceText {
    std::shared_ptr<const ListText> members;
    std::shared_ptr<const ListText> devices;
    std::once_flag made;
    Text text;
};

// One room's text in each shape (room_shape), for one version of the room
// (the shared item, held so that no other takes its address) and one
// activity generation. Only a room whose snapshot follows from these alone
// is kept: neither a temporary room (which shows its parent's settings) nor
// one whose permissions follow its category's.
struct RoomText {
    std::shared_ptr<const Json> room;
    std::optional<std::string> generation;
    std::array<std::once_flag, 16> made;
    std::array<Text, 16> texts;
};

// The kept room texts of one broadcast, by the room's address.
using RoomTexts = std::unordered_map<const Json*, std::shared_ptr<RoomText>>;

bool keeps_room_text(const Json& room) {
    return room.is_object() && !room.contains("temporaryParentId") && !is_true(field(room, "permissionsSynced"));
}

// Which rooms each view (Batch::view_of) of one broadcast may see, kept for
// the next: a room the next holds as the same shared item gets the same
// answer for the same view while the roles, the categories and the owner
// stay as they were, as nothing else but the room itself goes into it. A
// temporary room, judged by its parent, is answered afresh each time.
struct RoomAnswers {
    // What the answers were given under, compared by value.
    struct Grounds {
        Json roles;
        Json categories;
        Json owner;
    };
    std::shared_ptr<const Grounds> grounds;
    // The rooms answered, held so that no other room takes their addresses.
    std::vector<std::shared_ptr<const Json>> rooms;
    std::unordered_map<const Json*, std::size_t> place;
    // By view key, per room in `rooms`, the answer when one was given.
    std::unordered_map<std::string, std::vector<std::optional<bool>>> by_view;
};

// The members the overwrites of the rooms and the categories name, kept
// for the next build: they hold while the categories are as they were (the
// answers' grounds are the same) and each room is the same shared item or
// one with equal overwrites.
struct OverwriteTargets {
    std::shared_ptr<const RoomAnswers::Grounds> grounds;
    std::vector<std::shared_ptr<const Json>> rooms;
    std::shared_ptr<const TextSet> names;
};

bool answers_room_alone(const Json& room) { return room.is_object() && !room.contains("temporaryParentId"); }

// The first status expiry after `now` among `members`; the largest time
// when none comes.
std::int64_t first_expiry_after(JsonItems members, std::int64_t now) {
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    for (const Json& member : members)
        if (const auto expiry = signed_integer(field(member, "statusExpiresAt")); expiry && *expiry > now)
            first = std::min(first, *expiry);
    return first;
}

}  // namespace

// The texts of the last versions seen. A part is kept only when its
// versions are known; a broadcast that finds another version makes a part
// of its own and keeps it for the next, while the broadcasts still using
// the old part finish with it.
struct SnapshotListCache::Kept {
    std::mutex mutex;
    std::shared_ptr<const MemberIndex> index;
    std::shared_ptr<MemberTexts> members;
    std::shared_ptr<BanTexts> bans;
    std::shared_ptr<DeviceText> devices;
    std::shared_ptr<const RoomTexts> rooms;
    std::shared_ptr<const RoomAnswers> answers;
    std::shared_ptr<FrameTexts> frames;
    std::shared_ptr<const OverwriteTargets> targets;

    // The members named by an overwrite of `document`'s rooms or of the
    // categories, `grounds` being what the categories were compared as.
    std::shared_ptr<const TextSet> overwrite_targets(const CommunityDocument& document, JsonItems categories,
                                                     const std::shared_ptr<const RoomAnswers::Grounds>& grounds) {
        std::shared_ptr<const OverwriteTargets> last;
        {
            std::lock_guard lock(mutex);
            last = targets;
        }
        const JsonItems rooms = document.lists.items(LongList::rooms);
        auto next = std::make_shared<OverwriteTargets>();
        next->grounds = grounds;
        next->rooms.reserve(rooms.size());
        bool same = last && last->grounds == grounds && last->rooms.size() == rooms.size();
        for (std::size_t i = 0; i < rooms.size(); ++i) {
            const auto& room = document.lists.item(LongList::rooms, i);
            same = same && (last->rooms[i] == room ||
                            json_strict_equal(field(*last->rooms[i], "overwrites"), field(*room, "overwrites")));
            next->rooms.push_back(room);
        }
        if (same) {
            if (std::equal(next->rooms.begin(), next->rooms.end(), last->rooms.begin())) return last->names;
            next->names = last->names;
        } else {
            auto names = std::make_shared<TextSet>();
            for (const auto channels : {rooms, categories})
                for (const Json& channel : channels)
                    for (const Json& entry : array_field(channel, "overwrites"))
                        if (str_field(entry, "type") == "member") names->emplace(str_field(entry, "targetId"));
            next->names = std::move(names);
        }
        std::lock_guard lock(mutex);
        targets = next;
        return next->names;
    }

    std::shared_ptr<FrameTexts> frame_texts(const CommunityState& state, std::size_t online, bool sfu_available) {
        std::shared_ptr<FrameTexts> last;
        {
            std::lock_guard lock(mutex);
            last = frames;
        }
        if (last && last->online == online && last->sfu_available == sfu_available && state.is_object() &&
            same_frame_keys(last->keys, state))
            return last;
        auto made = std::make_shared<FrameTexts>();
        made->keys = Json::object();
        for (auto it = state.begin(); it != state.end(); ++it)
            if (!slot_of(it.key())) made->keys[it.key()] = *it;
        made->online = online;
        made->sfu_available = sfu_available;
        std::lock_guard lock(mutex);
        frames = made;
        return made;
    }

    std::shared_ptr<const MemberIndex> member_index(const SnapshotLists& lists) {
        const auto& version = lists.versions.lists[kMembersList];
        {
            std::lock_guard lock(mutex);
            if (version != nullptr && index && index->version == version) return index;
        }
        auto made = std::make_shared<const MemberIndex>(version, items_of(lists.members));
        if (version != nullptr) {
            std::lock_guard lock(mutex);
            index = made;
        }
        return made;
    }

    std::shared_ptr<MemberTexts> member_texts(const SnapshotLists& lists, const OnlineUsers& online_users,
                                              std::int64_t now) {
        const auto& version = lists.versions.lists[kMembersList];
        const auto& online = online_users.shared_set();
        const bool keepable = version != nullptr && online != nullptr;
        {
            std::lock_guard lock(mutex);
            if (keepable && members && members->version == version && members->online == online &&
                members->made_at <= now && now < members->good_until)
                return members;
        }
        auto made = std::make_shared<MemberTexts>();
        made->version = version;
        made->online = online;
        made->made_at = now;
        made->good_until = first_expiry_after(items_of(lists.members), now);
        if (keepable) {
            std::lock_guard lock(mutex);
            members = made;
        }
        return made;
    }

    std::shared_ptr<BanTexts> ban_texts(const SnapshotLists& lists) {
        const auto& version = lists.versions.lists[kBansList];
        std::lock_guard lock(mutex);
        if (version != nullptr && bans && bans->version == version) return bans;
        auto made = std::make_shared<BanTexts>();
        made->version = version;
        if (version != nullptr) bans = made;
        return made;
    }

    std::shared_ptr<DeviceText> device_text(const SnapshotLists& lists) {
        const auto& of_members = lists.versions.lists[kMembersList];
        const auto& of_devices = lists.versions.lists[kDevicesList];
        const bool keepable = of_members != nullptr && of_devices != nullptr;
        std::lock_guard lock(mutex);
        if (keepable && devices && devices->members == of_members && devices->devices == of_devices) return devices;
        auto made = std::make_shared<DeviceText>();
        made->members = of_members;
        made->devices = of_devices;
        if (keepable) devices = made;
        return made;
    }

    // The room texts of the rooms in `document` (null where a room's is not
    // kept), those of the last broadcast's rooms that are the same room in
    // the same generation taken over; what this broadcast takes is kept for
    // the next in place of the last's.
    std::vector<std::shared_ptr<RoomText>> room_texts(const CommunityDocument& document, const EventIndex& index) {
        std::vector<std::shared_ptr<RoomText>> found;
        if (!document.lists.is_array(LongList::rooms)) return found;
        std::shared_ptr<const RoomTexts> last;
        {
            std::lock_guard lock(mutex);
            last = rooms;
        }
        const JsonItems all = document.lists.items(LongList::rooms);
        found.resize(all.size());
        auto next = std::make_shared<RoomTexts>();
        next->reserve(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& room = document.lists.item(LongList::rooms, i);
            if (!keeps_room_text(*room)) continue;
            std::optional<std::string> generation;
            if (const auto init = room_init_event_id(document, index, id_of(*room))) generation.emplace(*init);
            std::shared_ptr<RoomText> text;
            if (last)
                if (const auto kept = last->find(room.get());
                    kept != last->end() && kept->second->room == room && kept->second->generation == generation)
                    text = kept->second;
            if (!text) {
                text = std::make_shared<RoomText>();
                text->room = room;
                text->generation = std::move(generation);
            }
            next->try_emplace(room.get(), text);
            found[i] = std::move(text);
        }
        std::lock_guard lock(mutex);
        rooms = std::move(next);
        return found;
    }
};

SnapshotListCache::SnapshotListCache() : kept_(std::make_unique<Kept>()) {}
SnapshotListCache::~SnapshotListCache() = default;

SnapshotLists SnapshotLists::of(const StateLists& lists, StateListTexts versions) {
    return {lists.shared(LongList::members).get(), lists.shared(LongList::bans).get(),
            lists.shared(LongList::devices).get(), std::move(versions)};
}

namespace {

class Batch {
public:
    Batch(const CommunityDocument& document, const EventIndex& index, const SnapshotLists& lists,
          SnapshotListCache::Kept& kept, const OnlineUsers& online_users, bool sfu_available, const WallClock& clock,
          bool lone)
        : document_(document),
          state_(document.state),
          index_(index),
          online_users_(online_users),
          sfu_available_(sfu_available),
          clock_(clock),
          lone_(lone),
          rooms_(document.whole_state().rooms()),
          categories_(array_field(state_, "categories")),
          members_(items_of(lists.members)),
          events_(array_field(state_, "scheduledEvents")),
          bans_(lists.bans),
          member_index_(kept.member_index(lists)),
          member_texts_(kept.member_texts(lists, online_users, unix_millis(clock.now()))),
          ban_texts_(kept.ban_texts(lists)),
          room_texts_(kept.room_texts(document, index)),
          frame_texts_(kept.frame_texts(document.state, online_users.size(), sfu_available)) {
        {
            std::lock_guard lock(kept.mutex);
            last_answers_ = kept.answers;
        }
        take_last_answers();
        member_targets_ = kept.overwrite_targets(document, categories_, grounds_);
        const auto device_text = kept.device_text(lists);
        std::call_once(device_text->made, [&] {
            device_text->text = shared(compact(member_devices_of(members_, items_of(lists.devices))));
        });
        devices_ = device_text->text;
        room_order_ = places_by_position(rooms_, PositionOrder::ascending);
        for (std::size_t i = 0; i < events_.size(); ++i)
            for (const Json& id : array_field(events_[i], "interestedIds"))
                if (id.is_string()) {
                    auto& list = interests_[id.get_ref<const std::string&>()];
                    if (list.empty() || list.back() != i) list.push_back(i);
                }
    }

    // The message of `viewer`; viewers whose messages cannot differ get the
    // same one.
    SharedTextPtr text_for(const SnapshotViewer& viewer) {
        const unsigned flags = flag_bits(viewer);
        const unsigned shape = entry_shape(flags);
        const std::string_view id = viewer.member_id;
        const Json* member = nullptr;
        if (auto found = member_index_->first.find(id); found != member_index_->first.end() && !id.empty())
            member = &members_[found->second];
        const std::size_t view = view_of(id, member);
        const ViewerChannels& channels = views_[view];

        std::vector<std::size_t> interested;
        if (auto found = interests_.find(id); found != interests_.end())
            for (std::size_t event : found->second)
                if (channels.events[event]) interested.push_back(event);
        // Only an invisible member's own entry reads differently for it.
        const auto invisible = member_index_->invisible.find(id);
        const bool own_entry = (flags & kV2) && invisible != member_index_->invisible.end();

        std::string key = std::to_string(flags) + '|' + std::to_string(view) + '|';
        for (std::size_t event : interested) key += std::to_string(event) + ',';
        if (own_entry) key.append("|").append(id);
        auto [known, added] = texts_.try_emplace(std::move(key));
        if (!added) return known->second;

        std::vector<Replacement> own_members;
        if (own_entry)
            for (std::size_t i : invisible->second) own_members.emplace_back(i, own_member(i, shape));
        std::vector<Replacement> interests;
        for (std::size_t event : interested) interests.emplace_back(event, event_piece(event, shape, true));

        const Frame& frame = frame_for(viewer, flags, channels.sees_bans, member);
        const std::string_view frame_text = *frame.text;
        SharedText text;
        std::size_t copied = 0;
        for (const auto& [at, slot] : frame.cuts) {
            text.append(frame.text, frame_text.substr(copied, at - copied));
            copied = at;
            switch (slot) {
                case Slot::members: append_list(text, member_list(shape), own_members); break;
                case Slot::rooms:
                    if (lone_) {
                        append_rooms_one_by_one(text, view, flags);
                        break;
                    }
                    for (const std::string_view slice : room_slices(view, flags))
                        text.append(room_list(flags).text, slice);
                    break;
                case Slot::categories: text.append(categories_text(view, flags)); break;
                case Slot::events: append_list(text, event_list(view, shape), interests); break;
                case Slot::devices: text.append(devices_); break;
                case Slot::bans: text.append(channels.sees_bans ? bans_text(flags) : empty_list_); break;
                case Slot::layout_revision: text.append(revision_text(0, "channelLayoutRevision")); break;
                case Slot::privacy_revision: text.append(revision_text(1, "eventPrivacyRevision")); break;
            }
        }
        text.append(frame.text, frame_text.substr(copied));
        known->second = std::make_shared<const SharedText>(std::move(text));
        return known->second;
    }

private:
    // Viewers whose answers cannot differ share one ViewerChannels: the
    // owner, nobody (no id, or not a member), and members by their role ids,
    // unless an overwrite names the member itself.
    std::size_t view_of(std::string_view id, const Json* member) {
        std::string key;
        if (is_owner(state_, id)) {
            key = "owner";
        } else if (member != nullptr) {
            const Json& role_ids = field(*member, "roleIds");
            key = "member " + (role_ids.is_array() ? compact(role_ids) : std::string("[]"));
            if (member_targets_->contains(id)) key.append("\n").append(id);
        } else {
            key = "nobody";
        }
        auto [it, added] = view_index_.emplace(std::move(key), views_.size());
        if (added) views_.push_back(viewer_channels(document_, id, member, known_answers(it->first)));
        return it->second;
    }

public:
    // Keeps which rooms the views of this broadcast see for the next one,
    // with the answers of the last one's other views that still hold.
    void keep_answers(SnapshotListCache::Kept& kept) {
        // A lone viewer's answers are left out while the last ones hold:
        // carrying every view of the last broadcast over costs far more
        // than the one view saves the next.
        if (lone_ && reuse_answers_) return;
        if (!distinct_ids_) {
            // An answer here may be another room's of the same id.
            std::lock_guard lock(kept.mutex);
            kept.answers = nullptr;
            return;
        }
        auto next = std::make_shared<RoomAnswers>();
        next->grounds = grounds_;
        const std::size_t count = rooms_.size();
        next->rooms.reserve(count);
        for (std::size_t i = 0; i < count; ++i) next->rooms.push_back(document_.lists.item(LongList::rooms, i));
        next->place = std::move(room_places_);
        for (const auto& [key, view] : view_index_) {
            auto& answers = next->by_view[key];
            answers.reserve(count);
            for (std::size_t i = 0; i < count; ++i) answers.emplace_back(bool(views_[view].rooms[i]));
        }
        if (reuse_answers_)
            for (const auto& [key, last] : last_answers_->by_view)
                if (!next->by_view.contains(key)) next->by_view.emplace(key, carried(last));
        std::lock_guard lock(kept.mutex);
        kept.answers = std::move(next);
    }

private:
    // Whether the last broadcast's answers hold here, and where its rooms
    // stand among these.
    void take_last_answers() {
        const Json& roles = field(state_, "roles");
        const Json& categories = field(state_, "categories");
        const Json& owner = field(state_, "ownerId");
        const auto& last = last_answers_;
        if (last && json_strict_equal(last->grounds->roles, roles) &&
            json_strict_equal(last->grounds->categories, categories) && json_strict_equal(last->grounds->owner, owner))
            grounds_ = last->grounds;
        else
            grounds_ = std::make_shared<const RoomAnswers::Grounds>(RoomAnswers::Grounds{roles, categories, owner});
        if (!document_.lists.is_array(LongList::rooms)) return;
        // An answer is kept by the room's id as well, so the ids must be
        // distinct for one room's answer to stand apart from another's.
        std::unordered_set<std::string_view> ids;
        bool distinct = true;
        room_places_.reserve(rooms_.size());
        for (std::size_t i = 0; i < rooms_.size(); ++i) {
            distinct = distinct && ids.insert(id_of(rooms_[i])).second;
            room_places_.emplace(document_.lists.item(LongList::rooms, i).get(), i);
        }
        distinct_ids_ = distinct;
        reuse_answers_ = distinct && last && grounds_ == last->grounds;
    }

    // The last broadcast's answers for `last` (per room of that broadcast)
    // per room of this one.
    std::vector<std::optional<bool>> carried(const std::vector<std::optional<bool>>& last) {
        if (last_places_.size() != rooms_.size()) find_last_places();
        std::vector<std::optional<bool>> answers(rooms_.size());
        for (std::size_t i = 0; i < rooms_.size(); ++i)
            if (last_places_[i] != kNowhere) answers[i] = last[last_places_[i]];
        return answers;
    }

    // Where each room stood among the last broadcast's rooms, for all the
    // views at once: the same shared item, or a room in the same place alike
    // but for its name, which no answer reads.
    void find_last_places() {
        const auto& last = *last_answers_;
        last_places_.assign(rooms_.size(), kNowhere);
        for (std::size_t i = 0; i < rooms_.size(); ++i) {
            const auto& room = document_.lists.item(LongList::rooms, i);
            if (!answers_room_alone(*room)) continue;
            if (const auto at = last.place.find(room.get()); at != last.place.end())
                last_places_[i] = at->second;
            else if (i < last.rooms.size() && same_room_but_name(*last.rooms[i], *room))
                last_places_[i] = i;
        }
    }

    // The answers of the view `key` this broadcast need not give again.
    std::vector<std::optional<bool>> known_answers(const std::string& key) {
        if (!reuse_answers_) return {};
        const auto last = last_answers_->by_view.find(key);
        if (last == last_answers_->by_view.end()) return {};
        return carried(last->second);
    }

    // The frame is the message of the document without what is spliced in, for
    // a viewer with the same flags and the same answer on bans: the viewer's
    // own member record is all the document needs to give that answer.
    // The document is the state's short keys: the read positions, upload
    // records and webhooks, which no snapshot shows, are held beside them.
    const Frame& frame_for(const SnapshotViewer& viewer, unsigned flags, bool sees_bans, const Json* member) {
        const unsigned slot = flags * 2 + (sees_bans ? 1 : 0);
        Frame& frame = frame_texts_->frames[slot];
        std::call_once(frame_texts_->made[slot], [&] { frame = make_frame(viewer, member); });
        return frame;
    }

    Frame make_frame(const SnapshotViewer& viewer, const Json* member) {
        CommunityDocument reduced;
        reduced.state = frame_texts_->keys;
        reduced.lists.set(LongList::members, member != nullptr ? Json::array({*member}) : Json::array());
        const Json message =
            snapshot_message(reduced, index_, viewer, online_users_, sfu_available_, Json::array(), clock_);
        Frame frame;
        std::string text = R"({"snapshot":{)";
        bool first = true;
        for (const auto& [key, value] : message["snapshot"].items()) {
            if (!first) text += ',';
            first = false;
            json_compact_append(Json(key), text);
            text += ':';
            if (const auto slot = slot_of(key))
                frame.cuts.emplace_back(text.size(), *slot);
            else
                json_compact_append(value, text);
        }
        text += R"(},"type":"snapshot"})";
        frame.text = shared(std::move(text));
        return frame;
    }

    // The state's revision under `key` as the snapshot gives it (zero when
    // there is none).
    const Text& revision_text(std::size_t i, std::string_view key) {
        Text& text = revisions_[i];
        if (!text) text = shared(std::to_string(unsigned_integer(field(state_, key)).value_or(0)));
        return text;
    }

    const ListPieces& member_list(unsigned shape) {
        ListPieces& built = member_texts_->lists[shape];
        std::call_once(member_texts_->made[shape], [&] {
            std::string text = "[";
            built.spans.reserve(members_.size());
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (i > 0) text += ',';
                const std::size_t start = text.size();
                append_member(text, members_[i], false, shape);
                built.spans.emplace_back(start, text.size());
            }
            text += ']';
            built.text = shared(std::move(text));
        });
        return built;
    }

    // A member's entry as the member itself reads it.
    const Text& own_member(std::size_t i, unsigned shape) {
        if (own_members_.empty()) own_members_.resize(members_.size());
        Text& text = own_members_[i][shape];
        if (!text) {
            std::string entry;
            append_member(entry, members_[i], true, shape);
            text = shared(std::move(entry));
        }
        return text;
    }

    void append_member(std::string& out, const Json& member, bool is_viewer, unsigned shape) {
        Json entry = snapshot_member(member, is_viewer, (shape & 1) != 0, online_users_, clock_);
        if (!(shape & 2)) strip_community_feature_permissions(entry);
        json_compact_append(entry, out);
    }

    // Every room in position order, in one shape.
    const ListPieces& room_list(unsigned flags) {
        auto& built = room_lists_[room_shape(flags)];
        if (!built) {
            std::string text = "[";
            built.emplace().spans.reserve(room_order_.size());
            for (std::size_t i : room_order_) {
                if (text.size() > 1) text += ',';
                const std::size_t start = text.size();
                if (i < room_texts_.size() && room_texts_[i] != nullptr) {
                    text += *room_text(i, flags);
                } else {
                    append_room(text, rooms_[i], flags);
                }
                built->spans.emplace_back(start, text.size());
            }
            text += ']';
            built->text = shared(std::move(text));
        }
        return *built;
    }

    // The rooms the viewers of `view` see, in position order, each its own
    // slice: for a lone viewer, who mostly sees a few of them, writing the
    // list of every room costs more than it shares.
    void append_rooms_one_by_one(SharedText& out, std::size_t view, unsigned flags) {
        const std::string_view punctuation = *punctuation_;
        out.append(punctuation_, punctuation.substr(0, 1));
        bool listed = false;
        for (const std::size_t i : room_order_) {
            if (!views_[view].rooms[i]) continue;
            if (listed) out.append(punctuation_, punctuation.substr(1, 1));
            listed = true;
            out.append(room_text(i, flags));
        }
        out.append(punctuation_, punctuation.substr(2, 1));
    }

    // Room `i` in the shape `flags` give it: its kept text, or one written
    // for this batch alone.
    Text room_text(std::size_t i, unsigned flags) {
        if (i >= room_texts_.size() || room_texts_[i] == nullptr) {
            std::string written;
            append_room(written, rooms_[i], flags);
            return shared(std::move(written));
        }
        RoomText& kept = *room_texts_[i];
        const unsigned shape = room_shape(flags);
        std::call_once(kept.made[shape], [&] {
            std::string written;
            append_room(written, rooms_[i], flags);
            kept.texts[shape] = shared(std::move(written));
        });
        return kept.texts[shape];
    }

    // A room in the shape `flags` give it.
    void append_room(std::string& out, const Json& stored, unsigned flags) {
        Json room = snapshot_room(document_, index_, stored, (flags & kV2) != 0);
        if (!(flags & kLarge)) trim_user_limit(room);
        if (!(flags & kQuality)) trim_call_quality(room);
        if (!(flags & kFeatures)) strip_community_feature_permissions(room);
        json_compact_append(room, out);
    }

    // The rooms the viewers of `view` see are runs of the list of every
    // room: the slices that cover them, with the brackets and the commas
    // between them.
    const std::vector<std::string_view>& room_slices(std::size_t view, unsigned flags) {
        auto [it, added] = room_slices_.try_emplace({view, room_shape(flags)});
        std::vector<std::string_view>& slices = it->second;
        if (!added) return slices;
        const ListPieces& list = room_list(flags);
        const std::string_view whole = *list.text;
        std::vector<std::pair<std::size_t, std::size_t>> runs = {{0, 1}};
        const auto cover = [&](std::size_t start, std::size_t end) {
            if (runs.back().second == start)
                runs.back().second = end;
            else
                runs.emplace_back(start, end);
        };
        bool listed = false;
        for (std::size_t p = 0; p < room_order_.size(); ++p) {
            if (!views_[view].rooms[room_order_[p]]) continue;
            const auto [start, end] = list.spans[p];
            cover(listed ? start - 1 : start, end);
            listed = true;
        }
        cover(whole.size() - 1, whole.size());
        for (const auto& [start, end] : runs) slices.push_back(whole.substr(start, end - start));
        return slices;
    }

    const Text& categories_text(std::size_t view, unsigned flags) {
        const bool features = (flags & kFeatures) != 0;
        auto [it, added] = category_lists_.try_emplace({view, features});
        if (!added) return it->second;
        std::string text = "[";
        for (std::size_t i = 0; i < categories_.size(); ++i) {
            if (!views_[view].categories[i]) continue;
            if (text.size() > 1) text += ',';
            if (features) {
                json_compact_append(categories_[i], text);
            } else {
                Json category = categories_[i];
                strip_community_feature_permissions(category);
                json_compact_append(category, text);
            }
        }
        text += ']';
        it->second = shared(std::move(text));
        return it->second;
    }

    // The events the viewers of `view` see, as read by viewers interested
    // in none of them.
    const ListPieces& event_list(std::size_t view, unsigned shape) {
        auto [it, added] = event_lists_.try_emplace({view, shape});
        ListPieces& list = it->second;
        if (!added) return list;
        std::string text = "[";
        list.spans.resize(events_.size());
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (!views_[view].events[i]) continue;
            if (text.size() > 1) text += ',';
            const std::size_t start = text.size();
            text += *event_piece(i, shape, false);
            list.spans[i] = {start, text.size()};
        }
        text += ']';
        list.text = shared(std::move(text));
        return list;
    }

    const Text& event_piece(std::size_t i, unsigned shape, bool interested) {
        auto& pieces = event_pieces_[(shape & 2 ? 1 : 0) + (interested ? 2 : 0)];
        pieces.resize(events_.size());
        Text& piece = pieces[i];
        if (!piece) {
            Json event = member_event_view(events_[i], interested);
            if (!(shape & 2)) strip_community_feature_permissions(event);
            piece = shared(compact(event));
        }
        return piece;
    }

    // The document's ban list as a viewer who may ban reads it: an empty
    // list when there is none.
    const Text& bans_text(unsigned flags) {
        const bool features = (flags & kFeatures) != 0;
        Text& text = ban_texts_->texts[features ? 1 : 0];
        std::call_once(ban_texts_->made[features ? 1 : 0], [&] {
            if (bans_ == nullptr) {
                text = empty_list_;
            } else if (features) {
                std::string written;
                bans_->append_compact(written);
                text = shared(std::move(written));
            } else {
                Json stripped = bans_->to_json();
                strip_community_feature_permissions(stripped);
                text = shared(compact(stripped));
            }
        });
        return text;
    }

    const CommunityDocument& document_;
    const CommunityState& state_;
    const EventIndex& index_;
    const OnlineUsers& online_users_;
    const bool sfu_available_;
    const WallClock& clock_;
    // Whether the batch builds one viewer's message (a command's
    // requester's) rather than a broadcast's.
    const bool lone_;
    const JsonItems rooms_, categories_, members_, events_;
    const HeldPart* const bans_;
    const std::shared_ptr<const MemberIndex> member_index_;
    const std::shared_ptr<MemberTexts> member_texts_;
    const std::shared_ptr<BanTexts> ban_texts_;
    // By the room's place in the document's rooms; null where not kept.
    const std::vector<std::shared_ptr<RoomText>> room_texts_;
    const std::shared_ptr<FrameTexts> frame_texts_;
    // The last broadcast's answers, and whether they hold for this one.
    std::shared_ptr<const RoomAnswers> last_answers_;
    std::shared_ptr<const RoomAnswers::Grounds> grounds_;
    std::unordered_map<const Json*, std::size_t> room_places_;
    // By room, its place among the last broadcast's rooms when its answers
    // carry over (kNowhere when not); found when first needed.
    static constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> last_places_;
    bool distinct_ids_ = false;
    bool reuse_answers_ = false;
    Text devices_;
    const Text empty_list_ = shared("[]");
    const Text punctuation_ = shared("[,]");
    std::array<Text, 2> revisions_;

    // Room indices in position order.
    std::vector<std::size_t> room_order_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> interests_;
    // The members an overwrite names.
    std::shared_ptr<const TextSet> member_targets_;

    std::map<std::string, std::size_t> view_index_;
    std::vector<ViewerChannels> views_;
    std::vector<std::array<Text, 4>> own_members_;
    std::array<std::optional<ListPieces>, 16> room_lists_;
    std::map<std::pair<std::size_t, unsigned>, std::vector<std::string_view>> room_slices_;
    std::map<std::pair<std::size_t, bool>, Text> category_lists_;
    // By features, plus 2 when interested.
    std::array<std::vector<Text>, 4> event_pieces_;
    std::map<std::pair<std::size_t, unsigned>, ListPieces> event_lists_;
    std::unordered_map<std::string, SharedTextPtr> texts_;
};

}  // namespace

Json member_device_list(StateRef document) {
    return member_devices_of(document.members(), document.items(LongList::devices));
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
    snapshot["defaultVoiceParticipants"] = large ? kMeshVoiceRoomPlaces : kSmallVoiceRoomPlaces;
    snapshot["maxVoiceParticipants"] =
        !large ? kSmallVoiceRoomPlaces : (sfu_available ? kLargestVoiceRoomPlaces : kMeshVoiceRoomPlaces);
    if (auto* rooms = array_member(snapshot, "rooms"))
        for (Json& room : *rooms) {
            if (!large) trim_user_limit(room);
            if (!viewer.voice_quality_v2) trim_call_quality(room);
        }
    if (!viewer.community_features) strip_community_feature_permissions(snapshot);
    snapshot["devices"] = member_devices;
    if (!viewer.moderation) trim_moderation(snapshot);

    Json message = Json::object();
    message["snapshot"] = std::move(snapshot);
    message["type"] = "snapshot";
    return message;
}

std::vector<SharedTextPtr> snapshot_message_texts(const CommunityDocument& document, const EventIndex& index,
                                                  std::span<const SnapshotViewer> viewers,
                                                  const OnlineUsers& online_users, bool sfu_available,
                                                  const WallClock& clock) {
    SnapshotListCache nothing_kept;
    return snapshot_message_texts(document, index, SnapshotLists::of(document.lists), nothing_kept, viewers,
                                  online_users, sfu_available, clock);
}

std::vector<SharedTextPtr> snapshot_message_texts(const CommunityDocument& document, const EventIndex& index,
                                                  const SnapshotLists& lists, SnapshotListCache& cache,
                                                  std::span<const SnapshotViewer> viewers,
                                                  const OnlineUsers& online_users, bool sfu_available,
                                                  const WallClock& clock) {
    std::vector<SharedTextPtr> texts;
    texts.reserve(viewers.size());
    // A lone viewer (the requester of a command) is built the same way: the
    // lists are written straight from the document instead of being copied
    // into a snapshot first.
    Batch batch(document, index, lists, cache.kept(), online_users, sfu_available, clock, viewers.size() == 1);
    for (const SnapshotViewer& viewer : viewers) texts.push_back(batch.text_for(viewer));
    batch.keep_answers(cache.kept());
    return texts;
}

}  // namespace tw
