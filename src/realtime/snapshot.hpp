#pragma once
// The picture of the community that one connected viewer receives.
//
// A pure projection of the document for one viewer: the rooms and
// categories the viewer may see, every member with presence, the roles, the
// bans when the viewer may ban, the scheduled events the viewer may see,
// the revisions and the feature flags. It is built for every live connection
// on every dirty snapshot tick, so each list is walked once and nothing is
// asked twice: the viewer is resolved once, each room and category once.
//
// Public API
//   OnlineUsers          the member ids of all live connections
//   community_snapshot   the snapshot object for one viewer
//   Its parts, for the broadcast that builds many viewers at once:
//                        ViewerChannels, viewer_channels, snapshot_room,
//                        snapshot_member

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/shared_text_set.hpp"
#include "base/time.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"
#include "community/event_index.hpp"

namespace tw {

// Who is online: the member ids of the live connections, read in place from
// the connection table's index of members, held as its shared set (which
// outlives the lock), or a set of its own.
class OnlineUsers {
public:
    OnlineUsers() = default;
    OnlineUsers(std::initializer_list<std::string> ids) : own_(ids) {}
    explicit OnlineUsers(const TextMap<std::vector<Id16>>& connections_of) : connections_of_(&connections_of) {}
    explicit OnlineUsers(std::shared_ptr<const SharedTextSet> shared) : shared_(std::move(shared)) {}

    void insert(std::string id) { own_.insert(std::move(id)); }
    bool contains(std::string_view id) const {
        if (shared_) return shared_->contains(id);
        return connections_of_ != nullptr ? connections_of_->contains(id) : own_.contains(id);
    }
    std::size_t size() const {
        if (shared_) return shared_->size();
        return connections_of_ != nullptr ? connections_of_->size() : own_.size();
    }
    // The shared set read, when it is one: never changed once made, so the
    // same set gives the same answers for as long as it is held. Null for a
    // set of any other kind.
    const std::shared_ptr<const SharedTextSet>& shared_set() const { return shared_; }

private:
    TextSet own_;
    const TextMap<std::vector<Id16>>* connections_of_ = nullptr;
    std::shared_ptr<const SharedTextSet> shared_;
};

// A legacy client gets at most this many roles.
inline constexpr std::size_t kLegacyRoleLimit = 50;

// The snapshot of `document` (with `index`, its event index) for the member
// `viewer` (the empty text for a connection without a member id).
// `permissions_v2` is false for a legacy client, which gets no overwrites,
// no availability or status and a reduced role list. A member's status text
// is emptied once its expiry (milliseconds since the epoch) is not after
// `clock`'s now. Never fails.
Json community_snapshot(const CommunityDocument& document, const EventIndex& index, std::string_view viewer,
                        bool permissions_v2, const OnlineUsers& online_users,
                        const WallClock& clock = system_wall_clock());

// ---- Its parts ---------------------------------------------------------------
//
// A snapshot is these parts put together; a caller that builds the parts
// once and puts them together for many viewers gets exactly what
// community_snapshot gives each of them.

// What the viewer's permissions decide: for each element of the document's
// "rooms", "categories" and "scheduledEvents", whether the snapshot lists it;
// and whether the viewer sees the bans. Viewers with the same answers differ
// only in their own member entry and their interest in events.
struct ViewerChannels {
    std::vector<bool> rooms;
    std::vector<bool> categories;
    std::vector<bool> events;
    bool sees_bans = false;
};
ViewerChannels viewer_channels(StateRef document, std::string_view viewer);
// The same with the viewer's member record (the first with its id) already
// found, or null: the document's "members" are not read.
ViewerChannels viewer_channels(StateRef document, std::string_view viewer, const Json* member_record);
// The same with the answers for some rooms known: `known_rooms` is empty or
// holds, for each element of the document's "rooms", the answer when known.
// The rooms' ids must be distinct when any answer is given.
ViewerChannels viewer_channels(StateRef document, std::string_view viewer, const Json* member_record,
                               std::span<const std::optional<bool>> known_rooms);

// A listed room as the snapshot carries it; the snapshot lists the rooms in
// position order (ordered_by_position), which the projection leaves alone.
Json snapshot_room(const CommunityDocument& document, const EventIndex& index, const Json& room,
                   bool permissions_v2);

// A member as the snapshot carries it; `is_viewer` when the member's text
// "id" is the viewer's.
Json snapshot_member(const Json& member, bool is_viewer, bool permissions_v2, const OnlineUsers& online_users,
                     const WallClock& clock);

}  // namespace tw
