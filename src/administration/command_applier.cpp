#include "administration/command_applier.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "administration/moderation.hpp"
#include "administration/ownership.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/role_commands.hpp"

namespace tw {

namespace {

constexpr std::uint64_t kDefaultVoiceUserLimit = 10;
constexpr std::uint64_t kMaxVoiceUserLimit = 64;

// What follows a successful handler: the moderation handlers do their own
// revision and audit; the others get the audit entry, and the layout
// commands the revision before it.
enum class Tail { audit, revision_and_audit, own };

using Handler = Result<void> (*)(CommunityDocument&, std::string_view actor_id, const Json& command, SystemTime now);

struct CommandEntry {
    std::string_view type;
    Handler handler;
    Tail tail;
};

Result<void> claim(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime) {
    return claim_community(d.state, actor, command);
}
Result<void> offer(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime now) {
    return offer_ownership(d.state, actor, command, now);
}
Result<void> accept(CommunityDocument& d, std::string_view actor, const Json&, SystemTime now) {
    return accept_ownership(d.state, actor, now);
}
Result<void> rename_server(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime) {
    return update_server(d.state, actor, command);
}
Result<void> role_command(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime) {
    return apply_role_command(d.state, actor, command);
}
// Rooms, temporary rooms, the channel layout and community events are
// served by later releases of this server; until then they are refused as
// any command the server does not know.
Result<void> not_served(CommunityDocument&, std::string_view, const Json&, SystemTime) {
    return fail("Unsupported command");
}

constexpr std::array<CommandEntry, 28> kCommands = {{
    {"claim", claim, Tail::revision_and_audit},
    {"createRoom", not_served, Tail::revision_and_audit},
    {"updateRoom", not_served, Tail::audit},
    {"deleteRoom", not_served, Tail::revision_and_audit},
    {"createTemporaryRoom", not_served, Tail::revision_and_audit},
    {"setTemporaryRoomPolicy", not_served, Tail::audit},
    {"offerOwnership", offer, Tail::audit},
    {"acceptOwnership", accept, Tail::audit},
    {"updateServer", rename_server, Tail::audit},
    {"kickMember", moderate_member, Tail::own},
    {"banMember", moderate_member, Tail::own},
    {"unbanMember", unban_member, Tail::own},
    {"moveRoom", not_served, Tail::revision_and_audit},
    {"createCategory", not_served, Tail::revision_and_audit},
    {"updateCategory", not_served, Tail::revision_and_audit},
    {"deleteCategory", not_served, Tail::revision_and_audit},
    {"moveCategory", not_served, Tail::revision_and_audit},
    {"setCategoryPermissions", not_served, Tail::revision_and_audit},
    {"setRoles", role_command, Tail::revision_and_audit},
    {"createRole", role_command, Tail::audit},
    {"updateRole", role_command, Tail::revision_and_audit},
    {"deleteRole", role_command, Tail::revision_and_audit},
    {"reorderRoles", role_command, Tail::audit},
    {"setRoomPermissions", role_command, Tail::revision_and_audit},
    {"saveEvent", not_served, Tail::audit},
    {"deleteEvent", not_served, Tail::audit},
    {"setEventPrivacy", not_served, Tail::audit},
    {"eventInterest", not_served, Tail::audit},
}};

}  // namespace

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

std::uint64_t voice_user_limit(const Json& document_state, const Json& room) {
    const Json* source = &room;
    if (const Json& parent_id = field(room, "temporaryParentId"); parent_id.is_string()) {
        const auto rooms = array_field(document_state, "rooms");
        const auto parent = std::find_if(rooms.begin(), rooms.end(),
                                         [&](const Json& r) { return is_text(field(r, "id"), text_of(parent_id)); });
        if (parent != rooms.end()) source = &*parent;
    }
    const auto limit = unsigned_integer(field(*source, "userLimit"));
    if (!limit || *limit == 0) return kDefaultVoiceUserLimit;
    return std::min(*limit, kMaxVoiceUserLimit);
}

Result<void> apply_command(CommunityDocument& document, std::string_view actor_id, const Json& command,
                           SystemTime now) {
    if (const Json& request_id = field(command, "requestId"); command.is_object() && command.contains("requestId")) {
        if (!request_id.is_string()) return fail("Invalid request ID");
        if (auto parsed = parse_uuid_text(text_of(request_id)); !parsed) return parsed;
    }
    const Json& type = field(command, "type");
    const auto entry = std::find_if(kCommands.begin(), kCommands.end(),
                                    [&](const CommandEntry& e) { return is_text(type, e.type); });
    if (entry == kCommands.end()) return fail("Unsupported command");
    if (auto handled = entry->handler(document, actor_id, command, now); !handled) return handled;
    if (entry->tail == Tail::own) return {};
    if (entry->tail == Tail::revision_and_audit) {
        if (auto bumped = bump_layout_revision(document.state); !bumped) return bumped;
    }
    document.audit.push_back(audit_entry(entry->type, actor_id, now));
    return {};
}

}  // namespace tw
