// The voice sessions table: how sessions end, and the "voiceState" and
// "voicePresence" pushes that tell members about them.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "activities/call_sessions.hpp"
#include "activities/room_game_messages.hpp"
#include "activities/watch_together.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "community/voice_rooms.hpp"
#include "store/store.hpp"
#include "base/shared_text.hpp"
#include "server/connection_table.hpp"
#include "server/outbound.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

// A room's voice state lists as many sessions as the viewer's client can
// hold in a call.
constexpr std::size_t kPresenceEntries = kSmallVoiceRoomPlaces;
constexpr std::size_t kLargePresenceEntries = kLargestVoiceRoomPlaces;

const CommunityDocument& document_of(const ServerState& state) { return state.store.document(); }

bool registered(const ServerState& state, const Id16& connection_id) {
    return state.realtime.connections.contains(connection_id);
}

// Removes the sessions in order, telling each live connection why; then
// everyone learns of the change.
void end_sessions(ServerState& state, const std::vector<Id16>& ended, std::string_view reason, std::int64_t now_ms) {
    if (ended.empty()) return;
    for (const Id16& id : ended) {
        auto node = state.voice.voice_sessions.extract(id);
        if (node.empty()) continue;
        send_to(state, id,
                Json{{"type", "voiceEnded"}, {"sessionId", node.mapped().session_id}, {"reason", reason}});
    }
    broadcast_voice_state(state, now_ms);
}

// A call room of the document, with the channel that governs it.
struct CallRoom {
    const Json* room;
    std::optional<ResolvedChannel> channel;
};

// The rights questions of one pass over the sessions. The answers stay in
// the voice tables for as long as the rights stay the same, so a burst of
// joins judges each session once rather than at every broadcast.
class VoiceRights {
public:
    explicit VoiceRights(ServerState& state) : state_(state), document_(document_of(state)) {
        VoiceTables& voice = state.voice;
        if (voice.rights_version != state.store.rights_version()) {
            voice.rights_version = state.store.rights_version();
            voice.session_rights.clear();
        }
    }

    // may_connect_voice for the session's member and room.
    bool may_connect(const Id16& connection_id, const VoiceSession& session) {
        auto& known = state_.voice.session_rights;
        if (const auto it = known.find(connection_id);
            it != known.end() && it->second.user_id == session.user_id && it->second.room_id == session.room_id)
            return it->second.may_connect;
        // Entries of sessions long gone are dropped now and then.
        if (known.size() >= 2 * state_.voice.voice_sessions.size() + kSpareEntries) known.clear();
        bool allowed = false;
        if (has_community_access(state_.store, session.user_id)) {
            const std::optional<ResolvedChannel>& channel = call_channel(session.room_id);
            allowed = channel && has_permission(member(session.user_id), "connect", *channel);
        }
        known.insert_or_assign(connection_id, VoiceRight{session.user_id, session.room_id, allowed});
        return allowed;
    }

private:
    static constexpr std::size_t kSpareEntries = 64;

    ResolvedMember member(std::string_view user_id) { return resolve_member(state_.store, user_id); }

    // The channel governing the room when a call room has that id; none
    // when there is no such room or nobody may do anything in it.
    const std::optional<ResolvedChannel>& call_channel(std::string_view room_id) {
        auto [it, fresh] = call_channels_.try_emplace(std::string(room_id));
        if (fresh) {
            const auto rooms = document_.whole_state().rooms();
            const bool call_room = std::any_of(rooms.begin(), rooms.end(), [&](const Json& room) {
                return room.is_object() && is_text(field(room, "id"), room_id) && is_text(field(room, "type"), "call");
            });
            if (call_room) it->second = resolve_channel(document_, room_id);
        }
        return it->second;
    }

    ServerState& state_;
    const CommunityDocument& document_;
    TextMap<std::optional<ResolvedChannel>> call_channels_;
};

// What a member may see of the calls, `calls` being the document's call
// rooms in its order: '1' or '0' per room; none without community access.
std::optional<std::string> presence_rooms(const Store& store, std::string_view user_id, std::span<const CallRoom> calls) {
    const Standing standing = tw::standing(store, user_id);
    if (!standing.access) return std::nullopt;
    const ResolvedMember member = resolve_member(store.document().state, user_id, standing.record);
    std::string rooms(calls.size(), '0');
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].channel && has_permission(member, "viewChannel", *calls[i].channel)) rooms[i] = '1';
    return rooms;
}

