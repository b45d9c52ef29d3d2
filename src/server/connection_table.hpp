#pragma once
// Reading the table of live connections.

#include "base/keyed_hash.hpp"
#include "server/tables.hpp"

namespace tw {

// The distinct member ids of the live connections (an identity without a
// text "id" counts as the empty text): who is online.
TextSet connected_user_ids(const Id16Map<ConnectionEntry>& connections);

}  // namespace tw
