#include "activities/watch_together.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "activities/call_sessions.hpp"
#include "activities/video_address.hpp"
#include "base/shared_text.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "server/connection_table.hpp"
#include "server/outbound.hpp"

namespace tw {

namespace {

constexpr double kStallAdvanceSeconds = 8.0;

bool same_viewer(const WatchViewer& a, const WatchViewer& b) {
    return a.connection_id == b.connection_id && a.session_id == b.session_id;
}

// The member id of the viewer's voice session; none once the session is gone.
const std::string* viewer_user_id(const ServerState& state, const WatchViewer& viewer) {
    const auto found = state.voice.voice_sessions.find(viewer.connection_id);
    return found == state.voice.voice_sessions.end() ? nullptr : &found->second.user_id;
}

// The position held where the clock stands and playback stopped; the caller
// decides whether `updated_at` moves too.
void freeze(WatchParty& party, std::int64_t now_ms) {
    party.position = watch_position(party, now_ms);
    party.clock_running = false;
    party.playing = false;
}

// A title's length as clients count it: UTF-16 code units. The text is
// well-formed UTF-8, so every lead byte starts one scalar and a four-byte
// lead a scalar past U+FFFF, which takes two units.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;
    }
    return units;
}

void send_success(ServerState& state, const Id16& connection_id, const WatchRequest& request) {
    if (!request.request_id) return;
    answer_to(state, connection_id, Json{{"type", "success"}, {"requestId", *request.request_id}});
}

// The party's "state" object without "watching", which differs per session:
// its text without the closing brace, so each session's text ends it.
std::shared_ptr<const std::string> state_text_head(const ServerState& state, const WatchParty& party,
                                                    std::int64_t now_ms) {
    Json viewer_ids = Json::array();
    for (const WatchViewer& viewer : party.viewers)
        if (const std::string* user = viewer_user_id(state, viewer)) viewer_ids.push_back(*user);
    const std::string* host = party.viewers.empty() ? nullptr : viewer_user_id(state, party.viewers.front());
    const double position = watch_position(party, now_ms);
    Json object{{"id", party.party_id},
                {"revision", party.revision},
                {"hostId", host ? *host : std::string()},
                {"hostSessionId", party.viewers.empty() ? std::string() : party.viewers.front().session_id},
                {"viewerIds", std::move(viewer_ids)},
                {"viewers", static_cast<std::uint64_t>(party.viewers.size())},
                {"queue", Json(party.queue)},
                {"position", std::isfinite(position) ? Json(position) : Json(nullptr)},
                {"playing", party.playing},
                {"buffering", party.playing && !party.clock_running}};
    std::string text = json_compact(object);
    text.pop_back();
    return std::make_shared<const std::string>(std::move(text));
}

bool current_item_is(const WatchParty& party, const Json& item_id) {
    return !party.queue.empty() && same_json(field(party.queue.front(), "id"), item_id);
}

// The current video is gone: the next one, if any, starts from its beginning.
void restart_queue(WatchParty& party, std::int64_t now_ms) {
    party.position = 0;
    party.clock_running = party.playing = !party.queue.empty();
    party.updated_at = now_ms;
}

// The requests of the actions: each reads only its own fields, and what an
// action checks after the party is judged is held with its refusal.
struct WatchNothing {};
WatchNothing read_nothing(const Json&) { return {}; }

// "add": the video's address and its trimmed title (1 to 120 UTF-16 units).
struct WatchAddRequest {
    Result<VideoAddress> address;
    Result<std::string> title;
};
WatchAddRequest read_add(const Json& message) {
    WatchAddRequest request{normalize_video_url(field(message, "url")),
                            std::string(trim_unicode(str_field(message, "title")))};
    const std::size_t units = utf16_units(*request.title);
    if (units == 0 || units > kWatchTitleMaxUnits) request.title = fail("Name the video (up to 120 characters)");
    return request;
}

// "remove" and "next": "itemId", compared as given.
struct WatchItemRequest {
    Json item_id;
};
WatchItemRequest read_item(const Json& message) { return {field(message, "itemId")}; }