// Takes the connection out of its group; the group's last listener takes
// its place.
void drop_listener(PresenceAudience& audience, const Id16& id) {
    const auto found = audience.place.find(id);
    if (found == audience.place.end()) return;
    const auto [group, at] = found->second;
    audience.place.erase(found);
    PresenceGroup& from = audience.groups[group];
    auto& listeners = from.listeners;
    if (at + 1 != listeners.size()) {
        listeners[at] = std::move(listeners.back());
        audience.place[listeners[at].id].second = at;
    }
    listeners.pop_back();
    from.senders.reset();
}

// Puts the connection into the group of what it is shown, judging its
// member once per state of its rights.
void add_listener(PresenceAudience& audience, const Store& store, std::span<const CallRoom> calls, const Id16& id,
                  const ConnectionEntry& entry) {
    const std::string_view user_id = str_field(entry.identity, "id");
    auto judged = audience.rooms_of.find(user_id);
    if (judged == audience.rooms_of.end())
        judged = audience.rooms_of.emplace(std::string(user_id), presence_rooms(store, user_id, calls)).first;
    if (!judged->second) return;
    const bool large = entry.capabilities.large_voice;
    std::string key(1, large ? 'L' : 'S');
    key += *judged->second;
    auto [group, fresh] = audience.group_of.try_emplace(std::move(key), audience.groups.size());
    if (fresh) audience.groups.push_back(PresenceGroup{large, *judged->second, {}, {}});
    PresenceGroup& to = audience.groups[group->second];
    audience.place.insert_or_assign(id, std::pair{group->second, to.listeners.size()});
    to.listeners.push_back(PresenceListener{id, entry.sender});
    to.senders.reset();
}

// Brings the audience up to the connections' journal and the document: a
// change of what rights depend on judges every member again (the call rooms,
// their order and who may view them are among it; their names are not).
PresenceAudience& presence_audience(ServerState& state, std::span<const CallRoom> calls) {
    PresenceAudience& audience = state.voice.presence;
    const ConnectionTable& connections = state.realtime.connections;
    const bool judged = audience.rights_version == state.store.rights_version();
    auto reread = [&] {
        audience.rooms_of.clear();
        audience.groups.clear();
        audience.group_of.clear();
        audience.place.clear();
        for (const auto& [id, entry] : connections) add_listener(audience, state.store, calls, id, entry);
        audience.rights_version = state.store.rights_version();
        audience.built = true;
    };
    auto changed = [&](const Id16& id, const ConnectionEntry* live) {
        drop_listener(audience, id);
        if (live != nullptr) add_listener(audience, state.store, calls, id, *live);
    };
    audience.connections_seen = connections.catch_up(audience.connections_seen, audience.built && judged, reread, changed);
    return audience;
}

constexpr std::size_t kSpareTextEntries = 64;

// A text as the compact form writes it. Ids are plain ASCII and are copied
// as they are; anything else goes through the JSON writer.
void append_text(std::string_view text, std::string& out) {
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) return json_compact_append(Json(text), out);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

// One entry of a voice state's "participants", keys in written order.
void append_participant(const VoiceSession& session, std::string& out) {
    out.push_back('{');
    if (session.disconnected_at) out += "\"reconnecting\":true,";
    out += "\"sessionId\":";
    append_text(session.session_id, out);
    out += ",\"slot\":";
    out += session.sfu ? std::to_string(session.sfu->slot) : "null";
    out += session.trickle_ice ? ",\"trickleIce\":true" : ",\"trickleIce\":false";
    out += ",\"userId\":";
    append_text(session.device_id, out);
    out.push_back('}');
}

// One entry of a presence room's "states", keys in written order.
void append_presence_state(const VoiceSession& session, std::string& out) {
    out += session.deafened ? "{\"deafened\":true" : "{\"deafened\":false";
    out += session.muted || session.deafened ? ",\"muted\":true" : ",\"muted\":false";
    if (session.disconnected_at) out += ",\"reconnecting\":true";
    out += ",\"userId\":";
    append_text(session.user_id, out);
    out.push_back('}');
}

bool written_from(const VoiceStateText& text, const VoiceSession& session) {
    return text.session_id == session.session_id && text.room_id == session.room_id &&
           text.relay_provider == session.relay_provider && text.ice_expires_at == session.ice_expires_at &&
           text.sfu == session.sfu.has_value() && text.ice_servers == session.ice_servers;
}

