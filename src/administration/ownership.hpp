#pragma once
// The owner's commands: claiming a new community with its one-time setup
// code, handing ownership over in two steps, and renaming the community.
// Each is a handler of the command applier on its working copy.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/command.hpp"

namespace tw {

// What the ownership commands read. The setup code ("secret", 16 to 256
// characters) and the new name ("name", 1 to 80) are checked after the
// state or the owner, so they carry their refusal; the offer's target
// ("userId", 1 to 100 characters) is checked first.
struct ClaimRequest {
    Result<std::string> secret;
};
struct OwnershipOfferRequest {
    std::string target;
};
struct OwnershipAcceptRequest {};
struct ServerUpdateRequest {
    Result<std::string> name;
};
Result<ClaimRequest> read_claim(const Json& command);
Result<OwnershipOfferRequest> read_ownership_offer(const Json& command);
Result<OwnershipAcceptRequest> read_ownership_accept(const Json& command);
Result<ServerUpdateRequest> read_server_update(const Json& command);

Result<void> claim_community(CommandCall& call, const ClaimRequest& request);
Result<void> offer_ownership(CommandCall& call, const OwnershipOfferRequest& request);
Result<void> accept_ownership(CommandCall& call, const OwnershipAcceptRequest& request);
Result<void> update_server(CommandCall& call, const ServerUpdateRequest& request);

}  // namespace tw
