#pragma once
// Kicking, banning and unbanning members. A moderator acts only on members
// below their most senior role, the owner on everyone else; the ban list is
// bounded; a removed member leaves no trace in the document (membership,
// approval, a pending ownership offer, member overwrites). Unlike the other
// commands these write their own audit entry, which names the target and the
// reason, and kick and ban raise the layout revision themselves. Ending the
// member's live connections is the socket's work.

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/command.hpp"

namespace tw {

Result<void> kick_member(CommandCall& call);
Result<void> ban_member(CommandCall& call);
Result<void> unban_member(CommandCall& call);

}  // namespace tw
