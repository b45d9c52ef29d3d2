#pragma once
// The owner's commands: claiming a new community with its one-time setup
// code, handing ownership over in two steps, and renaming the community.
// Each is a handler of the command applier on its working copy.

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/command.hpp"

namespace tw {

Result<void> claim_community(CommandCall& call);
Result<void> offer_ownership(CommandCall& call);
Result<void> accept_ownership(CommandCall& call);
Result<void> update_server(CommandCall& call);

}  // namespace tw
