#pragma once
// Per-room counts behind the members' activity summaries, kept up to date as
// the room's events are indexed, so a summary costs the room's members and
// devices rather than its history. What counts: "message" events with a
// sequence whose id no "delete" action of the room targets; a message's
// notification is that of the room's latest "edit" action targeting it, else
// its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "community/document.hpp"

namespace tw {

// A sorted multiset of sequences. Events arrive in ascending sequence almost
// always, so inserting is an append; deletions and edits mostly touch recent
// messages, near the end.
class SequenceCounts {
public:
    void insert(std::uint64_t sequence);
    // Removes one occurrence; none present changes nothing.
    void erase(std::uint64_t sequence);
    std::size_t count_above(std::uint64_t sequence) const;
    bool empty() const { return sorted_.empty(); }

private:
    std::vector<std::uint64_t> sorted_;
};

struct RoomActivityIndex {
    // Targets of the room's "delete" actions.
    TextSet deleted_ids;
    // Target of an "edit" action to the latest such action's slot.
    TextMap<std::size_t> last_edits;
    // "targetId" of the room's "commit" events to their smallest sequence.
    TextMap<std::uint64_t> first_commits;
    // The counted messages, and by "senderId".
    SequenceCounts messages;
    TextMap<SequenceCounts> messages_by_sender;
    // By member, counted messages from others whose notification names the
    // member in "mentions"; of those, the ones with "everyone" true; and the
    // ones naming the member only in "here", without "everyone".
    TextMap<SequenceCounts> mentioned;
    TextMap<SequenceCounts> everyone_mentioned;
    TextMap<SequenceCounts> here_only;
    // Counted messages whose notification has "everyone" true, and by sender.
    SequenceCounts everyone;
    TextMap<SequenceCounts> everyone_by_sender;
};

// Adds the room event at `position`. `ids` already names it; `events` holds
// the events indexed before it (the event itself may be missing there).
class EventIds;

void index_room_activity(RoomActivityIndex& room, std::string_view room_id, const EventIds& ids,
                         const JsonList& events, std::size_t position, const Json& event);

// What indexing a plain message reads of it, taken out while the event is
// at hand so the event itself can go (see message_facts).
struct MessageFacts {
    std::string id;
    std::string room_id;
    std::optional<std::uint64_t> sequence;
    bool has_sender = false;
    std::string sender_id;
    // Of its own notification: "everyone", and the distinct names under
    // "mentions" and "here", sorted.
    bool everyone = false;
    std::vector<std::string> mentions;
    std::vector<std::string> here;
};

// The facts of a "message" event carrying no "delete" or "edit" action;
// none for any other event, which is indexed whole.
std::optional<MessageFacts> message_facts(const Json& event);
// index_room_activity for such a message, from its facts.
void index_room_message(RoomActivityIndex& room, const JsonList& events, const MessageFacts& message);

// Counted messages from others than `member_id` with a sequence above `from`.
std::uint64_t unread_above(const RoomActivityIndex& room, std::string_view member_id, std::uint64_t from);
// Of those, the ones whose notification mentions the member; with
// `suppress_broadcast`, "everyone" and "here" do not count.
std::uint64_t mentions_above(const RoomActivityIndex& room, std::string_view member_id, std::uint64_t from,
                             bool suppress_broadcast);

}  // namespace tw
