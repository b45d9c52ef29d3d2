#pragma once
// Kicking, banning and unbanning members. A moderator acts only on members
// below their most senior role, the owner on everyone else; the ban list is
// bounded; a removed member leaves no trace in the document (membership,
// approval, a pending ownership offer, member overwrites). Unlike the other
// commands these write their own audit entry, which names the target and the
// reason, and kick and ban raise the layout revision themselves. Ending the
// member's live connections is the socket's work.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/command.hpp"

namespace tw {

// What the three commands read: the target ("userId") and the trimmed
// "reason". Both are checked before the moderator's permission, so the
// reader refuses them: a reason of more than 300 characters, then a target
// that is no member identity.
struct ModerationRequest {
    std::string target;
    std::string reason;
};
Result<ModerationRequest> read_moderation_request(const Json& command);

Result<void> kick_member(CommandCall& call, const ModerationRequest& request);
Result<void> ban_member(CommandCall& call, const ModerationRequest& request);
Result<void> unban_member(CommandCall& call, const ModerationRequest& request);

}  // namespace tw
