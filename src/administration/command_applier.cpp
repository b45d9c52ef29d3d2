/*
 * Runs one command through its request id check, its steps, its handler and then the tail its
 * entry asks for. Each stage returns the first failure at once, so the audit entry is appended
 * only after everything before it has succeeded.
 */
#include "administration/command_applier.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/uuid.hpp"
#include "community/domain.hpp"

namespace tw {

Result<void> check_request_id(const Json& command) {
    // Asking for the key itself tells an absent id, which passes, from a null one, which is
    // refused as not being text.
    if (const Json& request_id = field(command, "requestId"); command.is_object() && command.contains("requestId")) {
        if (!request_id.is_string()) return fail("Invalid request ID");
        if (auto parsed = parse_uuid_text(text_of(request_id)); !parsed) return parsed;
    }
    return {};
}

Result<void> bump_layout_revision(Json& document_state) {
    std::uint64_t next = 1;
    if (auto current = unsigned_integer(field(document_state, "channelLayoutRevision"))) {
        if (*current == std::numeric_limits<std::uint64_t>::max())
            return fail("Invalid state: channelLayoutRevision");
        next = *current + 1;
    }
    if (!document_state.is_object()) return fail("Invalid state: channelLayoutRevision");
    document_state["channelLayoutRevision"] = next;
    return {};
}

Json audit_entry(std::string_view action, std::string_view actor_id, SystemTime now) {
    return Json{{"action", action}, {"userId", actor_id}, {"at", format_rfc3339(now)}};
}

Result<void> run_command(CommandCall& call, const CommunityCommand& entry) {
    // Read once, ahead of the steps, unless the caller did.
    HeldRequest read;
    // `call.request` then borrows the local `read`, so it is valid only until this function
    // returns.
    if (call.request == nullptr) {
        read = entry.handler.read(call.command);
        call.request = &read;
    }
    for (const CommandStep& step : entry.steps) {
        // The first empty slot ends the steps, so filled slots must come first.
        if (step.run == nullptr) break;
        if (auto passed = step.run(call); !passed) return passed;
    }
    return entry.handler.run(call);
}

Result<void> apply_command(CommunityDocument& document, std::string_view actor_id, std::string_view type,
                           const CommunityCommand& entry, const Json& command, SystemTime now,
                           const HeldRequest* request) {
    if (auto checked = check_request_id(command); !checked) return checked;
    if (entry.handler.run == nullptr) return fail(std::string(kUnsupportedCommand));
    CommandCall call{document, actor_id, command, now, request};
    if (auto handled = run_command(call, entry); !handled) return handled;
    if (entry.tail == CommandTail::own) return {};
    if (entry.tail == CommandTail::revision_and_audit) {
        // Comes before the audit entry, so a revision that cannot be raised leaves no entry. A
        // stored revision of 4 becomes 5.
        if (auto bumped = bump_layout_revision(document.state); !bumped) return bumped;
    }
    document.audit.push_back(audit_entry(type, actor_id, now));
    return {};
}

}  // namespace tw
