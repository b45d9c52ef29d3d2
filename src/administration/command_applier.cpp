#include "administration/command_applier.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "activities/community_events.hpp"
#include "administration/channel_layout.hpp"
#include "administration/channels.hpp"
#include "administration/moderation.hpp"
#include "administration/ownership.hpp"
#include "administration/temporary_rooms.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/role_commands.hpp"

namespace tw {

namespace {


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
Result<void> add_room(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime) {
    return create_room(d.state, actor, command);
}
Result<void> edit_room(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime) {
    return update_room(d.state, actor, command);
}
Result<void> remove_room(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime) {
    return delete_room(d, actor, command);
}
Result<void> add_temporary_room(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime now) {
    return create_temporary_room(d.state, actor, command, now);
}
Result<void> temporary_room_policy(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime) {
    return set_temporary_room_policy(d.state, actor, command);
}
Result<void> layout_command(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime) {
    return apply_layout_command(d.state, actor, command);
}
Result<void> event_command(CommunityDocument& d, std::string_view actor, const Json& command, SystemTime now) {
    return apply_event_command(d.state, actor, command, now);
}

constexpr std::array<CommandEntry, 28> kCommands = {{
    {"claim", claim, Tail::revision_and_audit},
    {"createRoom", add_room, Tail::revision_and_audit},
    {"updateRoom", edit_room, Tail::audit},
    {"deleteRoom", remove_room, Tail::revision_and_audit},
    {"createTemporaryRoom", add_temporary_room, Tail::revision_and_audit},
    {"setTemporaryRoomPolicy", temporary_room_policy, Tail::audit},
    {"offerOwnership", offer, Tail::audit},
    {"acceptOwnership", accept, Tail::audit},
    {"updateServer", rename_server, Tail::audit},
    {"kickMember", moderate_member, Tail::own},
    {"banMember", moderate_member, Tail::own},
    {"unbanMember", unban_member, Tail::own},
    {"moveRoom", layout_command, Tail::revision_and_audit},
    {"createCategory", layout_command, Tail::revision_and_audit},
    {"updateCategory", layout_command, Tail::revision_and_audit},
    {"deleteCategory", layout_command, Tail::revision_and_audit},
    {"moveCategory", layout_command, Tail::revision_and_audit},
    {"setCategoryPermissions", layout_command, Tail::revision_and_audit},
    {"setRoles", role_command, Tail::revision_and_audit},
    {"createRole", role_command, Tail::audit},
    {"updateRole", role_command, Tail::revision_and_audit},
    {"deleteRole", role_command, Tail::revision_and_audit},
    {"reorderRoles", role_command, Tail::audit},
    {"setRoomPermissions", role_command, Tail::revision_and_audit},
    {"saveEvent", event_command, Tail::audit},
    {"deleteEvent", event_command, Tail::audit},
    {"setEventPrivacy", event_command, Tail::audit},
    {"eventInterest", event_command, Tail::audit},
}};

constexpr auto kCommandTypes = [] {
    std::array<std::string_view, kCommands.size()> types{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) types[i] = kCommands[i].type;
    return types;
}();

}  // namespace

Result<void> check_request_id(const Json& command) {
    if (const Json& request_id = field(command, "requestId"); command.is_object() && command.contains("requestId")) {
        if (!request_id.is_string()) return fail("Invalid request ID");
        if (auto parsed = parse_uuid_text(text_of(request_id)); !parsed) return parsed;
    }
    return {};
}

std::span<const std::string_view> community_command_types() { return kCommandTypes; }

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

Result<void> apply_command(CommunityDocument& document, std::string_view actor_id, const Json& command,
                           SystemTime now) {
    if (auto checked = check_request_id(command); !checked) return checked;
    const Json& type = field(command, "type");
    const auto entry = std::find_if(kCommands.begin(), kCommands.end(),
                                    [&](const CommandEntry& e) { return is_text(type, e.type); });
    if (entry == kCommands.end()) return fail(std::string(kUnsupportedCommand));
    if (auto handled = entry->handler(document, actor_id, command, now); !handled) return handled;
    if (entry->tail == Tail::own) return {};
    if (entry->tail == Tail::revision_and_audit) {
        if (auto bumped = bump_layout_revision(document.state); !bumped) return bumped;
    }
    document.audit.push_back(audit_entry(entry->type, actor_id, now));
    return {};
}

}  // namespace tw