// "control" and "progress": the current video, a position within the
// longest video, then whether the host's player plays.
struct WatchPlaybackRequest {
    Json item_id;
    Result<double> position;
    Result<bool> playing;
};
WatchPlaybackRequest read_playback(const Json& message) {
    WatchPlaybackRequest request{field(message, "itemId"), 0.0, false};
    const Json& position = field(message, "position");
    const double seconds = position.is_number() ? position.get<double>() : -1;
    if (!position.is_number() || !std::isfinite(seconds) || seconds < 0 || seconds > kWatchMaxPosition)
        request.position = fail("Invalid video position");
    else
        request.position = seconds;
    const Json& playing = field(message, "playing");
    if (playing.is_boolean())
        request.playing = playing.get<bool>();
    else
        request.playing = fail("Invalid playback state");
    return request;
}

// "host": the member to pass control to.
struct WatchHostRequest {
    std::string user_id;
};
WatchHostRequest read_host(const Json& message) { return {std::string(str_field(message, "userId"))}; }

}  // namespace

// One action of a viewer, once its party, viewer and revision checks passed.
struct WatchCall {
    ServerState& state;
    const std::string& room_id;
    const Id16& connection_id;
    const WatchViewer& sender;
    std::string_view member_id;
    std::int64_t now_ms = 0;
    // The room's party: found before the handler, or made by "join".
    WatchParty* party = nullptr;
    // Whether the sender hosts the party; "join" does not ask.
    bool host = false;
};

// How an action meets the party's revision.
enum class WatchRevision : std::uint8_t {
    // Not compared.
    ignored,
    // It must be the party's.
    current,
    // It may be an earlier one: the host's controls are not held up by
    // changes that had not reached the host yet.
    at_most,
    // A stale report of the host's player is simply overtaken: dropped
    // without an answer.
    overtaken,
};

// One action: its name, how it meets the party, and the reader of its
// request bound to its handler (reads_watch).
struct WatchActionRow {
    std::string_view name;
    // "join" comes before the party is looked up, since it may open it.
    bool joins = false;
    WatchRevision revision = WatchRevision::current;
    // Every accepted change is a new revision of the party, but a report of
    // the host's player.
    bool new_revision = true;
    std::function<Result<void>(WatchCall&)> (*read)(const Json& message) = nullptr;
};

