#pragma once
// The owner's commands: claiming a new community with its one-time setup
// code, handing ownership over in two steps, and renaming the community.
// Each is a handler of the command applier on its working copy.

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/domain.hpp"

namespace tw {

Result<void> claim_community(CommunityState& document, std::string_view actor_id, const Json& command);
Result<void> offer_ownership(CommunityState& document, std::string_view actor_id, const Json& command,
                             SystemTime now);
Result<void> accept_ownership(CommunityState& document, std::string_view actor_id, SystemTime now);
Result<void> update_server(CommunityState& document, std::string_view actor_id, const Json& command);

}  // namespace tw
