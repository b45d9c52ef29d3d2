#include "realtime/snapshot_messages.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "activities/community_events.hpp"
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
void trim_user_limit(Json& room) {
    if (room.is_object()) cap_unsigned(room.get_ref<Json::object_t&>(), "userLimit", kSmallVoiceLimit);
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
// flags and whether it sees the bans) with five lists spliced in. Each list
// element is serialised once per shape it takes: rooms per flag combination
// that changes them, members per client kind (with the viewer's own entry
// apart when the viewer is invisible), events with and without the viewer's
// interest. What a viewer may see is worked out once per set of roles.
// Stripping community-feature names from the snapshot is stripping them from
// each of its values, and from each element of a list, so the elements are
// stripped one by one.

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

enum class Slot { members, rooms, categories, events, devices };

std::optional<Slot> slot_of(std::string_view key) {
    if (key == "members") return Slot::members;
    if (key == "rooms") return Slot::rooms;
    if (key == "categories") return Slot::categories;
    if (key == "scheduledEvents") return Slot::events;
    if (key == "devices") return Slot::devices;
    return std::nullopt;
}

// The message text around the spliced lists: each segment's text comes
// before its slot, `tail` after the last.
struct Frame {
    std::vector<std::pair<std::string, Slot>> segments;
    std::string tail;
};

// One serialised list: the text and where each element's text ends.
struct ListText {
    std::string text;
    std::vector<std::size_t> ends;
};

using Pieces = std::vector<std::optional<std::string>>;

// What one distinct message text is made of.
struct Plan {
    const Frame* frame = nullptr;
    const ListText* members = nullptr;
    // The viewer's own member entries, by position, when they differ.
    std::vector<std::pair<std::size_t, std::string>> own_members;
    const std::string* rooms = nullptr;
    const std::string* categories = nullptr;
    std::string events;
    const std::string* devices = nullptr;
};

// Fewer texts than this per thread are not worth a thread.
constexpr std::size_t kTextsPerThread = 8;
constexpr unsigned kMaxWriters = 8;
// Room for the frame's short values around the lists.
constexpr std::size_t kFrameReserve = 4096;

std::string compact(const Json& value) {
    std::string text;
    json_compact_append(value, text);
    return text;
}

// Message buffers are large (the member list alone is hundreds of
// kilobytes) and a broadcast writes hundreds of them every tick; fresh
// memory costs a page fault per page, more than writing the text. A buffer
// whose last reference is dropped (its message delivered) comes back here
// and the next broadcast writes into it. The pool keeps no more free
// buffers than the latest broadcast wrote, so it shrinks with the audience.
class BufferPool {
public:
    static const std::shared_ptr<BufferPool>& instance() {
        static const auto pool = std::make_shared<BufferPool>();
        return pool;
    }

    std::unique_ptr<std::string> take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<std::string>();
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }

    // Shares `buffer` as a message text that returns here when released.
    static SharedText share(std::unique_ptr<std::string> buffer) {
        return SharedText(buffer.release(), [pool = instance()](const std::string* text) {
            std::unique_ptr<std::string> owned(const_cast<std::string*>(text));
            owned->clear();
            std::lock_guard lock(pool->mutex_);
            if (pool->free_.size() < pool->keep_) pool->free_.push_back(std::move(owned));
        });
    }

    void keep_at_most(std::size_t count) {
        std::vector<std::unique_ptr<std::string>> dropped;
        std::lock_guard lock(mutex_);
        keep_ = count;
        while (free_.size() > keep_) {
            dropped.push_back(std::move(free_.back()));
            free_.pop_back();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::string>> free_;
    std::size_t keep_ = 0;
};

class Batch {
public:
    Batch(const CommunityDocument& document, const EventIndex& index, const OnlineUsers& online_users,
          bool sfu_available, const WallClock& clock)
        : document_(document),
          state_(document.state),
          index_(index),
          online_users_(online_users),
          sfu_available_(sfu_available),
          clock_(clock),
          rooms_(array_field(state_, "rooms")),
          categories_(array_field(state_, "categories")),
          members_(array_field(state_, "members")),
          events_(array_field(state_, "scheduledEvents")),
          devices_(compact(member_device_list(state_))) {
        for (const Json* room : ordered_by_position(rooms_, PositionOrder::ascending))
            room_order_.push_back(static_cast<std::size_t>(room - rooms_.data()));
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const std::string_view id = str_field(members_[i], "id");
            first_member_.emplace(id, i);
            if (is_text(field(members_[i], "availability"), "invisible")) invisible_members_[id].push_back(i);
        }
        for (const auto channels : {rooms_, categories_})
            for (const Json& channel : channels)
                for (const Json& entry : array_field(channel, "overwrites"))
                    if (str_field(entry, "type") == "member") member_targets_.emplace(str_field(entry, "targetId"));
        for (std::size_t i = 0; i < events_.size(); ++i)
            for (const Json& id : array_field(events_[i], "interestedIds"))
                if (id.is_string()) {
                    auto& list = interests_[id.get_ref<const std::string&>()];
                    if (list.empty() || list.back() != i) list.push_back(i);
                }
        for (auto it = state_.begin(); it != state_.end(); ++it)
            if (!slot_of(it.key())) reduced_.state[it.key()] = *it;
    }

    // The message of `viewer`, as the index of its text among the distinct
    // ones: everything the text is made of is built here, once.
    std::size_t plan(const SnapshotViewer& viewer) {
        const unsigned flags = flag_bits(viewer);
        const std::string_view id = viewer.member_id;
        const Json* member = nullptr;
        if (auto found = first_member_.find(id); found != first_member_.end() && !id.empty())
            member = &members_[found->second];
        const std::size_t view = view_of(id, member);
        const ViewerChannels& channels = views_[view];

        std::vector<std::size_t> interested;
        if (auto found = interests_.find(id); found != interests_.end())
            for (std::size_t event : found->second)
                if (channels.events[event]) interested.push_back(event);
        // Only an invisible member's own entry reads differently for it.
        const bool own_entry = (flags & kV2) && invisible_members_.contains(id);

        std::string key = std::to_string(flags) + '|' + std::to_string(view) + '|';
        for (std::size_t event : interested) key += std::to_string(event) + ',';
        if (own_entry) key.append("|").append(id);
        auto [known, added] = plan_index_.emplace(std::move(key), plans_.size());
        if (!added) return known->second;

        const bool features = (flags & kFeatures) != 0;
        Plan& planned = plans_.emplace_back();
        planned.frame = &frame_for(viewer, flags, channels.sees_bans, member);
        planned.members = &member_list(flags);
        if (own_entry)
            for (std::size_t i : invisible_members_.at(id)) {
                std::string text;
                append_member(text, members_[i], true, (flags & kV2) != 0, features);
                planned.own_members.emplace_back(i, std::move(text));
            }
        planned.rooms = &rooms_text(view, flags);
        planned.categories = &categories_text(view, flags);
        planned.events = events_text(view, features, interested);
        planned.devices = &devices_;
        return known->second;
    }

    // The distinct texts, in the order planned, written by up to `threads`
    // threads: writing hundreds of large texts into fresh memory is most
    // of the work, and the plans only read what planning built.
    std::vector<SharedText> write_all(unsigned threads) const {
        std::vector<SharedText> texts(plans_.size());
        std::atomic<std::size_t> next = 0;
        std::exception_ptr failure;
        std::mutex failure_mutex;
        const auto work = [&] {
            try {
                for (std::size_t i; (i = next.fetch_add(1)) < plans_.size();)
                {
                    auto buffer = BufferPool::instance()->take();
                    write(plans_[i], *buffer);
                    texts[i] = BufferPool::share(std::move(buffer));
                }
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        };
        BufferPool::instance()->keep_at_most(plans_.size());
        std::vector<std::jthread> helpers;
        const std::size_t wanted = std::min<std::size_t>(threads, plans_.size() / kTextsPerThread);
        for (std::size_t t = 1; t < wanted; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads, same texts
            }
        }
        work();
        helpers.clear();
        if (failure) std::rethrow_exception(failure);
        return texts;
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
            if (member_targets_.contains(id)) key.append("\n").append(id);
        } else {
            key = "nobody";
        }
        auto [it, added] = view_index_.emplace(std::move(key), views_.size());
        if (added) views_.push_back(viewer_channels(state_, id));
        return it->second;
    }

    static void write(const Plan& plan, std::string& out) {
        out.reserve(plan.frame->tail.size() + plan.members->text.size() + plan.rooms->size() +
                    plan.categories->size() + plan.events.size() + plan.devices->size() + kFrameReserve);
        for (const auto& [text, slot] : plan.frame->segments) {
            out += text;
            switch (slot) {
                case Slot::members: write_members(out, plan); break;
                case Slot::rooms: out += *plan.rooms; break;
                case Slot::categories: out += *plan.categories; break;
                case Slot::events: out += plan.events; break;
                case Slot::devices: out += *plan.devices; break;
            }
        }
        out += plan.frame->tail;
    }

    // The member list with the viewer's own entries put in.
    static void write_members(std::string& out, const Plan& plan) {
        const ListText& list = *plan.members;
        std::size_t copied = 0;
        for (const auto& [i, text] : plan.own_members) {
            const std::size_t start = i == 0 ? 1 : list.ends[i - 1] + 1;
            out.append(list.text, copied, start - copied);
            out += text;
            copied = list.ends[i];
        }
        out.append(list.text, copied);
    }

    // The frame is the message of the document without the five lists, for
    // a viewer with the same flags and the same answer on bans: the viewer's
    // own member record is all the document needs to give that answer.
    const Frame& frame_for(const SnapshotViewer& viewer, unsigned flags, bool sees_bans, const Json* member) {
        auto& frame = frames_[flags * 2 + (sees_bans ? 1 : 0)];
        if (frame) return *frame;
        reduced_.state["members"] = member != nullptr ? Json::array({*member}) : Json::array();
        const Json message =
            snapshot_message(reduced_, index_, viewer, online_users_, sfu_available_, Json::array(), clock_);
        frame.emplace();
        std::string text = R"({"snapshot":{)";
        bool first = true;
        for (const auto& [key, value] : message["snapshot"].items()) {
            if (!first) text += ',';
            first = false;
            json_compact_append(Json(key), text);
            text += ':';
            if (const auto slot = slot_of(key)) {
                frame->segments.emplace_back(std::move(text), *slot);
                text.clear();
            } else {
                json_compact_append(value, text);
            }
        }
        text += R"(},"type":"snapshot"})";
        frame->tail = std::move(text);
        return *frame;
    }

    const ListText& member_list(unsigned flags) {
        const bool v2 = (flags & kV2) != 0, features = (flags & kFeatures) != 0;
        auto& built = member_lists_[(v2 ? 1 : 0) + (features ? 2 : 0)];
        if (!built) {
            ListText& list = built.emplace();
            list.text = "[";
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (i > 0) list.text += ',';
                append_member(list.text, members_[i], false, v2, features);
                list.ends.push_back(list.text.size());
            }
            list.text += ']';
        }
        return *built;
    }

    void append_member(std::string& out, const Json& member, bool is_viewer, bool v2, bool features) {
        Json entry = snapshot_member(member, is_viewer, v2, online_users_, clock_);
        if (!features) strip_community_feature_permissions(entry);
        json_compact_append(entry, out);
    }

    const std::string& rooms_text(std::size_t view, unsigned flags) {
        const unsigned shape = room_shape(flags);
        auto [it, added] = room_lists_.try_emplace({view, shape});
        if (!added) return it->second;
        std::string& text = it->second;
        Pieces& pieces = room_pieces_[shape];
        pieces.resize(rooms_.size());
        text = "[";
        for (std::size_t i : room_order_) {
            if (!views_[view].rooms[i]) continue;
            if (text.size() > 1) text += ',';
            if (!pieces[i]) {
                Json room = snapshot_room(document_, index_, rooms_[i], (flags & kV2) != 0);
                if (!(flags & kLarge)) trim_user_limit(room);
                if (!(flags & kQuality)) trim_call_quality(room);
                if (!(flags & kFeatures)) strip_community_feature_permissions(room);
                pieces[i] = compact(room);
            }
            text += *pieces[i];
        }
        text += ']';
        return text;
    }

    const std::string& categories_text(std::size_t view, unsigned flags) {
        const bool features = (flags & kFeatures) != 0;
        auto [it, added] = category_lists_.try_emplace({view, features});
        if (!added) return it->second;
        std::string& text = it->second;
        text = "[";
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
        return text;
    }

    std::string events_text(std::size_t view, bool features, const std::vector<std::size_t>& interested) {
        std::string out = "[";
        auto next_interest = interested.begin();
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (!views_[view].events[i]) continue;
            if (out.size() > 1) out += ',';
            while (next_interest != interested.end() && *next_interest < i) ++next_interest;
            const bool is_interested = next_interest != interested.end() && *next_interest == i;
            Pieces& pieces = event_pieces_[(features ? 1 : 0) + (is_interested ? 2 : 0)];
            pieces.resize(events_.size());
            if (!pieces[i]) {
                Json event = member_event_view(events_[i], is_interested);
                if (!features) strip_community_feature_permissions(event);
                pieces[i] = compact(event);
            }
            out += *pieces[i];
        }
        out += ']';
        return out;
    }

    const CommunityDocument& document_;
    const CommunityState& state_;
    const EventIndex& index_;
    const OnlineUsers& online_users_;
    const bool sfu_available_;
    const WallClock& clock_;
    const std::span<const Json> rooms_, categories_, members_, events_;
    const std::string devices_;

    // Room indices in position order.
    std::vector<std::size_t> room_order_;
    std::unordered_map<std::string_view, std::size_t> first_member_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> invisible_members_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> interests_;
    std::unordered_set<std::string_view> member_targets_;
    // The document without the lists that are spliced in.
    CommunityDocument reduced_;

    std::map<std::string, std::size_t> view_index_;
    std::vector<ViewerChannels> views_;
    std::array<std::optional<Frame>, 64> frames_;
    std::array<std::optional<ListText>, 4> member_lists_;
    std::array<Pieces, 16> room_pieces_;
    std::map<std::pair<std::size_t, unsigned>, std::string> room_lists_;
    std::map<std::pair<std::size_t, bool>, std::string> category_lists_;
    std::array<Pieces, 4> event_pieces_;
    std::unordered_map<std::string, std::size_t> plan_index_;
    // Stable addresses: plans point into the caches above.
    std::deque<Plan> plans_;
};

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

std::vector<SharedText> snapshot_message_texts(const CommunityDocument& document, const EventIndex& index,
                                               std::span<const SnapshotViewer> viewers,
                                               const OnlineUsers& online_users, bool sfu_available,
                                               const WallClock& clock) {
    std::vector<SharedText> texts;
    texts.reserve(viewers.size());
    // A lone viewer (a broadcast to one connection) has nothing to share.
    if (viewers.size() == 1) {
        texts.push_back(std::make_shared<const std::string>(json_compact(snapshot_message(
            document, index, viewers[0], online_users, sfu_available, member_device_list(document.state), clock))));
        return texts;
    }
    Batch batch(document, index, online_users, sfu_available, clock);
    std::vector<std::size_t> plans;
    plans.reserve(viewers.size());
    for (const SnapshotViewer& viewer : viewers) plans.push_back(batch.plan(viewer));
    const auto distinct = batch.write_all(std::max(1u, std::min(kMaxWriters, std::thread::hardware_concurrency())));
    for (std::size_t plan : plans) texts.push_back(distinct[plan]);
    return texts;
}

}  // namespace tw
