// The voice sessions table: how sessions end, and the "voiceState" and
// "voicePresence" pushes that tell members about them.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "activities/room_game_messages.hpp"
#include "activities/watch_together.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "base/shared_text.hpp"
#include "server/outbound.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

constexpr std::size_t kPresenceEntries = 6;
constexpr std::size_t kLargePresenceEntries = 64;

const Json& document_of(const ServerState& state) { return state.store.document().state; }

bool registered(const ServerState& state, const Id16& connection_id) {
    return state.realtime.connections.contains(connection_id);
}

void send_to(const ServerState& state, const Id16& connection_id, const Json& message) {
    if (auto it = state.realtime.connections.find(connection_id); it != state.realtime.connections.end())
        send_to_connection(it->second.sender, message);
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

bool visible_in_presence(const ServerState& state, const VoiceSession& session, std::string_view room_id,
                         std::int64_t now_ms) {
    return session.joined && session.room_id == room_id &&
           (!session.ice_expires_at || *session.ice_expires_at > now_ms) &&
           may_connect_voice(document_of(state), session.user_id, session.room_id);
}

}  // namespace

bool is_voice_message_type(std::string_view type) {
    static constexpr std::array<std::string_view, 8> kTypes = {"voicePrepare", "voiceJoin",    "voiceLeave",
                                                               "voiceStatus",  "voiceSignal",  "voiceKey",
                                                               "voiceSfuOffer", "voiceSfuCandidate"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool may_connect_voice(const Json& document, std::string_view user_id, std::string_view room_id) {
    if (!has_community_access(document, user_id)) return false;
    const auto rooms = array_field(document, "rooms");
    const bool call_room = std::any_of(rooms.begin(), rooms.end(), [&](const Json& room) {
        return room.is_object() && is_text(field(room, "id"), room_id) && is_text(field(room, "type"), "call");
    });
    return call_room && has_permission(document, user_id, "connect", room_id);
}

void end_voice_session(ServerState& state, const Id16& connection_id, std::int64_t now_ms) {
    state.voice.voice_prepare_windows.erase(connection_id);
    auto node = state.voice.voice_sessions.extract(connection_id);
    if (node.empty()) return;
    // The SFU link queues its leave as the session goes.
    node = {};
    broadcast_voice_state(state, now_ms);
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

void sweep_voice_sessions(ServerState& state, std::int64_t now_ms) {
    const Json& document = document_of(state);
    std::vector<Id16> ended;
    for (const auto& [id, session] : state.voice.voice_sessions) {
        const bool gone = session.disconnected_at ? now_ms - *session.disconnected_at > kVoiceReconnectGraceMs
                                                  : !registered(state, id);
        if (gone || !may_connect_voice(document, session.user_id, session.room_id) ||
            (session.ice_expires_at && *session.ice_expires_at <= now_ms) ||
            (session.sfu && !session.sfu->channel.available->load()))
            ended.push_back(id);
    }
    end_sessions(state, ended, kVoiceAccessEndedReason, now_ms);
}

bool voice_session_active(const ServerState& state, const Id16& connection_id, std::string_view room_id,
                          std::string_view session_id, std::int64_t now_ms) {
    const auto connection = state.realtime.connections.find(connection_id);
    if (connection == state.realtime.connections.end()) return false;
    const ConnectionEntry& entry = connection->second;
    if (!entry.capabilities.room_games || entry.sender.queue->closed() || entry.sender.send_failed->load()) return false;
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (found == state.voice.voice_sessions.end()) return false;
    const VoiceSession& session = found->second;
    if (!session.joined || session.room_id != room_id || session.session_id != session_id) return false;
    if (session.ice_expires_at && now_ms >= *session.ice_expires_at) return false;
    const Json& document = document_of(state);
    return has_community_access(document, session.user_id) &&
           has_permission(document, session.user_id, "connect", room_id);
}

void voice_connection_closed(ServerState& state, const Id16& connection_id, std::int64_t now_ms) {
    state.voice.voice_prepare_windows.erase(connection_id);
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (found == state.voice.voice_sessions.end()) return;
    VoiceSession& session = found->second;
    if (session.joined && !session.disconnected_at) {
        session.disconnected_at = now_ms;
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
    // Players whose session ended leave their games before anyone is told.
    sweep_room_games(state, voice_session_active, now_ms, false);
    // Whoever changed the sessions comes through here: a viewer whose
    // session ended, moved or lost its rights leaves the party first.
    sweep_watch_together(state, now_ms);
    const auto& sessions = state.voice.voice_sessions;
    // Each room's participants are written once and shared by the state of
    // every session in the room.
    TextMap<Json> participants;
    for (const auto& [id, session] : sessions) {
        if (!session.joined) continue;
        Json participant = {{"userId", session.device_id},
                            {"sessionId", session.session_id},
                            {"trickleIce", session.trickle_ice},
                            {"slot", session.sfu ? Json(session.sfu->slot) : Json(nullptr)}};
        if (session.disconnected_at) participant["reconnecting"] = true;
        auto [room, inserted] = participants.try_emplace(session.room_id, Json::array());
        room->second.push_back(std::move(participant));
    }
    TextMap<std::shared_ptr<const std::string>> participants_text;
    for (const auto& [room, list] : participants)
        participants_text.emplace(room, std::make_shared<const std::string>(json_compact(list)));
    for (const auto& [id, session] : sessions) {
        if (!session.joined) continue;
        const auto connection = state.realtime.connections.find(id);
        if (connection == state.realtime.connections.end()) continue;
        // The object's keys in their written order, around the shared list.
        std::string head = "{";
        if (session.ice_expires_at) head += "\"iceExpiresAt\":" + std::to_string(*session.ice_expires_at) + ",";
        head += "\"iceServers\":" + json_compact(Json(session.ice_servers)) + ",\"participants\":";
        std::string tail = ",\"relayProvider\":" + json_compact(Json(session.relay_provider)) +
                           ",\"room\":" + json_compact(Json(session.room_id)) +
                           ",\"sessionId\":" + json_compact(Json(session.session_id)) + ",\"transport\":\"" +
                           (session.sfu ? "sfu" : "mesh") + "\",\"type\":\"voiceState\"}";
        auto text = std::make_shared<SharedText>(std::move(head));
        text->append(participants_text.find(session.room_id)->second);
        text->append(std::move(tail));
        queue_message(connection->second.sender, OutboundText{std::move(text)});
    }
    broadcast_voice_presence(state, now_ms);
    broadcast_game_state(state, voice_session_active, std::nullopt, now_ms);
    broadcast_watch_state(state, std::nullopt, now_ms);
}

void broadcast_voice_presence(ServerState& state, std::int64_t now_ms) {
    const Json& document = document_of(state);
    const auto rooms = array_field(document, "rooms");
    // Who is visible in each call room does not depend on the viewer: found
    // once, in the table's order, up to the larger cap.
    struct CallRoom {
        const Json* room;
        std::optional<ResolvedChannel> channel;
        Json states = Json::array();
        Json user_ids = Json::array();
    };
    std::vector<CallRoom> calls;
    TextMap<std::size_t> call_index;
    for (const Json& room : rooms) {
        if (!room.is_object() || !is_text(field(room, "type"), "call")) continue;
        call_index.try_emplace(std::string(str_field(room, "id")), calls.size());
        calls.push_back(CallRoom{&room, resolve_channel_element(document, room)});
    }
    for (const auto& [id, session] : state.voice.voice_sessions) {
        auto found = call_index.find(session.room_id);
        if (found == call_index.end()) continue;
        CallRoom& call = calls[found->second];
        if (call.states.size() >= kLargePresenceEntries || !visible_in_presence(state, session, session.room_id, now_ms))
            continue;
        Json entry = {{"userId", session.user_id}, {"muted", session.muted || session.deafened}, {"deafened", session.deafened}};
        if (session.disconnected_at) entry["reconnecting"] = true;
        call.states.push_back(std::move(entry));
        call.user_ids.push_back(session.user_id);
    }
    const auto first = [](const Json& list, std::size_t cap) {
        if (list.size() <= cap) return list;
        return Json(Json::array_t(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cap)));
    };
    // Viewers who see the same rooms with the same cap get the same text.
    TextMap<OutboundMessage> written;
    for (const auto& [id, connection] : state.realtime.connections) {
        const std::string_view user_id = str_field(connection.identity, "id");
        if (!has_community_access(document, user_id)) continue;
        const bool large = connection.capabilities.large_voice;
        const ResolvedMember member = resolve_member(document, user_id);
        std::string key(1, large ? 'L' : 'S');
        for (const CallRoom& call : calls)
            key.push_back(call.channel && has_permission(member, "viewChannel", *call.channel) ? '1' : '0');
        auto [message, fresh] = written.try_emplace(key);
        if (fresh) {
            const std::size_t cap = large ? kLargePresenceEntries : kPresenceEntries;
            Json room_list = Json::array();
            for (std::size_t i = 0; i < calls.size(); ++i) {
                if (key[i + 1] != '1') continue;
                room_list.push_back(Json{{"roomId", field(*calls[i].room, "id")},
                                         {"states", first(calls[i].states, cap)},
                                         {"userIds", first(calls[i].user_ids, cap)}});
            }
            message->second = outbound_message_of(
                Json{{"type", "voicePresence"}, {"serverId", field(document, "id")}, {"rooms", std::move(room_list)}});
        }
        queue_message(connection.sender, message->second);
    }
}

}  // namespace tw
