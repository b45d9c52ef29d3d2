#pragma once
// The live tables of the running server, one struct per subsystem. They are
// data only: each subsystem's functions work on its own struct, and all of
// them sit in the ServerState behind the one `server_state` lock. None of it
// is persisted: every table starts empty at every start.
//
// They are defined here, below the features whose code works on them,
// because the ServerState holds each struct by value. A table comes with the
// change that first uses it.

#include <atomic>
#include <cstdint>
#include <deque>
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
#include "base/shared_text_set.hpp"
#include "server/outbound.hpp"

namespace tw {

// A fixed counting window: a start time and the count within it. Its owner
// decides the unit, the length and the limit.
struct CountingWindow {
    std::uint64_t start = 0;
    std::uint32_t count = 0;
};

// ---- Voice relay ------------------------------------------------------------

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

// ---- Records ----------------------------------------------------------------

// The capabilities a client has declared in "clientCapabilities". They are
// only ever raised, never lowered, for the life of the connection.
struct ClientCapabilities {
    bool moderation = false;
    bool community_features = false;
    bool watch_together = false;
    bool room_games = false;
    bool voice_quality_v2 = false;
    bool large_voice = false;
};

// A live WebSocket connection.
struct ConnectionEntry {
    // The member's identity; its text "id" is the member id.
    Json identity;
    ConnectionSender sender;
    // The client offered the current protocol level at the upgrade; fixed
    // for the connection's life.
    bool permissions_v2 = false;
    ClientCapabilities capabilities;
};

// One connection's "is typing" mark: who, where, and when it was last set,
// in Unix milliseconds.
struct TypingIndicator {
    std::string user_id;
    std::string room_id;
    std::int64_t updated_at_ms = 0;
};

// A connection's budget of typing messages: a window start in Unix
// milliseconds and the count within it.
struct TypingBudget {
    std::int64_t window_start_ms = 0;
    std::uint32_t count = 0;
};

// An open history-sharing request, until it expires or its requester's
// connection goes.
struct HistoryShareRequest {
    std::string requester_id;
    // As the request named it.
    std::string room_id;
    // Device ids that may still answer.
    TextSet pending_responders;
    TextMap<std::uint32_t> response_counts;
    // The page's event ids and the ids its actions target.
    TextSet referenced_ids;
    Id16 requester_connection{};
    // Unix seconds.
    std::int64_t expires_at = 0;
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

// ---- Tables per subsystem ---------------------------------------------------

// Access (the edge): the server password's attempts, per account, per
// client address and in all.
struct AccessTables {
    TextMap<CountingWindow> password_attempts;
    TextMap<CountingWindow> password_attempt_addresses;
    CountingWindow password_window;
};

// The live connections by id, with a journal of the ids whose entries were
// added, replaced or removed, so that indexes over them (who may view a room)
// follow the changes instead of walking every connection per message. The
// journal keeps the latest kJournalLength changes; a reader that fell
// further behind rebuilds.
class ConnectionTable {
public:
    using Map = Id16Map<ConnectionEntry>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;
    using node_type = Map::node_type;
    static constexpr std::size_t kJournalLength = 4096;

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }
    iterator find(const Id16& id) { return map_.find(id); }
    const_iterator find(const Id16& id) const { return map_.find(id); }
    bool contains(const Id16& id) const { return map_.contains(id); }
    ConnectionEntry& at(const Id16& id) { return map_.at(id); }
    const ConnectionEntry& at(const Id16& id) const { return map_.at(id); }
    const Map& entries() const { return map_; }

    template <class... Args>
    std::pair<iterator, bool> emplace(const Id16& id, Args&&... args) {
        auto placed = map_.emplace(id, std::forward<Args>(args)...);
        if (placed.second) note(id);
        return placed;
    }
    std::pair<iterator, bool> insert_or_assign(const Id16& id, ConnectionEntry entry) {
        note(id);
        return map_.insert_or_assign(id, std::move(entry));
    }
    // A new entry starts empty; it is read for the indexes only when they
    // next catch up, so it may be filled in after this.
    ConnectionEntry& operator[](const Id16& id) {
        if (!map_.contains(id)) note(id);
        return map_[id];
    }
    // An entry changed in place (its capabilities): the indexes read it
    // again.
    void touch(const Id16& id) {
        if (map_.contains(id)) note(id);
    }
    std::size_t erase(const Id16& id) {
        const std::size_t erased = map_.erase(id);
        if (erased != 0) note(id);
        return erased;
    }
    node_type extract(const Id16& id) {
        auto node = map_.extract(id);
        if (!node.empty()) note(id);
        return node;
    }
    template <class Predicate>
    std::size_t erase_if(Predicate predicate) {
        return std::erase_if(map_, [&](const auto& item) {
            if (!predicate(item)) return false;
            note(item.first);
            return true;
        });
    }
    void clear() {
        for (const auto& [id, entry] : map_) note(id);
        map_.clear();
    }

