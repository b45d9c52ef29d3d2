/*
 * Decides whether an envelope's mention lists are well formed and whether an action may be applied
 * to the message it names. check_notification needs the envelope alone, while check_action also
 * takes the room's events and the sender's resolved roles. It finds the target first, then looks
 * for a delete of it, and weighs rights by action type last. Both stop at the first failure and
 * change nothing, so the verdict on a target depends on which events the caller passes in.
 */
#include "messaging/message_actions.hpp"

#include <algorithm>

#include "community/reactions.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

// Applies to each list separately: 256 ids in "mentions" and another 256 in "here" are accepted
// together.
constexpr std::size_t kMaxRecipients = 256;
bool is_member_id_text(const Json& value) { return value.is_string() && is_member_id(text_of(value)); }

bool valid_recipients(const Json& notification, std::string_view key) {
    const Json& list = field(notification, key);
    return list.is_array() && list.size() <= kMaxRecipients && std::all_of(list.begin(), list.end(), is_member_id_text);
}

}  // namespace

Result<void> check_notification(const Json& envelope) {
    if (!envelope.contains("notification")) return {};
    const std::string_view kind = str_field(envelope, "kind");
    // Of the actions, an edit alone may carry mentions, because it can change whom the text names;
    // a reaction, pin or delete that has the field is refused whatever it holds.
    const bool edit = kind == "action" && str_field(field(envelope, "action"), "type") == "edit";
    if (kind != "message" && !edit) return fail("Unexpected notification metadata");
    const Json& notification = envelope["notification"];
    // Exactly three keys, and all three are checked by name here and below, which leaves no room
    // for an unknown extra one.
    if (!notification.is_object() || notification.size() != 3 || !field(notification, "everyone").is_boolean())
        return fail("Invalid notification metadata");
    if (!valid_recipients(notification, "mentions") || !valid_recipients(notification, "here"))
        return fail("Invalid recipients");
    return {};
}

const Json* find_target_message(const RoomEvents& events, const Json& action) {
    const Json& target = field(action, "targetId");
    const auto found = std::find_if(events.begin(), events.end(), [&](const Json* e) {
        return json_strict_equal(field(*e, "id"), target) && is_text(field(*e, "kind"), "message");
    });
    return found == events.end() ? nullptr : *found;
}

bool is_message_deleted(const RoomEvents& events, const Json& action) {
    const Json& target = field(action, "targetId");
    return std::any_of(events.begin(), events.end(), [&](const Json* e) {
        const Json& other = field(*e, "action");
        return other.is_object() && is_text(field(other, "type"), "delete") &&
               json_strict_equal(field(other, "targetId"), target);
    });
}

Result<void> check_action(const ResolvedChannel& room, const RoomEvents& events, const ResolvedMember& sender,
                          const Json& action) {
    const std::string_view sender_id = sender.user_id;
    const Json* target = find_target_message(events, action);
    if (target == nullptr) return fail("Message not found");
    if (is_message_deleted(events, action)) return fail("Message was deleted");
    const std::string_view type = str_field(action, "type");
    const bool own = is_text(field(*target, "senderId"), sender_id);
    if (type == "pin") {
        if (!has_permission(sender, permission_name(Permission::pin_messages), room) ||
            !field(action, "active").is_boolean())
            return fail("Pin messages permission required");
    } else if (type == "edit") {
        // Rights over other members' messages do not help here: delete_messages allows removing a
        // message, not rewriting it.
        if (!own) return fail("You can only edit your own messages");
    } else if (type == "react") {
        if (!field(action, "active").is_boolean()) return fail("Invalid reaction state");
        if (!is_valid_reaction(str_field(action, "emoji"))) return fail("Choose one emoji");
    } else if (type == "delete") {
        if (!own && !has_permission(sender, permission_name(Permission::delete_messages), room))
            return fail("Delete messages permission required");
    } else {
        return fail("Invalid message action");
    }
    return {};
}

}  // namespace tw
