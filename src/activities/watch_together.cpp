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

// "control" and "progress": the host's position and playing flag for the
// current video.
struct Playback {
    double position = 0;
    bool playing = false;
};

Result<Playback> read_playback(const WatchParty& party, bool host, const WatchRequest& message) {
    if (!host) return fail("Only the host controls playback");
    if (!current_item_is(party, message.item_id)) return fail("Video changed");
    if (!message.position) return fail(message.position.error());
    if (!message.playing) return fail(message.playing.error());
    return Playback{*message.position, *message.playing};
}

// The current video is gone: the next one, if any, starts from its beginning.
void restart_queue(WatchParty& party, std::int64_t now_ms) {
    party.position = 0;
    party.clock_running = party.playing = !party.queue.empty();
    party.updated_at = now_ms;
}

// One accepted action's change, after the party, viewer and revision checks.
Result<void> apply_action(ServerState& state, WatchParty& party, std::string_view room_id, const Id16& connection_id,
                          std::string_view member_id, std::string_view action, const WatchRequest& message,
                          std::int64_t now_ms) {
    const bool host = party.viewers.front().connection_id == connection_id;
    if (action == "add") {
        if (party.queue.size() >= kWatchQueueLimit) return fail("The queue is full (50 videos)");
        const auto& address = message.address;
        if (!address) return fail(address.error());
        if (!message.title) return fail(message.title.error());
        const std::string& title = *message.title;
        party.queue.push_back(Json{{"id", new_uuid_v4()},
                                   {"url", address->url},
                                   {"kind", address->kind},
                                   {"title", title},
                                   {"addedBy", std::string(member_id)}});
        return {};
    }
    if (action == "leave") {
        std::erase_if(party.viewers, [&](const WatchViewer& v) { return v.connection_id == connection_id; });
        if (host) {
            freeze(party, now_ms);
            party.updated_at = now_ms;
        }
        return {};
    }
    if (action == "remove") {
        const Json& item_id = message.item_id;
        const auto item = std::find_if(party.queue.begin(), party.queue.end(),
                                       [&](const Json& queued) { return same_json(field(queued, "id"), item_id); });
        if (item == party.queue.end()) return fail("Video is no longer queued");
        const bool current = item == party.queue.begin();
        if (!host && (current || !is_text(field(*item, "addedBy"), member_id)))
            return fail("Only the host can remove other people's videos");
        party.queue.erase(item);
        if (current) restart_queue(party, now_ms);
        return {};
    }
    if (action == "next") {
        if (!host) return fail("Only the host can skip videos");
        if (!current_item_is(party, message.item_id)) return fail("Video changed");
        party.queue.erase(party.queue.begin());
        restart_queue(party, now_ms);
        return {};
    }
    if (action == "control" || action == "progress") {
        auto playback = read_playback(party, host, message);
        if (!playback) return fail(std::move(playback.error()));
        party.position = playback->position;
        if (action == "control") {
            party.playing = playback->playing;
            party.clock_running = playback->playing;
        } else {
            // The host's player is buffering when it stands while the party plays.
            party.clock_running = playback->playing && party.playing;
        }
        party.updated_at = now_ms;
        return {};
    }
    if (action == "host") {
        if (!host) return fail("Only the host can pass control");
        const std::string_view user_id = message.user_id;
        const auto next = std::find_if(party.viewers.begin(), party.viewers.end(), [&](const WatchViewer& v) {
            const std::string* user = viewer_user_id(state, v);
            return user && *user == user_id;
        });
        if (next == party.viewers.end()) return fail("That person is not watching");
        std::iter_swap(party.viewers.begin(), next);
        freeze(party, now_ms);
        party.updated_at = now_ms;
        return {};
    }
    if (action == "end") {
        if (!host && !has_permission(state.store.document().state, member_id, "manageRooms", room_id))
            return fail("Only the host or a moderator can end Watch Together");
        party.viewers.clear();
        return {};
    }
    return fail("Unknown Watch Together action");
}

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
    const Json& request_id = field(message, "requestId");
    WatchRequest request{.room_id = std::string(str_field(message, "roomId")),
                         .session_id = std::string(str_field(message, "sessionId")),
                         .action = std::string(str_field(message, "action")),
                         .party_id = std::string(str_field(message, "partyId")),
                         .revision = unsigned_integer(field(message, "revision")),
                         .item_id = field(message, "itemId"),
                         .address = normalize_video_url(field(message, "url")),
                         .title = std::string(trim_unicode(str_field(message, "title"))),
                         .position = 0.0,
                         .playing = false,
                         .user_id = std::string(str_field(message, "userId")),
                         .request_id = std::nullopt};
    const std::size_t units = utf16_units(*request.title);
    if (units == 0 || units > kWatchTitleMaxUnits) request.title = fail("Name the video (up to 120 characters)");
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
    const std::string_view action = message.action;
    const WatchViewer sender{connection_id, std::string(session_id)};
    if (action == "join") {
        auto [party, created] = parties.try_emplace(room_id);
        if (created) {
            party->second.party_id = new_uuid_v4();
            party->second.updated_at = now_ms;
        }
        auto& viewers = party->second.viewers;
        if (std::none_of(viewers.begin(), viewers.end(), [&](const WatchViewer& v) { return same_viewer(v, sender); })) {
            viewers.push_back(sender);
            ++party->second.revision;
        }
        broadcast_watch_state(state, room_id, now_ms);
        send_success(state, connection_id, message);
        return {};
    }

    const auto found = parties.find(room_id);
    if (found == parties.end()) return fail("Watch Together ended");
    WatchParty& party = found->second;
    if (std::none_of(party.viewers.begin(), party.viewers.end(),
                     [&](const WatchViewer& v) { return same_viewer(v, sender); }))
        return fail("Join Watch Together first");
    if (message.party_id != party.party_id) return fail("Watch Together session changed");

    if (action != "add" && action != "leave") {
        const std::optional<std::uint64_t> revision = message.revision;
        // A stale report of the host's player is simply overtaken.
        if (action == "progress" && revision != party.revision) return {};
        const bool current = action == "control" ? revision && *revision <= party.revision : revision == party.revision;
        if (!current) return fail("The queue changed. Try again.");
    }
    if (auto applied = apply_action(state, party, room_id, connection_id, member_id, action, message, now_ms); !applied)
        return applied;

    if (action != "progress") ++party.revision;
    if (party.viewers.empty()) parties.erase(found);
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
