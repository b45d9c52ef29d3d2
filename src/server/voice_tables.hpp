#pragma once
// The voice subsystem's live tables: the companion relay and its SFU channel,
// the ICE settings, the voice sessions, who hears of calls and what the
// sweep of the sessions keeps. Part of the running server's tables (see
// server/tables.hpp), under the same lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "server/counting_window.hpp"
#include "server/outbound.hpp"

namespace tw {

// The answer to one SFU request: the relay's whole reply object, or an error.
// It is given at most once; a request dropped unanswered closes it, and its
// requester then sees nothing arrive.
struct SfuReplySlot {
    BoundedQueue<Result<Json>> answer{1};
    // Cleared when the requester stops waiting.
    std::atomic<bool> waiting{true};
};

// One request to the relay's SFU, queued for the request loop.
class SfuRequest {
public:
    SfuRequest(Json request, std::shared_ptr<SfuReplySlot> reply) : request_(std::move(request)), reply_(std::move(reply)) {}
    SfuRequest(SfuRequest&&) noexcept = default;
    SfuRequest& operator=(SfuRequest&&) noexcept = default;
    ~SfuRequest() {
        if (reply_) reply_->answer.close();
    }

    const Json& request() const { return request_; }
    bool requester_waiting() const { return reply_ && reply_->waiting.load(); }
    void answer(Result<Json> result) {
        if (!reply_) return;
        reply_->answer.try_push(std::move(result));
        reply_->answer.close();
        reply_.reset();
    }

private:
    Json request_;
    std::shared_ptr<SfuReplySlot> reply_;
};

// The sending side of the SFU request queue, shared by every requester; when
// the last holder lets go, the queue closes and the request loop ends.
class SfuRequestSender {
public:
    static constexpr std::size_t kCapacity = 256;
    explicit SfuRequestSender(std::shared_ptr<BoundedQueue<SfuRequest>> queue) : queue_(std::move(queue)) {}
    SfuRequestSender(const SfuRequestSender&) = delete;
    SfuRequestSender& operator=(const SfuRequestSender&) = delete;
    ~SfuRequestSender() { queue_->close(); }
    // False, and the request is dropped, when the queue is full or closed.
    bool try_send(SfuRequest request) { return queue_->try_push(std::move(request)); }

private:
    std::shared_ptr<BoundedQueue<SfuRequest>> queue_;
};

// The companion relay's SFU request channel and its shared availability flag.
struct SfuChannel {
    std::shared_ptr<SfuRequestSender> requests;
    std::shared_ptr<std::atomic<bool>> available;
};

// The companion relay: a running relay, or one that records why it is
// unavailable.
struct RelayHandle {
    std::vector<Json> urls;
    // The TURN credentials' shared secret; empty when the relay is not running.
    std::string secret;
    std::string message;
    std::optional<SfuChannel> sfu;
    std::atomic<bool> available{false};
};

// The outside TURN key service, which issues short-lived TURN credentials on
// request. The token is sent nowhere but in the service's authorization
// header.
struct CloudflareTurnSettings {
    std::string key_id;
    std::string api_token;
    std::uint64_t ttl_seconds = 86'400;
    // "all", "udp", "tcp" or "tls".
    std::string transport = "all";
    // Scheme, host and optional port of the service's API; installations keep
    // the default, tests put their own service on the loopback.
    std::string api_base;
};

// An external TURN server that shares a secret with this server.
struct TurnSettings {
    // The configuration's "turn" value, kept whole.
    Json config;
    std::string secret;
};

// Where members' ICE servers come from, fixed at start: static servers from
// the configuration, with at most one of an external TURN server or the TURN
// key service beside them; or the companion relay alone.
struct IceProvider {
    std::vector<Json> static_servers;
    std::optional<CloudflareTurnSettings> cloudflare_turn;
    std::optional<TurnSettings> turn;
    std::shared_ptr<RelayHandle> local_relay;
};

// Queues a "leave" nobody waits for; a full or closed queue means the SFU
// can no longer be told, so it counts as unavailable from then on.
void queue_sfu_leave(const SfuChannel& channel, std::string_view peer, std::string_view session);

// A voice session's place in the companion relay's SFU. However the session
// ends, dropping its link tells the SFU that the participant left.
struct SfuLink {
    SfuLink(SfuChannel channel_in, std::string peer_in, std::string session_in, std::uint64_t slot_in)
        : peer(std::move(peer_in)), session(std::move(session_in)), channel(std::move(channel_in)), slot(slot_in) {}
    SfuLink(const SfuLink&) = delete;
    SfuLink& operator=(const SfuLink&) = delete;
    SfuLink(SfuLink&&) noexcept = default;
    SfuLink& operator=(SfuLink&&) = delete;
    ~SfuLink() {
        if (channel.requests) queue_sfu_leave(channel, peer, session);
    }

