#pragma once
// Reading the table of live connections by member, and ending a member's.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "server/tables.hpp"

namespace tw {

// Brings `index` up to the connections' journal, `key_of(entry)` giving an
// entry's key: a changed entry is read again by id, and the whole table only
// when the index is new or fell further behind than the journal keeps.
using ConnectionKey = std::function<std::string(const ConnectionEntry& entry)>;
void keep_connections_by(ConnectionsByKey& index, const ConnectionTable& connections, const ConnectionKey& key_of);

// The index of members brought up to the connections' journal: its
// `connections_of` has one key per member with a live connection (an
// identity without a text "id" counts as the empty text), which is who is
// online.
const MemberConnectionIndex& member_connections(RealtimeTables& realtime);

// Calls `visit(connection_id, entry)` once for each live connection of the
// member. `visit` must not change the connections.
using MemberConnectionVisit = std::function<void(const Id16& connection_id, ConnectionEntry& entry)>;
void for_each_member_connection(RealtimeTables& realtime, std::string_view member_id,
                                const MemberConnectionVisit& visit);

struct ServerState;

// Queues `message` for the connection `connection_id` when it is still in
// the table; a connection that has gone is owed nothing. It goes through
// the holder's outbox, so that it reaches the connection after what was
// decided for it before (a snapshot, a push) and before what is decided
// after. Under the server lock.
void send_to(ServerState& state, const Id16& connection_id, const Json& message);
// The same for the answer to one of the connection's requests, which is
// written ahead of the other recipients of the hand-over.
void answer_to(ServerState& state, const Id16& connection_id, const Json& message);

// How the connections of a member who left the community end.
inline constexpr std::uint16_t kLeftServerCode = 4003;
inline constexpr std::string_view kLeftServerReason = "Left server";

// What a kicked or banned member's session says when its tick finds the
// close owed before the close itself.
inline constexpr std::string_view kPendingCloseReason = "Your access to this server ended.";

// Ends every connection of a member who was kicked, banned or left: the
// entries go, each session owes a close of `code` (so no later check of the
// tick reports another one), and the close itself, with `reason`, follows,
// in the holder's outbox, whatever was decided for the connection before it.
void end_member_connections(ServerState& state, std::string_view member_id, std::uint16_t code,
                            std::string_view reason);

}  // namespace tw