// The session's "voiceState" around its room's participants: the object's
// keys in their written order.
VoiceStateText own_state_text(const VoiceSession& session) {
    VoiceStateText text{session.session_id, session.room_id,       session.relay_provider,
                        session.ice_expires_at, session.sfu.has_value(), session.ice_servers, {}, {}};
    std::string head = "{";
    if (session.ice_expires_at) head += "\"iceExpiresAt\":" + std::to_string(*session.ice_expires_at) + ",";
    head += "\"iceServers\":" + json_compact(Json(session.ice_servers)) + ",\"participants\":";
    std::string tail = ",\"relayProvider\":" + json_compact(Json(session.relay_provider)) +
                       ",\"room\":" + json_compact(Json(session.room_id)) +
                       ",\"sessionId\":" + json_compact(Json(session.session_id)) + ",\"transport\":\"" +
                       (session.sfu ? "sfu" : "mesh") + "\",\"type\":\"voiceState\"}";
    text.head = std::make_shared<const std::string>(std::move(head));
    text.tail = std::make_shared<const std::string>(std::move(tail));
    return text;
}

// Whether `session` may go on at `now_ms`: its connection is live or
// within its grace, its member may be in the call, its relay access holds
// and its SFU is available.
bool continues(const ServerState& state, VoiceRights& rights, const Id16& id, const VoiceSession& session,
               std::int64_t now_ms) {
    const bool gone = session.disconnected_at ? now_ms - *session.disconnected_at > kVoiceReconnectGraceMs
                                              : !registered(state, id);
    return !gone && rights.may_connect(id, session) && !(session.ice_expires_at && *session.ice_expires_at <= now_ms) &&
           !(session.sfu && !session.sfu->channel.available->load());
}

constexpr std::size_t kSpareDeadlines = 64;

// The times at which `session` may next be due, and its SFU's flag.
void keep_in_sweep(VoiceSweep& sweep, const Id16& id, const VoiceSession& session) {
    // Gone once more than the grace has passed.
    if (session.disconnected_at) sweep.deadlines.emplace(*session.disconnected_at + kVoiceReconnectGraceMs + 1, id);
    if (session.ice_expires_at) sweep.deadlines.emplace(*session.ice_expires_at, id);
    if (session.sfu) {
        const auto& flag = session.sfu->channel.available;
        if (std::find(sweep.sfu_flags.begin(), sweep.sfu_flags.end(), flag) == sweep.sfu_flags.end())
            sweep.sfu_flags.push_back(flag);
    }
}

}  // namespace

bool may_connect_voice(const Store& store, std::string_view user_id, std::string_view room_id) {
    if (!has_community_access(store, user_id)) return false;
    const auto rooms = store.document().whole_state().rooms();
    const bool call_room = std::any_of(rooms.begin(), rooms.end(), [&](const Json& room) {
        return room.is_object() && is_text(field(room, "id"), room_id) && is_text(field(room, "type"), "call");
    });
    return call_room && has_permission(store, user_id, "connect", room_id);
}

bool remove_voice_session(ServerState& state, const Id16& connection_id) {
    state.voice.voice_prepare_windows.erase(connection_id);
    // The SFU link queues its leave as the session goes.
    return !state.voice.voice_sessions.extract(connection_id).empty();
}

void end_voice_session(ServerState& state, const Id16& connection_id, std::int64_t now_ms) {
    if (remove_voice_session(state, connection_id)) broadcast_voice_state(state, now_ms);
}

bool replace_device_voice_sessions(ServerState& state, std::string_view user_id, std::string_view device_id,
                                   std::int64_t now_ms) {
    std::vector<Id16> ended;
    for (const auto& [id, session] : state.voice.voice_sessions) {
        if (session.user_id != user_id) continue;
        if (session.disconnected_at || !registered(state, id) || session.device_id == device_id) ended.push_back(id);
    }
    end_sessions(state, ended, kVoiceReplacedReason, now_ms);
    return std::any_of(state.voice.voice_sessions.begin(), state.voice.voice_sessions.end(),
                       [&](const auto& entry) { return entry.second.user_id == user_id; });
}

void note_voice_session(ServerState& state, const Id16& connection_id) {
    VoiceSweep& sweep = state.voice.sweep;
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (!sweep.built || found == state.voice.voice_sessions.end()) return;
    sweep.noted.push_back(connection_id);
    keep_in_sweep(sweep, connection_id, found->second);
}