namespace {

// Reads the action's request with `Read` (`Request (const Json&)`) and binds
// `Handle` (`Result<void> (WatchCall&, const Request&)`) to it.
template <auto Read, auto Handle>
std::function<Result<void>(WatchCall&)> reads_watch(const Json& message) {
    return [request = Read(message)](WatchCall& call) { return Handle(call, request); };
}

Result<void> join_party(WatchCall& call, const WatchNothing&) {
    auto [party, created] = call.state.activities.watch_parties.try_emplace(call.room_id);
    if (created) {
        party->second.party_id = new_uuid_v4();
        party->second.updated_at = call.now_ms;
    }
    auto& viewers = party->second.viewers;
    if (std::none_of(viewers.begin(), viewers.end(), [&](const WatchViewer& v) { return same_viewer(v, call.sender); })) {
        viewers.push_back(call.sender);
        ++party->second.revision;
    }
    call.party = &party->second;
    return {};
}

Result<void> add_video(WatchCall& call, const WatchAddRequest& request) {
    WatchParty& party = *call.party;
    if (party.queue.size() >= kWatchQueueLimit) return fail("The queue is full (50 videos)");
    const auto& address = request.address;
    if (!address) return fail(address.error());
    if (!request.title) return fail(request.title.error());
    party.queue.push_back(Json{{"id", new_uuid_v4()},
                               {"url", address->url},
                               {"kind", address->kind},
                               {"title", *request.title},
                               {"addedBy", std::string(call.member_id)}});
    return {};
}

Result<void> leave_party(WatchCall& call, const WatchNothing&) {
    WatchParty& party = *call.party;
    std::erase_if(party.viewers, [&](const WatchViewer& v) { return v.connection_id == call.connection_id; });
    if (call.host) {
        freeze(party, call.now_ms);
        party.updated_at = call.now_ms;
    }
    return {};
}

Result<void> remove_video(WatchCall& call, const WatchItemRequest& request) {
    WatchParty& party = *call.party;
    const auto item = std::find_if(party.queue.begin(), party.queue.end(),
                                   [&](const Json& queued) { return same_json(field(queued, "id"), request.item_id); });
    if (item == party.queue.end()) return fail("Video is no longer queued");
    const bool current = item == party.queue.begin();
    if (!call.host && (current || !is_text(field(*item, "addedBy"), call.member_id)))
        return fail("Only the host can remove other people's videos");
    party.queue.erase(item);
    if (current) restart_queue(party, call.now_ms);
    return {};
}

Result<void> skip_video(WatchCall& call, const WatchItemRequest& request) {
    WatchParty& party = *call.party;
    if (!call.host) return fail("Only the host can skip videos");
    if (!current_item_is(party, request.item_id)) return fail("Video changed");
    party.queue.erase(party.queue.begin());
    restart_queue(party, call.now_ms);
    return {};
}

// The host's position and playing flag for the current video.
Result<bool> take_position(WatchCall& call, const WatchPlaybackRequest& request) {
    if (!call.host) return fail("Only the host controls playback");
    if (!current_item_is(*call.party, request.item_id)) return fail("Video changed");
    if (!request.position) return fail(request.position.error());
    if (!request.playing) return fail(request.playing.error());
    call.party->position = *request.position;
    call.party->updated_at = call.now_ms;
    return *request.playing;
}

Result<void> control_playback(WatchCall& call, const WatchPlaybackRequest& request) {
    const auto playing = take_position(call, request);
    if (!playing) return fail(playing.error());
    call.party->playing = *playing;
    call.party->clock_running = *playing;
    return {};
}

Result<void> report_progress(WatchCall& call, const WatchPlaybackRequest& request) {
    const auto playing = take_position(call, request);
    if (!playing) return fail(playing.error());
    // The host's player is buffering when it stands while the party plays.
    call.party->clock_running = *playing && call.party->playing;
    return {};
}

Result<void> pass_host(WatchCall& call, const WatchHostRequest& request) {
    WatchParty& party = *call.party;
    if (!call.host) return fail("Only the host can pass control");
    const auto next = std::find_if(party.viewers.begin(), party.viewers.end(), [&](const WatchViewer& v) {
        const std::string* user = viewer_user_id(call.state, v);
        return user && *user == request.user_id;
    });
    if (next == party.viewers.end()) return fail("That person is not watching");
    std::iter_swap(party.viewers.begin(), next);
    freeze(party, call.now_ms);
    party.updated_at = call.now_ms;
    return {};
}

Result<void> end_party(WatchCall& call, const WatchNothing&) {
    if (!call.host && !has_permission(call.state.store, call.member_id, "manageRooms", call.room_id))
        return fail("Only the host or a moderator can end Watch Together");
    call.party->viewers.clear();
    return {};
}

Result<void> refuse_unknown_action(WatchCall&, const WatchNothing&) { return fail("Unknown Watch Together action"); }

constexpr auto kWatchActions = std::to_array<WatchActionRow>({
    {.name = "join",
     .joins = true,
     .revision = WatchRevision::ignored,
     .new_revision = false,
     .read = reads_watch<read_nothing, join_party>},
    {.name = "add", .revision = WatchRevision::ignored, .read = reads_watch<read_add, add_video>},
    {.name = "leave", .revision = WatchRevision::ignored, .read = reads_watch<read_nothing, leave_party>},
    {.name = "remove", .read = reads_watch<read_item, remove_video>},
    {.name = "next", .read = reads_watch<read_item, skip_video>},
    {.name = "control", .revision = WatchRevision::at_most, .read = reads_watch<read_playback, control_playback>},
    {.name = "progress",
     .revision = WatchRevision::overtaken,
     .new_revision = false,
     .read = reads_watch<read_playback, report_progress>},
    {.name = "host", .read = reads_watch<read_host, pass_host>},
    {.name = "end", .read = reads_watch<read_nothing, end_party>},
});

// An action no row names meets the party's checks like any other, then is refused.
constexpr WatchActionRow kUnknownWatchAction{.name = "", .read = reads_watch<read_nothing, refuse_unknown_action>};

// One party's part of the sweep: the stall rule, then the viewers who may
// no longer watch; its room is noted for each change. False when nobody is
// left and the party must go.
bool sweep_party(const ServerState& state, TextMap<WatchParty>::iterator entry, std::int64_t now_ms,
                 std::vector<std::string>& noted) {
    const std::string& room_id = entry->first;
    WatchParty& party = entry->second;
    if (party.playing && now_ms - party.updated_at > kWatchStallMs) {
        // The host's player went quiet: everyone stops where it should have got to.
        party.position = std::min(party.position + (party.clock_running ? kStallAdvanceSeconds : 0.0), kWatchMaxPosition);
        party.clock_running = false;
        party.playing = false;
        ++party.revision;
        noted.push_back(room_id);
    }
    const std::optional<WatchViewer> host_before =
        party.viewers.empty() ? std::nullopt : std::optional<WatchViewer>(party.viewers.front());
    const std::size_t dropped = std::erase_if(party.viewers, [&](const WatchViewer& viewer) {
        return !watch_session_active(state, viewer.connection_id, room_id, viewer.session_id, now_ms);
    });
    if (dropped > 0) {
        ++party.revision;
        noted.push_back(room_id);
    }
    if (party.viewers.empty()) return false;
    // A new host starts paused.
    if (!host_before || !same_viewer(*host_before, party.viewers.front())) freeze(party, now_ms);
    return true;
}

}  // namespace

