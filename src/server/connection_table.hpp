#pragma once
// Reading the table of live connections, and ending a member's.

#include <cstdint>
#include <string_view>

#include "base/keyed_hash.hpp"
#include "server/tables.hpp"

namespace tw {

// The distinct member ids of the live connections (an identity without a
// text "id" counts as the empty text): who is online.
TextSet connected_user_ids(const Id16Map<ConnectionEntry>& connections);
inline TextSet connected_user_ids(const ConnectionTable& connections) { return connected_user_ids(connections.entries()); }

// How the connections of a member who left the community end.
inline constexpr std::uint16_t kLeftServerCode = 4003;
inline constexpr std::string_view kLeftServerReason = "Left server";

// Ends every connection of a member who was kicked, banned or left: the
// entries go, each session owes the close `code` (so no later check of the
// tick reports another one), and the close itself, with `reason`, follows
// whatever is already queued.
void end_member_connections(RealtimeTables& realtime, std::string_view member_id, std::uint16_t code,
                            std::string_view reason);

}  // namespace tw