void sweep_voice_sessions(ServerState& state, std::int64_t now_ms) {
    VoiceRights rights(state);
    VoiceSweep& sweep = state.voice.sweep;
    const auto& sessions = state.voice.voice_sessions;
    const ConnectionTable& connections = state.realtime.connections;
    const bool sfu_lost = std::any_of(sweep.sfu_flags.begin(), sweep.sfu_flags.end(),
                                      [](const auto& flag) { return !flag->load(); });
    // Entries of sessions long gone are dropped now and then.
    const bool overgrown = sweep.deadlines.size() > 2 * sessions.size() + kSpareDeadlines;
    std::vector<Id16> ended;
    const auto judge = [&](const Id16& id, const VoiceSession& session) {
        if (!continues(state, rights, id, session, now_ms)) ended.push_back(id);
    };
    if (!sweep.built || sweep.rights_version != state.store.rights_version() ||
        sweep.connections_seen < connections.journal_start() || sfu_lost || overgrown) {
        sweep = VoiceSweep{};
        for (const auto& [id, session] : sessions) {
            judge(id, session);
            keep_in_sweep(sweep, id, session);
        }
        sweep.built = true;
    } else {
        std::vector<Id16> due = std::move(sweep.noted);
        sweep.noted.clear();
        for (auto n = sweep.connections_seen; n < connections.version(); ++n) due.push_back(connections.changed(n));
        while (!sweep.deadlines.empty() && sweep.deadlines.begin()->first <= now_ms)
            due.push_back(sweep.deadlines.extract(sweep.deadlines.begin()).value().second);
        // Each once, whatever brought it here.
        std::sort(due.begin(), due.end());
        due.erase(std::unique(due.begin(), due.end()), due.end());
        for (const Id16& id : due)
            if (const auto found = sessions.find(id); found != sessions.end()) judge(id, found->second);
    }
    sweep.rights_version = state.store.rights_version();
    sweep.connections_seen = connections.version();
    end_sessions(state, ended, kVoiceAccessEndedReason, now_ms);
}

bool voice_session_active(const ServerState& state, const Id16& connection_id, std::string_view room_id,
                          std::string_view session_id, std::int64_t now_ms) {
    return call_session_active(state, connection_id, room_id, session_id, now_ms, &ClientCapabilities::room_games);
}

void voice_connection_closed(ServerState& state, const Id16& connection_id, std::int64_t now_ms) {
    state.voice.voice_prepare_windows.erase(connection_id);
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (found == state.voice.voice_sessions.end()) return;
    VoiceSession& session = found->second;
    if (session.joined && !session.disconnected_at) {
        session.disconnected_at = now_ms;
        note_voice_session(state, connection_id);
    } else {
        state.voice.voice_sessions.erase(found);
    }
    broadcast_voice_state(state, now_ms);
}

void end_member_voice_sessions(ServerState& state, std::string_view member_id, std::int64_t now_ms) {
    std::vector<Id16> ended;
    for (const auto& [id, session] : state.voice.voice_sessions)
        if (session.user_id == member_id) ended.push_back(id);
    end_sessions(state, ended, kVoiceServerAccessEndedReason, now_ms);
}

void broadcast_voice_state(ServerState& state, std::int64_t now_ms) {
    state.voice.broadcast_owed = false;
    // Players whose session ended leave their games before anyone is told.
    sweep_room_games(state, voice_session_active, now_ms, false);
    // Whoever changed the sessions comes through here: a viewer whose
    // session ended, moved or lost its rights leaves the party first.
    sweep_watch_together(state, now_ms);
    const auto& sessions = state.voice.voice_sessions;
    // Each room's participants are written once and shared by the state of
    // every session in the room.
    struct Joined {
        const Id16* id;
        const VoiceSession* session;
        std::size_t room;
    };
    std::vector<Joined> joined;
    std::vector<std::string> lists;
    TextMap<std::size_t> room_index;
    for (const auto& [id, session] : sessions) {
        if (!session.joined) continue;
        const auto [room, fresh] = room_index.try_emplace(session.room_id, lists.size());
        if (fresh) lists.emplace_back();
        std::string& list = lists[room->second];
        list.push_back(list.empty() ? '[' : ',');
        append_participant(session, list);
        joined.push_back(Joined{&id, &session, room->second});
    }
    std::vector<std::shared_ptr<const std::string>> participants;
    participants.reserve(lists.size());
    for (std::string& list : lists) {
        list.push_back(']');
        participants.push_back(std::make_shared<const std::string>(std::move(list)));
    }
    // The rest of each state changes only with its session, so it is kept
    // between broadcasts.
    auto& texts = state.voice.state_texts;
    if (texts.size() >= 2 * sessions.size() + kSpareTextEntries) texts.clear();
    // Handed over with the outbox, in order with what was decided before,
    // in one hand-off per network thread for the whole broadcast.
    std::vector<DeliveryOutbox::Addressed> states;
    for (const Joined& each : joined) {
        const auto connection = state.realtime.connections.find(*each.id);
        if (connection == state.realtime.connections.end()) continue;
        auto [own, fresh] = texts.try_emplace(*each.id);
        if (fresh || !written_from(own->second, *each.session)) own->second = own_state_text(*each.session);
        auto text = std::make_shared<SharedText>();
        text->append(own->second.head);
        text->append(participants[each.room]);
        text->append(own->second.tail);
        states.emplace_back(connection->second.sender,
                            OutboundText{std::move(text), Supersedes::voice_state, each.session->session_id});
    }
    state.outbox->add_each(std::move(states));
    broadcast_voice_presence(state, now_ms);
    broadcast_game_state(state, voice_session_active, std::nullopt, now_ms);
    broadcast_watch_state(state, std::nullopt, now_ms);
}