bool watch_session_active(const ServerState& state, const Id16& connection_id, std::string_view room_id,
                          std::string_view session_id, std::int64_t now_ms) {
    return call_session_active(state, connection_id, room_id, session_id, now_ms, &ClientCapabilities::watch_together);
}

double watch_position(const WatchParty& party, std::int64_t now_ms) {
    double position = party.position;
    if (party.clock_running) position += static_cast<double>(std::max<std::int64_t>(0, now_ms - party.updated_at)) / 1000.0;
    return std::min(position, kWatchMaxPosition);
}

Result<WatchRequest> read_watch_request(const Json& message) {
    const std::string_view name = str_field(message, "action");
    const auto row = std::find_if(kWatchActions.begin(), kWatchActions.end(),
                                  [&](const WatchActionRow& action) { return action.name == name; });
    const WatchActionRow& action = row == kWatchActions.end() ? kUnknownWatchAction : *row;
    const Json& request_id = field(message, "requestId");
    WatchRequest request{.room_id = std::string(str_field(message, "roomId")),
                         .session_id = std::string(str_field(message, "sessionId")),
                         .party_id = std::string(str_field(message, "partyId")),
                         .revision = unsigned_integer(field(message, "revision")),
                         .request_id = std::nullopt,
                         .action = &action,
                         .apply = action.read(message)};
    if (request_id.is_string() && parse_uuid_text(text_of(request_id))) request.request_id = text_of(request_id);
    return request;
}