    // The connection id as hyphenated lower-case text: the SFU's name for
    // the participant.
    std::string peer;
    std::string session;
    // When offers were accepted, Unix milliseconds.
    std::vector<std::int64_t> negotiations;
    SfuChannel channel;
    // 0 to 63, unique among the room's SFU sessions.
    std::uint64_t slot = 0;
};

// One connection's part in a call room. Times are Unix milliseconds.
struct VoiceSession {
    // Set when the connection closed while joined: kept for a reconnection.
    std::optional<std::int64_t> disconnected_at;
    std::optional<std::int64_t> ice_expires_at;
    std::string user_id;
    std::string device_id;
    // The room the connection is in, read by whoever must know a room empty.
    std::string room_id;
    std::string session_id;
    std::vector<Json> ice_servers;
    std::optional<SfuLink> sfu;
    // "server" or "public".
    std::string relay_provider;
    std::int64_t status_window_start = 0;
    std::uint32_t status_count = 0;
    // Shared by peer signals, key announcements and SFU candidates.
    std::int64_t signal_window_start = 0;
    std::uint32_t signal_count = 0;
    bool trickle_ice = false;
    // Relay access has been issued; only joined sessions take part.
    bool joined = false;
    bool muted = false;
    bool deafened = false;
};

// The connections that hear of calls, grouped by what they are shown, so
// that a "voicePresence" broadcast writes each group's message once and
// pushes it to the group's connections without judging any of them. Voice
// keeps it from the connections' journal; a member is judged once per
// document, and every group again after any change of the community's
// state.
struct PresenceListener {
    Id16 id{};
    ConnectionSender sender;
};
struct PresenceGroup {
    bool large_voice = false;
    // '1' or '0' per call room of the document, in its order: may view it.
    std::string rooms;
    std::vector<PresenceListener> listeners;
    // The listeners' senders as one list that deliveries share; made again
    // at the next broadcast after the listeners changed (null meanwhile).
    std::shared_ptr<const std::vector<ConnectionSender>> senders;
};
struct PresenceAudience {
    // How far the connections' journal was read, and the store's rights
    // version the members were judged in.
    std::uint64_t connections_seen = 0;
    std::uint64_t rights_version = 0;
    bool built = false;
    // Each judged member's rooms; none without community access, who hears
    // nothing of calls.
    TextMap<std::optional<std::string>> rooms_of;
    std::vector<PresenceGroup> groups;
    // By large_voice ('L' or 'S') and rooms.
    TextMap<std::size_t> group_of;
    // Where each listening connection stands: its group and its place there.
    Id16Map<std::pair<std::size_t, std::size_t>> place;
};

// Whether a session's member may be in its room's call, under one document.
struct VoiceRight {
    std::string user_id;
    std::string room_id;
    bool may_connect = false;
};

// A joined session's own part of its "voiceState" (all but the room's
// participants), written once, with the fields it was written from: it is
// written again when any of them differs.
struct VoiceStateText {
    std::string session_id;
    std::string room_id;
    std::string relay_provider;
    std::optional<std::int64_t> ice_expires_at;
    bool sfu = false;
    std::vector<Json> ice_servers;
    // Up to the participants, and after them.
    std::shared_ptr<const std::string> head;
    std::shared_ptr<const std::string> tail;
};

// What the sweep of the voice sessions keeps so that it looks only at the
// sessions something happened to since it last looked: a session ends when
// its reconnection grace or its relay access runs out (a time kept here),
// its connection goes (the connections' journal tells), what rights are
// judged by changes (the store's rights version) or its SFU becomes
// unavailable (the flags of the SFU channels the sessions use). Anything
// else sends it round all the sessions again.
struct VoiceSweep {
    bool built = false;
    std::uint64_t rights_version = 0;
    std::uint64_t connections_seen = 0;
    // Sessions made or changed since: looked at by the next sweep.
    std::vector<Id16> noted;
    // When a session may next be due, in time order; an entry outlives the
    // deadline it was made for when the session ends or changes, and is
    // then looked at for nothing.
    std::set<std::pair<std::int64_t, Id16>> deadlines;
    // The availability flags of the SFU channels that sessions use.
    std::vector<std::shared_ptr<std::atomic<bool>>> sfu_flags;
};

// Voice: the sessions and the SFU channel, which is decided once at start.
struct VoiceTables {
    Id16Map<VoiceSession> voice_sessions;
    // Per connection, in Unix milliseconds.
    Id16Map<CountingWindow> voice_prepare_windows;
    // Per member, in Unix milliseconds.
    TextMap<CountingWindow> relay_access_windows;
    std::optional<SfuChannel> sfu_channel;
    // Answers about rights kept between broadcasts, per connection, for the
    // document of `rights_version` (the store's rights version) only.
    std::uint64_t rights_version = 0;
    Id16Map<VoiceRight> session_rights;
    PresenceAudience presence;
    // Per session's connection.
    Id16Map<VoiceStateText> state_texts;
    // A join or a leave completed without telling anyone, because more
    // holders of the lock were waiting; the next voice broadcast tells them.
    bool broadcast_owed = false;
    VoiceSweep sweep;
};

}  // namespace tw
