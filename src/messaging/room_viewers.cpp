/*
 * Answers which live connections may view a room from an index held in the server state, so that
 * rights are judged per member and not again at each push. Both public calls first bring the index
 * up to date with the rights version and the connection table, then build the room's member set if
 * it is missing, and only then read it. The member sets and the sender lists made from them are
 * dropped separately: a rights change clears both, a connection change clears the lists and
 * adjusts the sets.
 */
#include "messaging/room_viewers.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "community/domain.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

// The whole check of one member for one room.
class Judge {
public:
    explicit Judge(ServerState& state) : state_(state), document_(state.store.document()) {}

    // Access is tested first, so a member without it is turned down before any permission is
    // resolved.
    bool may_view(std::string_view member_id, const ResolvedChannel& channel) {
        const Standing standing = tw::standing(state_.store, member_id);
        return standing.access && has_permission(resolve_member(document_.state, member_id, standing.record),
                                                 permission_name(Permission::view_channel), channel);
    }
    std::optional<ResolvedChannel> channel(std::string_view room_id) const { return resolve_channel(document_, room_id); }

private:
    ServerState& state_;
    const CommunityDocument& document_;
};

// A connection leaves the index; a member whose last connection it was
// leaves every room's set.
void forget_connection(RoomViewerIndex& index, const Id16& id) {
    // An id the index does not hold is no error: a newly arrived connection also passes through
    // here before it is learned.
    const auto found = index.member_of.find(id);
    if (found == index.member_of.end()) return;
    // Taken out before the erase destroys the entry, since the name is still needed below.
    const std::string member = std::move(found->second);
    index.member_of.erase(found);
    const auto connections = index.connections_of.find(member);
    if (connections == index.connections_of.end()) return;
    std::erase(connections->second, id);
    // With another connection left, the member stays in the rooms' sets.
    if (!connections->second.empty()) return;
    index.connections_of.erase(connections);
    for (auto& [room, viewers] : index.rooms) viewers.erase(member);
}

// A live connection enters the index; a member's first connection is judged
// for every room the index holds.
void learn_connection(RoomViewerIndex& index, const Id16& id, const ConnectionEntry& entry, Judge& judge) {
    std::string member(str_field(entry.identity, "id"));
    // `first` is true only when the member has no entry yet, which relies on forget_connection
    // erasing an entry once its list is empty. The id must not be listed already, or the
    // connection would be visited twice.
    auto [connections, first] = index.connections_of.try_emplace(member);
    connections->second.push_back(id);
    index.member_of.insert_or_assign(id, member);
    if (!first) return;
    // Only rooms that already have a set are judged here; the others are judged in full when first
    // asked for.
    for (auto& [room, viewers] : index.rooms) {
        const auto channel = judge.channel(room);
        if (channel && judge.may_view(member, *channel)) viewers.insert(member);
    }
}

void catch_up(ServerState& state, Judge& judge) {
    RoomViewerIndex& index = state.messaging.room_viewers;
    const ConnectionTable& connections = state.realtime.connections;
    // Who is connected does not depend on rights, so member_of and connections_of survive this and
    // only the judged results go.
    if (index.rights_version != state.store.rights_version()) {
        index.rooms.clear();
        index.senders.clear();
        index.rights_version = state.store.rights_version();
    }
    // Any change of the connections may change a room's list.
    if (index.connections_seen != connections.version()) index.senders.clear();
    // Rebuilds from the whole table. The rooms are emptied first, so learning each connection
    // judges nothing and the sets come back on demand.
    auto reread = [&] {
        index.member_of.clear();
        index.connections_of.clear();
        index.rooms.clear();
        index.senders.clear();
        for (const auto& [id, entry] : connections) learn_connection(index, id, entry, judge);
        index.built = true;
    };
    // Forgetting before learning keeps one entry per id, even when an id already held is reported
    // again. A null `live` means the connection is gone.
    auto changed = [&](const Id16& id, const ConnectionEntry* live) {
        forget_connection(index, id);
        if (live != nullptr) learn_connection(index, id, *live, judge);
    };
    index.connections_seen = connections.catch_up(index.connections_seen, index.built, reread, changed);
}

// The members who may view `room_id`, the index caught up first; null when
// the room resolves to no channel.
const TextSet* room_viewers(ServerState& state, std::string_view room_id) {
    Judge judge(state);
    catch_up(state, judge);
    RoomViewerIndex& index = state.messaging.room_viewers;
    auto room = index.rooms.find(room_id);
    if (room == index.rooms.end()) {
        const auto channel = judge.channel(room_id);
        // A room that resolves to no channel is seen by nobody; it gets no
        // set, so the index only ever holds rooms that exist.
        if (!channel) return nullptr;
        TextSet viewers;
        // Judged once per member, however many connections that member has. An empty result is
        // stored too, so a room without viewers is not judged again at each push.
        for (const auto& [member, ids] : index.connections_of)
            if (judge.may_view(member, *channel)) viewers.insert(member);
        room = index.rooms.emplace(std::string(room_id), std::move(viewers)).first;
    }
    // Points into the index, so it must be used before a later catch-up, which may clear the sets.
    return &room->second;
}

template <class Visit>
void visit_room_viewers(const ServerState& state, const TextSet& viewers, Visit&& visit) {
    const RoomViewerIndex& index = state.messaging.room_viewers;
    const ConnectionTable& connections = state.realtime.connections;
    for (const std::string& member : viewers) {
        const auto ids = index.connections_of.find(member);
        if (ids == index.connections_of.end()) continue;
        for (const Id16& id : ids->second)
            if (const auto entry = connections.find(id); entry != connections.end()) visit(member, entry->second);
    }
}

// Both must be empty: when the table is empty but the index still holds members, the departures
// have yet to be caught up with.
bool nobody_connected(const ServerState& state) {
    return state.realtime.connections.empty() && state.messaging.room_viewers.member_of.empty();
}

}  // namespace

void for_each_room_viewer(ServerState& state, std::string_view room_id, const RoomViewerVisit& visit) {
    if (nobody_connected(state)) return;
    if (const TextSet* viewers = room_viewers(state, room_id)) visit_room_viewers(state, *viewers, visit);
}

RoomSenders room_viewer_senders(ServerState& state, std::string_view room_id) {
    if (nobody_connected(state)) return nullptr;
    const TextSet* viewers = room_viewers(state, room_id);
    if (viewers == nullptr) return nullptr;
    auto& kept = state.messaging.room_viewers.senders;
    // Looked up only after room_viewers has run, because its catch-up drops lists that no longer
    // match.
    if (const auto found = kept.find(room_id); found != kept.end()) return found->second;
    std::vector<ConnectionSender> senders;
    // One sender per connection, so a member with two connections appears twice.
    visit_room_viewers(state, *viewers,
                       [&](std::string_view, const ConnectionEntry& entry) { senders.push_back(entry.sender); });
    // Shared and const, so a caller can go on walking its list after the index has dropped it.
    auto list = std::make_shared<const std::vector<ConnectionSender>>(std::move(senders));
    kept.emplace(std::string(room_id), list);
    return list;
}

}  // namespace tw