Result<void> handle_watch_together(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                   const WatchRequest& message, std::int64_t now_ms) {
    const std::string& room_id = message.room_id;
    // Only this room's party: the other rooms are swept every second and on
    // every voice change, and a message must not walk every party.
    if (auto party = state.activities.watch_parties.find(room_id); party != state.activities.watch_parties.end()) {
        std::vector<std::string> noted;
        if (!sweep_party(state, party, now_ms, noted)) state.activities.watch_parties.erase(party);
        for (const std::string& room : noted) broadcast_watch_state(state, room, now_ms);
    }
    const std::string_view session_id = message.session_id;
    if (!watch_session_active(state, connection_id, room_id, session_id, now_ms))
        return fail("Join this voice call first");

    // Every message counts, refused ones too.
    auto [window, fresh] = state.activities.watch_change_windows.try_emplace(connection_id, WatchChangeWindow{now_ms, 0});
    if (now_ms - window->second.start >= kWatchChangeWindowMs) {
        window->second = {now_ms, 1};
    } else if (++window->second.count > kWatchChangeLimit) {
        return fail("Too many Watch Together changes. Wait a moment.");
    }

    auto& parties = state.activities.watch_parties;
    const WatchActionRow& action = *message.action;
    const WatchViewer sender{connection_id, std::string(session_id)};
    WatchCall call{.state = state, .room_id = room_id, .connection_id = connection_id, .sender = sender,
                   .member_id = member_id, .now_ms = now_ms};
    if (!action.joins) {
        const auto found = parties.find(room_id);
        if (found == parties.end()) return fail("Watch Together ended");
        WatchParty& party = found->second;
        if (std::none_of(party.viewers.begin(), party.viewers.end(),
                         [&](const WatchViewer& v) { return same_viewer(v, sender); }))
            return fail("Join Watch Together first");
        if (message.party_id != party.party_id) return fail("Watch Together session changed");
        const std::optional<std::uint64_t> revision = message.revision;
        switch (action.revision) {
            case WatchRevision::ignored: break;
            case WatchRevision::overtaken:
                if (revision != party.revision) return {};
                break;
            case WatchRevision::at_most:
                if (!revision || *revision > party.revision) return fail("The queue changed. Try again.");
                break;
            case WatchRevision::current:
                if (revision != party.revision) return fail("The queue changed. Try again.");
                break;
        }
        call.party = &party;
        call.host = party.viewers.front().connection_id == connection_id;
    }
    if (auto applied = message.apply(call); !applied) return applied;

    if (action.new_revision) ++call.party->revision;
    if (call.party->viewers.empty()) parties.erase(room_id);
    broadcast_watch_state(state, room_id, now_ms);
    send_success(state, connection_id, message);
    return {};
}

void broadcast_watch_state(ServerState& state, std::optional<std::string_view> room_id, std::int64_t now_ms) {
    // Each room's state is written once and shared by the texts of its sessions.
    TextMap<std::shared_ptr<const std::string>> heads;
    const auto null_state = std::make_shared<const std::string>("null");
    // Through the outbox, in order with what was decided before.
    std::vector<DeliveryOutbox::Addressed> states;
    for (const auto& [id, session] : state.voice.voice_sessions) {
        if (room_id && session.room_id != *room_id) continue;
        if (!watch_session_active(state, id, session.room_id, session.session_id, now_ms)) continue;
        auto [head, fresh] = heads.try_emplace(session.room_id);
        const auto party = state.activities.watch_parties.find(session.room_id);
        const bool has_party = party != state.activities.watch_parties.end();
        if (fresh) head->second = has_party ? state_text_head(state, party->second, now_ms) : null_state;
        std::string tail;
        if (has_party) {
            const auto& viewers = party->second.viewers;
            const WatchViewer self{id, session.session_id};
            const bool watching =
                std::any_of(viewers.begin(), viewers.end(), [&](const WatchViewer& v) { return same_viewer(v, self); });
            tail = watching ? ",\"watching\":true}" : ",\"watching\":false}";
        }
        tail += ",\"type\":\"watchState\"}";
        auto text = std::make_shared<SharedText>("{\"roomId\":" + json_compact(Json(session.room_id)) +
                                                 ",\"sessionId\":" + json_compact(Json(session.session_id)) +
                                                 ",\"state\":");
        text->append(head->second);
        text->append(std::move(tail));
        states.emplace_back(state.realtime.connections.find(id)->second.sender, OutboundText{std::move(text)});
    }
    state.outbox->add_each(std::move(states));
}

void sweep_watch_together(ServerState& state, std::int64_t now_ms) {
    std::erase_if(state.activities.watch_change_windows,
                  [&](const auto& window) { return !state.realtime.connections.contains(window.first); });
    std::vector<std::string> noted;
    auto& parties = state.activities.watch_parties;
    for (auto it = parties.begin(); it != parties.end();)
        it = sweep_party(state, it, now_ms, noted) ? std::next(it) : parties.erase(it);
    for (const std::string& room : noted) broadcast_watch_state(state, room, now_ms);
}

}  // namespace tw
