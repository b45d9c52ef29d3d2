#include "messaging/activity.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "edge/front_end.hpp"
#include "server/store_writer.hpp"
#include "store/metadata_edit.hpp"
#include "store/store.hpp"

namespace tw {

namespace {

// Sequences travel as JSON numbers that clients read as doubles.
constexpr std::uint64_t kMaxReadSequence = (std::uint64_t{1} << 53) - 1;

std::uint64_t latest_sequence(const RoomEventIndex& room) {
    return room.sequences.empty() ? 0 : room.sequences.rbegin()->first;
}

// A stored or pending position when it belongs to `generation`.
std::optional<std::uint64_t> position_in(const Json& read, std::string_view generation) {
    if (!is_text(field(read, "generation"), generation)) return std::nullopt;
    return unsigned_integer(field(read, "sequence"));
}

const Json& stored_read(StateRef document, std::string_view member_id, std::string_view room_id) {
    return field(document.activity_reads_of(member_id), room_id);
}

// The event in an indexed slot; null for none.
const Json& event_at(const CommunityDocument& document, std::size_t slot) {
    static const Json none;
    const Json* event = document.events.at_slot(slot);
    return event != nullptr ? *event : none;
}

// The ids the member's devices are known by as "commit" targets: each
// device whose first record gives the member as its account, and the
// member id itself unless a device record claims that id.
std::vector<std::string_view> commit_targets_of(const StateLists& lists, std::string_view member_id) {
    std::vector<std::string_view> targets;
    std::unordered_set<std::string_view, KeyedStringHash, StringKeyEqual> seen;
    for (const Json& record : lists.items(LongList::devices)) {
        if (!record.is_object()) continue;
        const Json& id = field(record, "id");
        if (!id.is_string()) continue;
        const std::string_view device_id = id.get_ref<const std::string&>();
        if (!seen.insert(device_id).second) continue;
        if (str_field(record, "accountId") == member_id) targets.push_back(device_id);
    }
    if (!seen.contains(member_id)) targets.push_back(member_id);
    return targets;
}

// The smallest sequence of a commit that admitted one of the member's
// devices to the room.
std::optional<std::uint64_t> first_admitting_commit(const RoomActivityIndex& room,
                                                    std::span<const std::string_view> targets) {
    std::optional<std::uint64_t> first;
    for (const std::string_view target : targets)
        if (const auto it = room.first_commits.find(target); it != room.first_commits.end())
            first = std::min(first.value_or(it->second), it->second);
    return first;
}

// The counts come from the room's activity index, kept with the event
// index, so a summary does not read the room's events.
Json room_activity(const CommunityDocument& document, const RoomEventIndex& room, const Json& record,
                   std::string_view member_id, bool suppress_broadcast,
                   std::optional<std::vector<std::string_view>>& commit_targets) {
    const std::string_view room_id = room.room_id;
    const std::string generation(str_field(event_at(document, *room.first_init), "id"));
    const std::uint64_t latest = latest_sequence(room);
    const auto stored = position_in(stored_read(document, member_id, room_id), generation);
    const std::uint64_t read_sequence = stored ? std::min(*stored, latest) : 0;
    const Json& share = field(record, "shareHistory");
    const bool counts_from_read = !(share.is_boolean() && !share.get<bool>()) ||
                                  is_text(field(record, "creatorId"), member_id);
    std::optional<std::uint64_t> first_commit;
    if (!counts_from_read) {
        if (!commit_targets) commit_targets = commit_targets_of(document.lists, member_id);
        first_commit = first_admitting_commit(room.activity, *commit_targets);
    }
    // In a room that keeps its history from later members, nothing before
    // the member's first admitted device counts, and a member never
    // admitted has nothing unread.
    const std::uint64_t from = counts_from_read ? read_sequence
                               : first_commit   ? std::max(read_sequence, *first_commit)
                                                : latest;
    const auto unread = static_cast<std::uint32_t>(unread_above(room.activity, member_id, from));
    const auto mentions = static_cast<std::uint32_t>(mentions_above(room.activity, member_id, from, suppress_broadcast));
    return Json{{"roomId", room_id},        {"generation", generation}, {"sequence", latest},
                {"readSequence", read_sequence}, {"unread", unread},         {"mentions", mentions}};
}

// The positions the request moves forward, by room id. A failing item fails
// the whole request.
Result<std::map<std::string, Json>> forward_reads(const CommunityDocument& document, const EventIndex& index,
                                                  const ResolvedMember& member, const Json& reads) {
    const std::string_view member_id = member.user_id;
    // For several items, the first room of each id found once rather than
    // by a walk of the rooms for each item.
    std::unordered_map<std::string_view, const Json*> rooms;
    if (reads.size() > 1)
        for (const Json& room : document.whole_state().rooms()) rooms.try_emplace(id_of(room), &room);
    std::map<std::string, Json> pending;
    for (const Json& item : reads) {
        const std::string room_id(str_field(item, "roomId"));
        if (auto parsed = parse_uuid_text(room_id); !parsed) return fail(std::move(parsed.error()));
        const auto sequence = unsigned_integer(field(item, "sequence"));
        if (!sequence || *sequence > kMaxReadSequence) return fail("Invalid sequence");
        const auto room = rooms.find(room_id);
        const auto channel = room != rooms.end() ? resolve_channel_element(document, *room->second)
                                                 : resolve_channel(document, room_id);
        if (!channel || !has_permission(member, "viewChannel", *channel)) continue;
        const auto generation = room_init_event_id(document, index, room_id);
        if (!generation || str_field(item, "generation") != *generation) continue;
        if (*sequence > latest_sequence(*index.room(room_id))) continue;
        std::uint64_t current = position_in(stored_read(document, member_id, room_id), *generation).value_or(0);
        if (const auto it = pending.find(room_id); it != pending.end())
            current = std::max(current, position_in(it->second, *generation).value_or(0));
        if (*sequence > current)
            pending.insert_or_assign(room_id, Json{{"generation", *generation}, {"sequence", *sequence}});
    }
    return pending;
}

// The positions a body asks for as forward_reads gives them when every
// one passes its checks: per room, the furthest. None for a body whose
// reads are no list, too many, or of a shape the checks refuse.
std::optional<std::map<std::string, Json>> reads_asked(const Json& body) {
    const Json& reads = field(body, "reads");
    if (!reads.is_array() || reads.size() > kMaxActivityReads) return std::nullopt;
    std::map<std::string, Json> asked;
    for (const Json& item : reads) {
        const auto sequence = unsigned_integer(field(item, "sequence"));
        const Json& generation = field(item, "generation");
        if (!sequence || *sequence > kMaxReadSequence || !generation.is_string()) return std::nullopt;
        const std::string_view generation_text = text_of(generation);
        auto [at, added] = asked.try_emplace(std::string(str_field(item, "roomId")),
                                             Json{{"generation", generation_text}, {"sequence", *sequence}});
        if (added) continue;
        if (position_in(at->second, generation_text) == std::nullopt) return std::nullopt;
        if (*sequence > *position_in(at->second, generation_text)) at->second["sequence"] = *sequence;
    }
    return asked;
}

// Moves the member's positions in `reads` forward on the working copy; a
// position a staged change moved further stays where it is.
MetadataChange reads_moved(std::string_view member_id, const std::map<std::string, Json>& reads) {
    return [member_id, &reads](CommunityDocument& working) -> Result<void> {
        for (const auto& [room_id, read] : reads) {
            const std::string generation(str_field(read, "generation"));
            const auto staged = position_in(stored_read(working, member_id, room_id), generation);
            if (staged && *staged >= unsigned_integer(field(read, "sequence")).value_or(0)) continue;
            Json& mine = working.lists.edit_entry(LongList::activity_reads, member_id);
            if (!mine.is_object()) mine = Json::object();
            mine[room_id] = read;
        }
        return {};
    };
}

}  // namespace

std::optional<ActivityAhead> prepare_activity_ahead(const CommittedStateShelf& head, std::string_view member_id,
                                                    const Json& body) {
    auto asked = reads_asked(body);
    if (!asked || asked->empty()) return std::nullopt;
    auto permit = early_change_permit();
    if (!permit) return std::nullopt;
    ActivityAhead ahead{head.get(), std::move(*asked), std::optional<DocumentChange>(), std::move(*permit)};
    ahead.prepared = prepare_metadata_edit(ahead.base, reads_moved(member_id, ahead.reads));
    return ahead;
}

std::optional<std::string_view> room_init_event_id(const CommunityDocument& document, const EventIndex& index,
                                                   std::string_view room_id) {
    const RoomEventIndex* room = index.room(room_id);
    if (room == nullptr || !room->first_init) return std::nullopt;
    const Json* init = document.events.at_slot(*room->first_init);
    if (init == nullptr) return std::nullopt;
    return str_field(*init, "id");
}

Json room_activity_summary(const CommunityDocument& document, const EventIndex& index, const ResolvedMember& member,
                           bool suppress_broadcast) {
    const std::string_view member_id = member.user_id;
    Json rooms = Json::array();
    std::optional<std::vector<std::string_view>> commit_targets;
    // Each room judged by the record at hand, not looked up again by its id.
    ChannelVisibility visibility(document, member);
    for (const Json& record : document.whole_state().rooms()) {
        const std::string_view room_id = str_field(record, "id");
        if (!visibility.may_view(record)) continue;
        const RoomEventIndex* room = index.room(room_id);
        if (room == nullptr || !room->first_init) continue;
        rooms.push_back(room_activity(document, *room, record, member_id, suppress_broadcast, commit_targets));
    }
    return rooms;
}

Later<Result<HttpResponse>> record_activity_reads(ServerState& state, std::string_view member_id, const Json& body,
                                                  std::int64_t now, ActivityAhead* ahead) {
    using Reply = Later<Result<HttpResponse>>;
    const CommunityDocument& document = state.store.document();
    if (!standing(state.store, member_id).active())
        return Reply::ready(json_error_response(403, "Community access required"));

    auto& windows = state.messaging.activity_request_windows;
    auto& openings = state.messaging.activity_window_openings;
    while (!openings.empty() && static_cast<std::int64_t>(openings.front().first) + 60 <= now) {
        // A window opened again since is not this one.
        const auto over = windows.find(openings.front().second);
        if (over != windows.end() && over->second.start == openings.front().first) windows.erase(over);
        openings.pop_front();
    }
    auto [window, opened] = windows.try_emplace(std::string(member_id));
    // One the front has not reached yet (the clock went back) is over too.
    if (!opened && static_cast<std::int64_t>(window->second.start) + 60 <= now) {
        window->second = CountingWindow{};
        opened = true;
    }
    if (opened) {
        window->second.start = static_cast<std::uint64_t>(now);
        openings.emplace_back(window->second.start, member_id);
    }
    if (++window->second.count > kActivityRequestsPerWindow) return Reply::ready(HttpResponse::with_status(429));

    const Json& reads = field(body, "reads");
    if (!reads.is_array()) return Reply::ready(fail("Invalid read receipts"));
    if (reads.size() > kMaxActivityReads) return Reply::ready(fail("Too many read receipts"));
    auto pending = forward_reads(document, state.store.event_index(), resolve_member(state.store, member_id), reads);
    if (!pending) return Reply::ready(fail(std::move(pending.error())));
    // The state row alone changes: the events, the audit log and the event
    // index stay as they are. Made ahead on the head it would be made on
    // now, with the positions the checks let through, it is the same change.
    auto prepared = ahead != nullptr && ahead->reads == *pending && state.store.head_is(ahead->base)
                        ? std::move(ahead->prepared)
                        : prepare_metadata_edit(state.store, reads_moved(member_id, *pending));
    Reply reply;
    const bool suppress = is_true(field(field(body, "settings"), "suppressBroadcast"));
    stage_change(state, std::move(prepared),
                 [reply, member = std::string(member_id), suppress](ServerState& state, const Result<bool>& written) {
                     if (!written) {
                         reply.give(fail(written.error()));
                         return;
                     }
                     const CommunityDocument& current = state.store.document();
                     reply.give(json_response(Json{{"id", field(current.state, "id")},
                                                   {"rooms", room_activity_summary(current, state.store.event_index(),
                                                                                   resolve_member(state.store, member),
                                                                                   suppress)}}));
                 });
    return reply;
}

}  // namespace tw
