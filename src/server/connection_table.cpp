#include "server/connection_table.hpp"

namespace tw {

TextSet connected_user_ids(const Id16Map<ConnectionEntry>& connections) {
    TextSet ids;
    for (const auto& [id, connection] : connections) ids.emplace(str_field(connection.identity, "id"));
    return ids;
}

}  // namespace tw
