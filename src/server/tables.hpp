#pragma once
// The live tables of the running server, one struct per subsystem. They are
// data only: each subsystem's functions work on its own struct, and all of
// them sit in the ServerState behind the one `server_state` lock. None of it
// is persisted: every table starts empty at every start.
//
// They are defined below the features whose code works on them, because
// the ServerState holds each struct by value: here, and the larger ones in
// headers of their own (the connections and their journal, voice, the
// activities). A table comes with the change that first uses it.

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "server/activity_tables.hpp"
#include "server/connection_journal.hpp"
#include "server/counting_window.hpp"
#include "server/outbound.hpp"
#include "server/voice_tables.hpp"

namespace tw {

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

// Access (the edge): the server password's attempts, per account, per
// client address and in all. Kept beside the `server_state` lock, behind a
// mutex of their own (ServerContext::password_attempts): a request looks
// at them before it takes the lock, to know whether it would be let
// through to a password check, and counts its attempt under the lock.
struct AccessTables {
    TextMap<CountingWindow> password_attempts;
    TextMap<CountingWindow> password_attempt_addresses;
    CountingWindow password_window;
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
    // Per room id, the senders of its viewers' connections as one list that
    // pushes share; dropped with any change of the connections or of the
    // rooms' sets, and made again at the room's next push.
    TextMap<std::shared_ptr<const std::vector<ConnectionSender>>> senders;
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