void broadcast_voice_presence(ServerState& state, std::int64_t now_ms) {
    const CommunityDocument& document = document_of(state);
    VoiceRights rights(state);
    // Who is visible in each call room does not depend on the viewer: found
    // once, in the table's order, up to the larger cap.
    std::vector<CallRoom> calls;
    TextMap<std::size_t> call_index;
    for (const Json& room : document.whole_state().rooms()) {
        if (!room.is_object() || !is_text(field(room, "type"), "call")) continue;
        call_index.try_emplace(std::string(str_field(room, "id")), calls.size());
        calls.push_back(CallRoom{&room, resolve_channel_element(document, room)});
    }
    std::vector<std::vector<const VoiceSession*>> visible(calls.size());
    for (const auto& [id, session] : state.voice.voice_sessions) {
        if (!session.joined || (session.ice_expires_at && *session.ice_expires_at <= now_ms)) continue;
        const auto found = call_index.find(session.room_id);
        if (found == call_index.end()) continue;
        auto& room = visible[found->second];
        if (room.size() < kLargePresenceEntries && rights.may_connect(id, session)) room.push_back(&session);
    }
    // Each room's object is written at most once per cap, each message once
    // per group: the connections of a group are shown the same.
    std::vector<std::array<std::string, 2>> room_texts(calls.size());
    const auto room_text = [&](std::size_t i, bool large) -> const std::string& {
        std::string& out = room_texts[i][large ? 1 : 0];
        if (out.empty()) {
            const std::size_t count = std::min(visible[i].size(), large ? kLargePresenceEntries : kPresenceEntries);
            out.reserve(64 + count * 192);
            out = "{\"roomId\":";
            json_compact_append(field(*calls[i].room, "id"), out);
            out += ",\"states\":[";
            for (std::size_t n = 0; n < count; ++n) {
                if (n > 0) out.push_back(',');
                append_presence_state(*visible[i][n], out);
            }
            out += "],\"userIds\":[";
            for (std::size_t n = 0; n < count; ++n) {
                if (n > 0) out.push_back(',');
                append_text(visible[i][n]->user_id, out);
            }
            out += "]}";
        }
        return out;
    };
    std::string server_id;
    json_compact_append(field(document.state, "id"), server_id);
    const auto message_of = [&](const std::string& rooms, bool large) {
        // The keys in their written order.
        std::string text = "{\"rooms\":[";
        bool first = true;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (rooms[i] != '1') continue;
            if (!first) text.push_back(',');
            first = false;
            text += room_text(i, large);
        }
        text += "],\"serverId\":" + server_id + ",\"type\":\"voicePresence\"}";
        return OutboundMessage{
            OutboundText{std::make_shared<const SharedText>(std::move(text)), Supersedes::voice_presence, {}}};
    };
    // Each group's message goes to a list of its connections that the
    // outbox shares: under the lock this costs the groups, not the
    // connections, whose queues are filled after the lock is released.
    for (PresenceGroup& group : presence_audience(state, calls).groups) {
        if (group.listeners.empty()) continue;
        if (!group.senders) {
            std::vector<ConnectionSender> senders;
            senders.reserve(group.listeners.size());
            for (const PresenceListener& listener : group.listeners) senders.push_back(listener.sender);
            group.senders = std::make_shared<const std::vector<ConnectionSender>>(std::move(senders));
        }
        state.outbox->add(message_of(group.rooms, group.large_voice), group.senders, true);
    }
}

}  // namespace tw
