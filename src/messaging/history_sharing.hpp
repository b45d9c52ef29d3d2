#pragma once
// Room history: pages of stored events for a member, and history sharing,
// where a device asks the other devices that may read a room for messages it
// cannot decrypt and they answer with ciphertext made for it. The server
// handles keys, signatures and ciphertext as opaque bytes; it decides who
// takes part, which events a request covers and where answers go.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "community/document.hpp"
#include "community/domain.hpp"
#include "community/event_index.hpp"
#include "server/state.hpp"

namespace tw {

inline constexpr std::size_t kHistorySharePageSize = 20;
inline constexpr std::uint32_t kHistoryRequestsPerWindow = 240;
inline constexpr std::size_t kMaxHistoryRelays = 1024;
// One member's share of those.
inline constexpr std::size_t kMaxHistoryRelaysPerMember = kMaxHistoryRelays / 8;
inline constexpr std::int64_t kHistoryRequestLifetimeSeconds = 60;
inline constexpr std::uint32_t kMaxHistoryResponses = 6;
inline constexpr std::size_t kMaxHistoryRequestBytes = 4096;

// Community access, listed in "members", and "viewChannel" in a "chat" or
// "call" room whose "shareHistory" is not the boolean false.
bool may_share_history(const CommunityState& document, std::string_view member_id, std::string_view room_id);

// The standard Base64 text under `key` must decode to [min, max] bytes. Text
// longer than twice the maximum is refused before decoding; a missing or
// non-text field reads as empty.
Result<void> history_field_bytes(const Json& message, std::string_view key, std::size_t min_bytes,
                                 std::size_t max_bytes);

// The "targetId" texts of the room's "delete" actions (the empty text for a
// missing one).
TextSet deleted_message_ids(const CommunityDocument& document, const EventIndex& index, std::string_view room_id);

// {"id", "senderId", "senderDeviceId", "createdAt", "sequence", "action"} of
// the first `limit` events: no content, only where it sits.
Json history_page_entries(std::span<const Json* const> events, std::size_t limit);

// Hides plaintext webhook posts from members who joined a room that does
// not share its history, for the posts made before their first device was
// admitted to the room's encryption.
struct ShareHistoryFilter {
    bool active = false;
    std::string creator;
    // Account id to the smallest sequence of a commit that admitted one of
    // its devices.
    TextMap<std::uint64_t> first_commit;
};

ShareHistoryFilter share_history_filter(const CommunityState& document, std::string_view room_id,
                                        std::span<const Json* const> commits);
void apply_share_history_filter(const ShareHistoryFilter& filter, std::string_view recipient,
                                std::vector<Json>& events);

// "history": the next page of the room's events after "after", sent to the
// asking connection.
Result<void> answer_history(ServerState& state, const Id16& connection_id, std::string_view member_id,
                            const Json& message);

// "historyShareRequest" and "historyShareResponse", at `now` (Unix seconds).
Result<void> relay_history_share(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                 const Json& message, std::int64_t now);

}  // namespace tw