    // Changes so far; the journal holds those from journal_start() on.
    std::uint64_t version() const { return journal_start_ + journal_.size(); }
    std::uint64_t journal_start() const { return journal_start_; }
    // The id of change number `n`, journal_start() <= n < version().
    const Id16& changed(std::uint64_t n) const { return journal_[static_cast<std::size_t>(n - journal_start_)]; }

    // How an index kept from the table catches up from `seen`, the
    // version() it last read: `reread()` reads the table whole, on first use
    // (`built` false) or when the journal no longer reaches back that far;
    // otherwise `changed(id, live)` runs for each change since, `live` the
    // entry as it is now (null once removed). Returns the version to keep.
    template <class Reread, class Changed>
    std::uint64_t catch_up(std::uint64_t seen, bool built, Reread&& reread, Changed&& changed) const {
        if (!built || seen < journal_start_) {
            reread();
        } else {
            for (auto n = seen; n < version(); ++n) {
                const Id16& id = this->changed(n);
                const auto live = map_.find(id);
                changed(id, live == map_.end() ? nullptr : &live->second);
            }
        }
        return version();
    }

private:
    void note(const Id16& id) {
        if (journal_.size() == kJournalLength) {
            journal_.pop_front();
            ++journal_start_;
        }
        journal_.push_back(id);
    }

