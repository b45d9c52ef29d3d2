#pragma once
// Room history: pages of stored events for a member, and history sharing,
// where a device asks the other devices that may read a room for messages it
// cannot decrypt and they answer with ciphertext made for it. The server
// handles keys, signatures and ciphertext as opaque bytes; it decides who
// takes part, which events a request covers and where answers go.

#include <cstddef>
#include <cstdint>
#include <memory>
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
#include "server/outbound.hpp"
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
bool may_share_history(const Store& store, std::string_view member_id, std::string_view room_id);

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

ShareHistoryFilter share_history_filter(StateRef document, std::string_view room_id,
                                        std::span<const Json* const> commits);
// Whether the filter hides the event's "webhook" from `recipient`.
bool hides_webhook(const ShareHistoryFilter& filter, std::string_view recipient, const Json& event);
void apply_share_history_filter(const ShareHistoryFilter& filter, std::string_view recipient,
                                std::vector<Json>& events);

// A "history" page as taken under the lock: the stored events themselves,
// shared rather than copied, so that its text, which can run to many
// megabytes, is written after the lock is let go.
struct HistoryPage {
    ConnectionSender sender;
    std::string room_id;
    bool more = false;
    std::vector<std::shared_ptr<const Json>> events;
    ShareHistoryFilter filter;
    std::string recipient;
};

// "history": the room ("roomId") and the cursor ("after", 0 when absent),
// which is checked after the room and the right to view it.
struct HistoryRequest {
    std::string room_id;
    Result<std::uint64_t> after;
};
Result<HistoryRequest> read_history_request(const Json& message);

// The next page of the room's events after the cursor, for the asking
// connection. Costs the page's length under the lock, not its bytes.
Result<HistoryPage> take_history_page(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                      const HistoryRequest& request);
// The page's text; needs no lock.
std::string history_page_text(const HistoryPage& page);
// Writes the page's text and queues it to its connection; needs no lock.
void send_history_page(const HistoryPage& page);
// Whether the page's text runs beyond what its connection may hold without
// drawing on the pool for slow readers: a build of many megabytes.
bool is_large_history_page(const HistoryPage& page);
// Both at once.
Result<void> answer_history(ServerState& state, const Id16& connection_id, std::string_view member_id,
                            const HistoryRequest& request);

// What both kinds of share message name: the request ("id") and the room
// ("roomId"), UUID texts checked in that order after the expired requests
// are swept; the message itself, which is forwarded as it came with the
// server's additions.
struct ShareMessageHead {
    Result<std::string> id;
    Result<std::string> room_id;
    const Json* message = nullptr;
};

// "historyShareRequest". Its fields are checked only after the member's
// request window has counted it, so each carries its refusal.
struct ShareRequestMessage {
    ShareMessageHead head;
    std::string server_id;
    std::string requester_id;
    // "exchangeKey" (32 bytes) and "signature" (64 bytes), in that order,
    // then the whole message within 4,096 bytes.
    Result<void> proofs;
    // "after", as given and as a cursor.
    Json after_value;
    Result<std::uint64_t> after;
};
Result<ShareRequestMessage> read_share_request(const Json& message);

// "historyShareResponse": "exchangeKey", "signature" and "ciphertext"
// (28 to 150,000 bytes), then "done", checked in that order; the flag.
struct ShareResponseMessage {
    ShareMessageHead head;
    Result<bool> done;
};
Result<ShareResponseMessage> read_share_response(const Json& message);

// Both, at `now` (Unix seconds).
Result<void> relay_history_share_request(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                         const ShareRequestMessage& request, std::int64_t now);
Result<void> relay_history_share_response(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                          const ShareResponseMessage& response, std::int64_t now);

}  // namespace tw
