#include "community/room_activity.hpp"

#include <algorithm>
#include <span>

#include "community/event_index.hpp"

namespace tw {

void SequenceCounts::insert(std::uint64_t sequence) {
    if (sorted_.empty() || sorted_.back() <= sequence) sorted_.push_back(sequence);
    else sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), sequence), sequence);
}

void SequenceCounts::erase(std::uint64_t sequence) {
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), sequence);
    if (it != sorted_.end() && *it == sequence) sorted_.erase(it);
}

std::size_t SequenceCounts::count_above(std::uint64_t sequence) const {
    return static_cast<std::size_t>(sorted_.end() - std::upper_bound(sorted_.begin(), sorted_.end(), sequence));
}

namespace {

// The distinct texts of the list under `key`, of which a notification names
// each once however often it repeats it.
std::vector<std::string_view> named_in(const Json& notification, std::string_view key) {
    std::vector<std::string_view> names;
    for (const Json& item : array_field(notification, key))
        if (item.is_string()) names.push_back(item.get_ref<const std::string&>());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void change(TextMap<SequenceCounts>& by_key, std::string_view key, std::uint64_t sequence, bool add) {
    if (add) {
        auto it = by_key.find(key);
        if (it == by_key.end()) it = by_key.try_emplace(std::string(key)).first;
        it->second.insert(sequence);
        return;
    }
    const auto it = by_key.find(key);
    if (it == by_key.end()) return;
    it->second.erase(sequence);
    if (it->second.empty()) by_key.erase(it);
}

// Adds or takes back one counted message, with what its notification in
// force says: "everyone", and the distinct sorted names under "mentions"
// and "here".
void count_message(RoomActivityIndex& room, std::uint64_t sequence, bool has_sender, std::string_view sender_id,
                   bool everyone, std::span<const std::string_view> mentions, std::span<const std::string_view> here,
                   bool add) {
    const auto from_other = [&](std::string_view member) { return !has_sender || member != sender_id; };
    add ? room.messages.insert(sequence) : room.messages.erase(sequence);
    if (has_sender) change(room.messages_by_sender, sender_id, sequence, add);

    if (everyone) {
        add ? room.everyone.insert(sequence) : room.everyone.erase(sequence);
        if (has_sender) change(room.everyone_by_sender, sender_id, sequence, add);
    }
    for (const std::string_view member : mentions) {
        if (!from_other(member)) continue;
        change(room.mentioned, member, sequence, add);
        if (everyone) change(room.everyone_mentioned, member, sequence, add);
    }
    if (everyone) return;
    for (const std::string_view member : here)
        if (from_other(member) && !std::binary_search(mentions.begin(), mentions.end(), member))
            change(room.here_only, member, sequence, add);
}

void count_message(RoomActivityIndex& room, std::uint64_t sequence, const Json& sender, const Json& notification,
                   bool add) {
    count_message(room, sequence, sender.is_string(), text_of(sender), is_true(field(notification, "everyone")),
                  named_in(notification, "mentions"), named_in(notification, "here"), add);
}

// The event in `slot`, which is `position` while that event is indexed.
const Json* event_in(const JsonList& events, std::size_t slot, std::size_t position, const Json& event) {
    return slot == position ? &event : events.at_slot(slot);
}

const Json& notification_in_force(const RoomActivityIndex& room, const JsonList& events, std::size_t position,
                                  const Json& event, const Json& message) {
    const auto edit = room.last_edits.find(str_field(message, "id"));
    if (edit == room.last_edits.end()) return field(message, "notification");
    static const Json none;
    const Json* edited = event_in(events, edit->second, position, event);
    return field(edited != nullptr ? *edited : none, "notification");
}

bool is_counted_kind(const Json& event) {
    return is_text(field(event, "kind"), "message") && unsigned_integer(field(event, "sequence")).has_value();
}

// The room's counted message with this id, if it is counted now. Event ids
// are unique in the store, so the id index finds it.
const Json* counted_message(const RoomActivityIndex& room, std::string_view room_id, const EventIds& ids,
                            const JsonList& events, std::size_t position, const Json& event, std::string_view id) {
    if (room.deleted_ids.contains(id)) return nullptr;
    const auto slot = ids.find(id);
    if (!slot) return nullptr;
    const Json* message = event_in(events, *slot, position, event);
    if (message == nullptr || str_field(*message, "roomId") != room_id || !is_counted_kind(*message)) return nullptr;
    return message;
}

}  // namespace

void index_room_activity(RoomActivityIndex& room, std::string_view room_id, const EventIds& ids,
                         const JsonList& events, std::size_t position, const Json& event) {
    const auto sequence = unsigned_integer(field(event, "sequence"));
    if (sequence) {
        const std::string_view kind = str_field(event, "kind");
        if (kind == "message" && !room.deleted_ids.contains(str_field(event, "id"))) {
            count_message(room, *sequence, field(event, "senderId"),
                          notification_in_force(room, events, position, event, event), true);
        } else if (kind == "commit") {
            const auto [first, added] = room.first_commits.try_emplace(std::string(str_field(event, "targetId")),
                                                                       *sequence);
            if (!added) first->second = std::min(first->second, *sequence);
        }
    }
    // Any event may carry an action, a message too.
    const Json& action = field(event, "action");
    const std::string_view type = str_field(action, "type");
    if (type != "delete" && type != "edit") return;
    const std::string_view target = str_field(action, "targetId");
    const Json* message = counted_message(room, room_id, ids, events, position, event, target);
    if (message != nullptr) {
        const auto message_sequence = *unsigned_integer(field(*message, "sequence"));
        const Json& sender = field(*message, "senderId");
        count_message(room, message_sequence, sender, notification_in_force(room, events, position, event, *message),
                      false);
        if (type == "edit") count_message(room, message_sequence, sender, field(event, "notification"), true);
    }
    if (type == "delete") room.deleted_ids.emplace(target);
    else room.last_edits.insert_or_assign(std::string(target), position);
}

void index_room_message(RoomActivityIndex& room, const JsonList& events, const MessageFacts& message) {
    if (!message.sequence || room.deleted_ids.contains(message.id)) return;
    const auto edit = room.last_edits.find(message.id);
    if (edit != room.last_edits.end()) {
        static const Json none;
        const Json* edited = events.at_slot(edit->second);
        const Json& notification = field(edited != nullptr ? *edited : none, "notification");
        count_message(room, *message.sequence, message.has_sender, message.sender_id,
                      is_true(field(notification, "everyone")), named_in(notification, "mentions"),
                      named_in(notification, "here"), true);
        return;
    }
    const std::vector<std::string_view> mentions(message.mentions.begin(), message.mentions.end());
    const std::vector<std::string_view> here(message.here.begin(), message.here.end());
    count_message(room, *message.sequence, message.has_sender, message.sender_id, message.everyone, mentions, here,
                  true);
}

std::optional<MessageFacts> message_facts(const Json& event) {
    if (!is_text(field(event, "kind"), "message")) return std::nullopt;
    // An action changes other events: such a message takes the whole path.
    const std::string_view type = str_field(field(event, "action"), "type");
    if (type == "delete" || type == "edit") return std::nullopt;
    MessageFacts facts;
    facts.id = str_field(event, "id");
    facts.room_id = str_field(event, "roomId");
    facts.sequence = unsigned_integer(field(event, "sequence"));
    const Json& sender = field(event, "senderId");
    facts.has_sender = sender.is_string();
    facts.sender_id = text_of(sender);
    const Json& notification = field(event, "notification");
    facts.everyone = is_true(field(notification, "everyone"));
    for (const std::string_view name : named_in(notification, "mentions")) facts.mentions.emplace_back(name);
    for (const std::string_view name : named_in(notification, "here")) facts.here.emplace_back(name);
    return facts;
}

std::uint64_t unread_above(const RoomActivityIndex& room, std::string_view member_id, std::uint64_t from) {
    const auto own = room.messages_by_sender.find(member_id);
    return room.messages.count_above(from) -
           (own == room.messages_by_sender.end() ? 0 : own->second.count_above(from));
}

std::uint64_t mentions_above(const RoomActivityIndex& room, std::string_view member_id, std::uint64_t from,
                             bool suppress_broadcast) {
    const auto above = [&](const TextMap<SequenceCounts>& by_member) -> std::uint64_t {
        const auto it = by_member.find(member_id);
        return it == by_member.end() ? 0 : it->second.count_above(from);
    };
    const std::uint64_t mentioned = above(room.mentioned);
    if (suppress_broadcast) return mentioned;
    // Direct mentions, "here" alone, and "everyone" from others less the
    // messages already counted as direct mentions.
    return mentioned + above(room.here_only) + room.everyone.count_above(from) - above(room.everyone_by_sender) -
           above(room.everyone_mentioned);
}

}  // namespace tw