    Map map_;
    std::deque<Id16> journal_;
    std::uint64_t journal_start_ = 0;
};

// The live connections by one text read from each entry (its member, its
// device), kept from the connections' journal (see keep_connections_by in
// server/connection_table.hpp), so that what is meant for one member or one
// device finds its connections without walking every connection.
struct ConnectionsByKey {
    // How far the connections' journal was read.
    std::uint64_t connections_seen = 0;
    bool built = false;
    // Each live connection's key as read, and each key's connections.
    Id16Map<std::string> key_of;
    TextMap<std::vector<Id16>> connections_of;
    // When set, the keys of connections_of as a set that outlives the lock:
    // a new version when a key's first connection opens or its last one
    // closes, never changed once made, so that what is decided under the
    // lock and done after it (a snapshot broadcast) holds it for the price
    // of a pointer copy.
    std::shared_ptr<const SharedTextSet> keys;
};

// Each member's live connections (an identity without a text "id" under the
// empty text): also who is online, in `keys`. Realtime keeps it.
struct MemberConnectionIndex : ConnectionsByKey {
    MemberConnectionIndex() { keys = std::make_shared<const SharedTextSet>(); }
};

// The snapshot builder's copy of the last committed state it built from,
// shared by the snapshots of that state (see realtime/broadcast.cpp).
class SnapshotDocuments;

// Realtime: the live connections, the closes their sessions owe, and who
// holds them.
struct RealtimeTables {
    ConnectionTable connections;
    Id16Map<OutboundClose> pending_closes;
    MemberConnectionIndex members;
    // Made by the first snapshot; held by the builds still under way.
    std::shared_ptr<SnapshotDocuments> snapshot_documents;
};

// Administration: when each temporary room was first seen empty.
struct AdministrationTables {
    TextMap<std::int64_t> temporary_room_empty_since;
};

// Who may view each room among the connected members, so that a push to a
// room's viewers judges none of the other connections. Messaging keeps it:
// it follows the connections' journal, and after any change of the
// community's state each room's set is judged afresh at its next push.
struct RoomViewerIndex {
    // How far the connections' journal was read, and the store's rights
    // version the rooms' sets were judged in.
    std::uint64_t connections_seen = 0;
    std::uint64_t rights_version = 0;
    bool built = false;
    // Each live connection's member id as read, and each member's
    // connections.
    Id16Map<std::string> member_of;
    TextMap<std::vector<Id16>> connections_of;
    // Per room id, the connected members who may view it.
    TextMap<TextSet> rooms;
};

// Each device's live connections, so that a message for one device (a
// delivery receipt) finds them. Messaging keeps it.
using DeviceConnectionIndex = ConnectionsByKey;

// Messaging: read positions, history sharing, typing and the indexes of the
// connections it pushes to.
struct MessagingTables {
    // Per account, in Unix seconds.
    TextMap<CountingWindow> activity_request_windows;
    // The accounts whose window opened, oldest first, with when: a request
    // ends the windows that are over from the front, however many accounts
    // have one.
    std::deque<std::pair<std::uint64_t, std::string>> activity_window_openings;
    // Under the request id text as received.
    TextMap<HistoryShareRequest> history_share_requests;
    // Per member, in Unix seconds.
    TextMap<CountingWindow> history_request_windows;
    Id16Map<TypingIndicator> typing_indicators;
    Id16Map<TypingBudget> typing_budgets;
    RoomViewerIndex room_viewers;
    DeviceConnectionIndex device_connections;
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

// ---- Room games -------------------------------------------------------------

// Where a room game's shuffles and draws take their bytes: the system's
// cryptographic source, except in tests that need a fixed order.
using GameRandomFill = void (*)(std::uint8_t* out, std::size_t len);

enum class GamePhase : std::uint8_t { lobby, playing, judging, result, finished };

struct GameCard {
    std::string id;
    std::string text;
};

// A submitted card under a fresh id of its own, so that the judge cannot
// tell its author from the card's id.
struct GameAnswer {
    std::string id;
    std::string member_id;
    std::string text;
};

struct GamePlayer {
    std::string session_id;
    std::string member_id;
    std::vector<GameCard> hand;
    Id16 connection_id{};
    std::uint32_t score = 0;
};

// What the views of one revision of a room game share (room_game_messages.cpp).
struct RoomGameViews;

// A room's game, in memory only. The first player is the host.
struct RoomGame {
    std::string id;
    // "trivia", "cards" or "draw".
    std::string game;
    GamePhase phase = GamePhase::lobby;
    std::vector<GamePlayer> players;
    // The round's judge or artist; empty before the first round.
    std::string leader;
    std::string prompt;
    std::string word;
    std::vector<std::string> options;
    std::vector<GameAnswer> answers;
    // {"points","color","width"} objects, as stored.
    std::vector<Json> strokes;
    // Dealt and drawn from the end.
    std::vector<std::string> response_pool;
    std::vector<Json> trivia_questions;
    std::vector<std::string> word_pool;
    std::optional<std::string> winner;
    TextSet answered;
    std::uint64_t revision = 0;
    std::uint64_t round = 0;
    std::uint64_t correct_choice = 0;
    // Unix milliseconds at which the phase times out; 0 for none.
    std::int64_t deadline = 0;
    GameRandomFill random = nullptr;
    // Written at the first broadcast of a revision, shared by every view
    // sent until the next: each change is written once, not once a viewer.
    std::shared_ptr<const RoomGameViews> views;
};

// A connection's fixed window of room-game messages, in Unix milliseconds.
struct GameActionWindow {
    std::int64_t start = 0;
    std::uint32_t count = 0;
};

// One viewer of a watch-together party: a connection and the voice session
// it watches from; the pair identifies the viewer.
struct WatchViewer {
    Id16 connection_id{};
    std::string session_id;
};

// A room's watch-together party, in memory only. The first viewer is the
// host; the first queue item is the current video.
struct WatchParty {
    std::string party_id;
    std::vector<WatchViewer> viewers;
    // Objects {"id", "url", "kind", "title", "addedBy"}.
    std::vector<Json> queue;
    std::uint64_t revision = 0;
    // Seconds into the current video at `updated_at`.
    double position = 0;
    // Unix milliseconds.
    std::int64_t updated_at = 0;
    bool clock_running = false;
    bool playing = false;
};

// A connection's window of watch-together changes, in Unix milliseconds.
struct WatchChangeWindow {
    std::int64_t start = 0;
    std::uint32_t count = 0;
};

// Shared activities: when each room's and each member's sound cooldown ends,
// in Unix milliseconds, under "room:{id}" and "user:{id}"; each room's game
// and each connection's game-action window; the watch-together parties by
// room id and their change windows by connection.
struct ActivitiesTables {
    TextMap<std::int64_t> soundboard_cooldowns;
    TextMap<RoomGame> games_by_room;
    Id16Map<GameActionWindow> game_action_windows;
    TextMap<WatchParty> watch_parties;
    Id16Map<WatchChangeWindow> watch_change_windows;
};

// The HTTP API: the server-wide budgets of image changes and GIF searches.
struct ApiTables {
    CountingWindow image_change_budget;
    CountingWindow gif_search_budget;
};

// File uploads.
struct FilesTables {
    // Whether removed rooms may have left uploads to end ("orphaned"
    // records): set at start, since the start removes the temporary rooms,
    // and by every removal of rooms; cleared when the housekeeping loop
    // takes it up.
    bool orphaned_uploads_due = true;
};

}  // namespace tw
