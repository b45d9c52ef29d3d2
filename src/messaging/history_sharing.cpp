/*
 * Serves a room's stored history to a member and mediates the sharing of older history between
 * devices. A plain request is checked and its events are taken from the state at once, while the
 * text is written later, at the hand-over, within the limits for slow readers. A share request is
 * answered with a page of event metadata and sent to the devices of other viewers; the open
 * request is kept in the messaging tables so that their responses can be matched, counted and
 * passed to the requester's connection. Both kinds of share message pass the same first checks,
 * which also sweep out ended entries. Webhook content is withheld from members according to when
 * they joined, if the room does not share its history.
 */
#include "messaging/history_sharing.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "messaging/device_connections.hpp"
#include "messaging/devices.hpp"
#include "messaging/room_events.hpp"
#include "messaging/room_membership.hpp"
#include "messaging/room_viewers.hpp"
#include "server/connection_table.hpp"
#include "server/outbound.hpp"

namespace tw {

namespace {

bool has_webhook(const Json& event) { return event.is_object() && event.contains("webhook"); }

// At most the length of the value's compact text (escapes only add to it),
// without writing it.
std::size_t compact_size_floor(const Json& value) {
    // The estimate lets a page be refused before it is built. Only the two quotes are added to a
    // string's own size.
    switch (value.type()) {
        case Json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
        case Json::value_t::object: {
            // Braces, and per member its quoted key, a colon and a comma
            // (the last one's comma is the closing brace).
            std::size_t size = value.empty() ? 2 : 1;
            // For {"a":"b"} this gives 1 for the braces, then 1 + 4 for the key with its quotes,
            // colon and comma, and 3 for the value: 9, the exact length.
            for (auto it = value.begin(); it != value.end(); ++it)
                size += it.key().size() + 4 + compact_size_floor(it.value());
            return size;
        }
        case Json::value_t::array: {
            // For [1,2] this gives 1 + 2 + 2 = 5, the exact length; an empty array is the two
            // brackets.
            std::size_t size = value.empty() ? 2 : 1;
            for (const auto& element : value) size += compact_size_floor(element) + 1;
            return size;
        }
        // Numbers, booleans and null count as one character, the least such a value can take, so
        // the result stays a lower bound.
        default: return 1;
    }
}

std::string_view action_target(const Json& event) { return str_field(field(event, "action"), "targetId"); }

// Drops the open requests that expired or whose requester left, and the
// request windows that ended.
void sweep(ServerState& state, std::int64_t now) {
    auto& requests = state.messaging.history_share_requests;
    const auto& connections = state.realtime.connections;
    std::erase_if(requests, [&](const auto& item) {
        // A request is already over in the second it expires. One whose connection has gone has
        // nobody left to receive the responses.
        return item.second.expires_at <= now || !connections.contains(item.second.requester_connection);
    });
    // Removing the window is what gives a member new requests: the next one finds no entry and
    // starts counting from zero.
    std::erase_if(state.messaging.history_request_windows, [&](const auto& item) {
        return static_cast<std::int64_t>(item.second.start) <= now - kHistoryRequestLifetimeSeconds;
    });
}

// The page a request covers: the room's messages and actions after `after`
// in stored order, leaving out deleted messages and actions on them. One
// more than a page tells whether there is more.
std::vector<const Json*> share_page_events(const CommunityDocument& document, const EventIndex& index,
                                           std::string_view room_id, std::uint64_t after, const TextSet& deleted) {
    std::vector<const Json*> kept;
    const RoomEventIndex* room = index.room(room_id);
    if (room == nullptr) return kept;
    for (std::size_t position : room->positions) {
        const Json* found = document.events.at_slot(position);
        if (found == nullptr) continue;
        const Json& event = *found;
        const std::string_view kind = str_field(event, "kind");
        const auto sequence = unsigned_integer(field(event, "sequence"));
        // An event without a usable sequence is left out, since the cursor could not place it
        // before or after.
        if ((kind != "action" && kind != "message") || !sequence || *sequence <= after) continue;
        // A delete action is left out as well, because its own target is in the set.
        if (deleted.contains(str_field(event, "id")) || deleted.contains(action_target(event))) continue;
        kept.push_back(&event);
        if (kept.size() > kHistorySharePageSize) break;
    }
    return kept;
}

Result<void> accept_share_request(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                  std::string_view device_id, const std::string& request_id,
                                  const std::string& room_id, const ShareRequestMessage& message, std::int64_t now) {
    auto& window = state.messaging.history_request_windows[std::string(member_id)];
    // A count of zero marks an entry the lookup has just created. The start is set only then, so
    // later requests do not extend the window.
    if (window.count == 0) window.start = static_cast<std::uint64_t>(now);
    if (window.count >= kHistoryRequestsPerWindow) return fail("History request limit reached");
    // Counted before the remaining checks, so a request refused below, for a busy relay or a bad
    // proof, still uses up one of the member's requests.
    ++window.count;

    auto& requests = state.messaging.history_share_requests;
    // An id already in use is refused, so a second request cannot take over the responses meant
    // for the first, and the insertion at the end finds its key free.
    if (requests.size() >= kMaxHistoryRelays || requests.contains(request_id)) return fail("History relay is busy");
    // No member may hold more than its share of the server's slots, so a few
    // cannot lock everyone else out; the count walks at most the bounded table.
    const auto held = std::count_if(requests.begin(), requests.end(),
                                    [&](const auto& item) { return item.second.requester_id == member_id; });
    if (static_cast<std::size_t>(held) >= kMaxHistoryRelaysPerMember) return fail("History relay is busy");
    const CommunityDocument& document = state.store.document();
    // In the message the requester is a device id, while the stored request's requester_id is the
    // member's id. The two must not be swapped: the quota and the later permission check go by
    // member.
    if (message.server_id != str_field(document.state, "id") || message.requester_id != device_id)
        return fail("History request identity mismatch");
    // The reader's findings on the proofs and the cursor are reported only here, after the limits
    // and the identity check.
    if (!message.proofs) return fail(message.proofs.error());
    if (!message.after) return fail(message.after.error());
    const std::uint64_t after = *message.after;

    const TextSet deleted = deleted_message_ids(document, state.store.event_index(), room_id);
    const auto kept = share_page_events(document, state.store.event_index(), room_id, after, deleted);
    // The list holds at most one event beyond the page. That extra one proves there is more, and
    // the limit on the next line keeps it out of the entries.
    const bool more = kept.size() > kHistorySharePageSize;
    Json entries = history_page_entries(kept, kHistorySharePageSize);
    Json next = message.after_value;
    // The next cursor is the last entry's sequence: after 40, entries 41, 43 and 44 give 44. An
    // empty page returns the request's own cursor, so the client can ask again from the same
    // place.
    if (!entries.empty() && unsigned_integer(entries.back()["sequence"])) next = entries.back()["sequence"];

    // Only the room's viewers can share its history: the others are never
    // judged.
    TextSet responders;
    for_each_room_viewer(state, room_id, [&](std::string_view member, const ConnectionEntry& entry) {
        std::string other = device_id_of(entry.identity);
        // Only the requesting device is left out; the same member's other devices may respond. The
        // set holds a device once even if it has several connections.
        if (other != device_id && may_share_history(state.store, member, room_id))
            responders.insert(std::move(other));
    });
    // The page starts as a copy of the client's message, so its key and signature reach the
    // responders. Members of the same names the client may have sent are overwritten by the
    // assignments that follow.
    Json page = *message.head.message;
    page["type"] = "historySharePage";
    page["more"] = more;
    page["next"] = std::move(next);
    page["responders"] = Json::array();
    for (const auto& responder : responders) page["responders"].push_back(responder);
    // The responders are copied, not moved, because the set is still needed below to address them.
    HistoryShareRequest request{.requester_id = std::string(member_id),
                                .room_id = room_id,
                                .pending_responders = responders,
                                .response_counts = {},
                                .referenced_ids = {},
                                .requester_connection = connection_id,
                                .expires_at = now + kHistoryRequestLifetimeSeconds};
    // The ids are collected before the entries are moved into the page. They limit which deletions
    // a later response may report.
    for (const Json& entry : entries) {
        request.referenced_ids.emplace(str_field(entry, "id"));
        request.referenced_ids.emplace(action_target(entry));
    }
    page["entries"] = std::move(entries);
    // Sent before the type is changed: the requester and the responders get the same page under
    // two different types.
    answer_to(state, connection_id, page);
    if (!responders.empty()) {
        page["type"] = "historyShareRequest";
        std::vector<ConnectionSender> recipients;
        for (const auto& responder : responders)
            for_each_device_connection(state, responder,
                                       [&](const Id16&, const ConnectionEntry& entry) { recipients.push_back(entry.sender); });
        state.outbox->add(outbound_message_of(page), std::move(recipients));
    }
    requests.emplace(request_id, std::move(request));
    return {};
}

Result<void> accept_share_response(ServerState& state, std::string_view device_id, const std::string& request_id,
                                   const std::string& room_id, const ShareResponseMessage& message) {
    if (!message.done) return fail(message.done.error());
    // A request that was never made and one the sweep removed look the same here, and both are
    // reported as expired.
    auto found = state.messaging.history_share_requests.find(request_id);
    if (found == state.messaging.history_share_requests.end()) return fail("History request expired");
    HistoryShareRequest& request = found->second;
    const CommunityDocument& document = state.store.document();
    // Only a device that was asked and has not finished may respond. The requester's access is
    // judged again, as it may have ended since the request was accepted.
    if (request.room_id != room_id || !request.pending_responders.contains(device_id) ||
        !may_share_history(state.store, request.requester_id, request.room_id))
        return fail("Unsolicited history response");
    Json deleted_ids = Json::array();
    // Deletions are gathered anew for each response, so the requester learns of messages deleted
    // after the page was made. Ids the page did not mention are left out.
    for (const auto& id : deleted_message_ids(document, state.store.event_index(), request.room_id))
        if (request.referenced_ids.contains(id)) deleted_ids.push_back(id);
    std::uint32_t& count = request.response_counts[std::string(device_id)];
    // Counted per responding device, so one device reaching its limit does not stop the others.
    if (count >= kMaxHistoryResponses) return fail("History response limit reached");
    ++count;
    // After its final response a device is no longer pending, and anything more from it is refused
    // as unsolicited. The request stays open for the other devices.
    if (*message.done) request.pending_responders.erase(std::string(device_id));

    Json relayed = *message.head.message;
    // The sender is set from the session, replacing whatever the client wrote there.
    relayed["senderId"] = device_id;
    relayed["deletedIds"] = std::move(deleted_ids);
    send_to(state, request.requester_connection, relayed);
    return {};
}

}  // namespace

bool may_share_history(const Store& store, std::string_view member_id, std::string_view room_id) {
    if (!standing(store, member_id).active()) return false;
    const Json* room = chat_or_call_room(store.document(), room_id);
    if (room == nullptr) return false;
    const Json& share = field(*room, "shareHistory");
    // Only an explicit false turns sharing off; a room without the setting, or with a value that
    // is not a boolean, shares its history.
    if (share.is_boolean() && !share.get<bool>()) return false;
    return has_permission(store, member_id, "viewChannel", room_id);
}

Result<void> history_field_bytes(const Json& message, std::string_view key, std::size_t min_bytes,
                                 std::size_t max_bytes) {
    const std::string_view text = str_field(message, key);
    // Base64 needs about four thirds of the byte count, so twice the maximum leaves ample room and
    // still bounds the decode: 32 bytes take 44 characters against a limit of 64, and 150000 bytes
    // take 200000 against 300000.
    if (text.size() > 2 * max_bytes) return fail("History field too large");
    auto decoded = base64_decode_checked(text);
    if (!decoded) return fail(std::move(decoded.error()));
    if (decoded->size() < min_bytes || decoded->size() > max_bytes) return fail("Invalid history field");
    return {};
}

TextSet deleted_message_ids(const CommunityDocument& document, const EventIndex& index, std::string_view room_id) {
    TextSet deleted;
    const RoomEventIndex* room = index.room(room_id);
    if (room == nullptr) return deleted;
    // Walks every stored event of the room, so the cost grows with the room, not with the page.
    // Slots that hold no event are skipped.
    for (std::size_t position : room->positions) {
        const Json* event = document.events.at_slot(position);
        if (event == nullptr) continue;
        const Json& action = field(*event, "action");
        if (action.is_object() && str_field(action, "type") == "delete")
            deleted.emplace(str_field(action, "targetId"));
    }
    return deleted;
}

Json history_page_entries(std::span<const Json* const> events, std::size_t limit) {
    Json entries = Json::array();
    for (std::size_t i = 0; i < std::min(limit, events.size()); ++i) {
        const Json& event = *events[i];
        // Only these members are copied, so an entry says who wrote what and when without the
        // message's content.
        entries.push_back(Json{{"id", field(event, "id")},
                               {"senderId", field(event, "senderId")},
                               {"senderDeviceId", sending_device(event)},
                               {"createdAt", field(event, "createdAt")},
                               {"sequence", field(event, "sequence")},
                               {"action", field(event, "action")}});
    }
    return entries;
}

ShareHistoryFilter share_history_filter(StateRef document, std::string_view room_id,
                                        std::span<const Json* const> commits) {
    ShareHistoryFilter filter;
    // Stays active when the room is not found, so webhook content is withheld rather than shown in
    // that case.
    filter.active = true;
    if (const Room* room = find_room(document, room_id)) {
        const Json& share = field(*room, "shareHistory");
        filter.active = share.is_boolean() && !share.get<bool>();
        filter.creator = str_field(*room, "creatorId");
    }
    if (!filter.active) return filter;
    for (const Json* commit : commits) {
        if (commit == nullptr || !is_text(field(*commit, "roomId"), room_id) || !is_text(field(*commit, "kind"), "commit"))
            continue;
        const auto sequence = unsigned_integer(field(*commit, "sequence"));
        if (!sequence) continue;
        // A commit names a device, while the filter is asked about members, so the device is
        // mapped to its account.
        const std::string account(device_account_id(document, str_field(*commit, "targetId")));
        auto [it, inserted] = filter.first_commit.try_emplace(account, *sequence);
        // The earliest commit counts: with one device added at 30 and another at 12, the member is
        // taken to have joined at 12, whatever order the commits come in.
        if (!inserted) it->second = std::min(it->second, *sequence);
    }
    return filter;
}

bool hides_webhook(const ShareHistoryFilter& filter, std::string_view recipient, const Json& event) {
    // The room's creator sees everything. The test for an empty creator keeps a room without one
    // from exempting a recipient with an empty id.
    if (!filter.active || (!filter.creator.empty() && recipient == filter.creator) || !has_webhook(event))
        return false;
    const auto entry = filter.first_commit.find(recipient);
    const auto sequence = unsigned_integer(field(event, "sequence"));
    // The comparison includes the commit itself: for a member added at 12, a webhook event at 12
    // is hidden and one at 13 is shown. A member without a commit, or an event without a sequence,
    // means hidden.
    return entry == filter.first_commit.end() || !sequence || *sequence <= entry->second;
}

void apply_share_history_filter(const ShareHistoryFilter& filter, std::string_view recipient,
                                std::vector<Json>& events) {
    for (Json& event : events) {
        if (!hides_webhook(filter, recipient, event)) continue;
        event.erase("webhook");
        // The mark tells the client that content was left out. history_page_text does the same to
        // the events it writes, and the two must stay alike.
        event["webhookOmitted"] = true;
    }
}

Result<HistoryRequest> read_history_request(const Json& message) {
    // Without "after" the cursor is 0, so the history is read from the start.
    HistoryRequest request{std::string(str_field(message, "roomId")), 0};
    if (message.contains("after")) {
        // The index on a const object needs the key to exist, which the test above ensures. A bad
        // value is kept as an error and reported after the access checks.
        const auto cursor = unsigned_integer(message["after"]);
        request.after = cursor ? Result<std::uint64_t>(*cursor) : fail("Invalid sequence");
    }
    return request;
}

Result<HistoryPage> take_history_page(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                      const HistoryRequest& request) {
    const std::string& room_id = request.room_id;
    if (chat_or_call_room(state.store.document(), room_id) == nullptr) return fail("Channel not found");
    if (!has_permission(state.store, member_id, "viewChannel", room_id))
        return fail("View channel permission required");
    if (!request.after) return fail(request.after.error());
    const std::uint64_t after = *request.after;
    HistoryPage page;
    // The lookup throws for an unknown id, so the connection must still be in the table. The
    // sender is copied into the page so that writing it later needs no access to the state.
    page.sender = state.realtime.connections.at(connection_id).sender;
    page.events = room_events_after(state.store, room_id, after);
    // A full page is taken to mean there is more. If the room ends exactly there, the client's
    // next request brings an empty page.
    page.more = page.events.size() == kHistoryPageSize;
    // The commits are gathered only when some event has a webhook, since hides_webhook answers
    // false for any other event whatever the filter holds.
    if (std::any_of(page.events.begin(), page.events.end(), [](const auto& event) { return has_webhook(*event); })) {
        const auto commits = room_commit_events(state.store, room_id);
        page.filter = share_history_filter(state.store.document(), room_id, commits);
        page.recipient = std::string(member_id);
    }
    page.room_id = room_id;
    return page;
}

namespace {

// At most the length of the page's text.
std::size_t history_page_size_floor(const HistoryPage& page) {
    // The fixed text, with "true" and the room id's quotes, has 54 characters. Counting 50 stays
    // below that even though a comma is also added for the last event.
    std::size_t size = 50 + page.room_id.size();
    for (const auto& event : page.events) size += compact_size_floor(*event) + 1;
    return size;
}

}  // namespace

std::string history_page_text(const HistoryPage& page) {
    // One allocation of about the final size: growing by doubling would
    // hold up to three times a large page at once.
    const std::size_t floor = history_page_size_floor(page);
    std::string text;
    // The extra 64th covers escapes and longer numbers, which the floor leaves out: a floor of
    // 6400000 reserves 100000 more.
    text.reserve(floor + floor / 64);
    // The object's keys in the order json_compact writes them.
    text += R"({"events":[)";
    bool first = true;
    for (const auto& event : page.events) {
        if (!first) text.push_back(',');
        first = false;
        if (hides_webhook(page.filter, page.recipient, *event)) {
            // The change is made on a copy, so the event the page points to keeps its webhook.
            // Events shown in full are written without copying.
            Json shown = *event;
            shown.erase("webhook");
            shown["webhookOmitted"] = true;
            json_compact_append(shown, text);
        } else {
            json_compact_append(*event, text);
        }
    }
    text += R"(],"more":)";
    text += page.more ? "true" : "false";
    text += R"(,"roomId":)";
    // Written through Json so that the room id is quoted and escaped.
    json_compact_append(Json(page.room_id), text);
    text += R"(,"type":"history"})";
    return text;
}

void send_history_page(const HistoryPage& page) {
    // A connection that already failed is closing: its page is not written.
    if (page.sender.send_failed->load() || page.sender.queue->closed()) return;
    const std::size_t size = history_page_size_floor(page);
    // Nor is a page its queue has no room for: the push would be refused
    // after the build, which would have cost many megabytes for nothing.
    if (!page.sender.queue->has_room(size)) {
        // Marks the connection as failed, so any further page for it stops at the first test
        // above.
        page.sender.send_failed->store(true);
        return;
    }
    // While it is written, the text is held for this connection alone, as
    // it will be in its queue: what lies beyond the connection's own
    // allowance is taken from the pool for slow readers first, so that many
    // pages written at once cannot hold more than that pool. A page the pool
    // cannot cover is refused as a push it cannot cover is.
    const std::size_t beyond = size > kOutboundOwnAllowance ? size - kOutboundOwnAllowance : 0;
    OutboundBytePool& pool = server_outbound_pool();
    // A page within the connection's own allowance does not touch the pool.
    if (beyond != 0 && !pool.try_take(beyond)) {
        page.sender.send_failed->store(true);
        return;
    }
    auto text = std::make_shared<const SharedText>(history_page_text(page));
    // Given back before the message is queued, because the queue accounts for the text itself;
    // held any longer, the same bytes would be counted twice.
    pool.give_back(beyond);
    queue_message(page.sender, OutboundText{std::move(text)});
}

bool is_large_history_page(const HistoryPage& page) {
    // Uses the same estimate and allowance as send_history_page, so it is true for exactly the
    // pages that draw on the pool.
    return history_page_size_floor(page) > kOutboundOwnAllowance;
}

Result<void> answer_history(ServerState& state, const Id16& connection_id, std::string_view member_id,
                            const HistoryRequest& request) {
    // Access is checked and the events are taken now, so a refusal is returned directly and only
    // the writing is put off. The page is then moved into the callback, which owns it until it
    // runs.
    auto page = take_history_page(state, connection_id, member_id, request);
    if (!page) return fail(std::move(page.error()));
    // Written at the hand-over, after what was decided for the connection
    // before it.
    state.outbox->add_built([page = std::move(*page)](DeliveryBatch&) { send_history_page(page); });
    return {};
}

namespace {

// A UUID text.
Result<std::string> read_uuid_field(const Json& message, std::string_view key) {
    std::string text(str_field(message, key));
    if (auto parsed = parse_uuid_text(text); !parsed) return fail(std::move(parsed.error()));
    return text;
}

ShareMessageHead read_share_head(const Json& message) {
    // The head keeps a pointer to the message, not a copy. The message must outlive the request or
    // response read from it, because relaying copies from it.
    return {read_uuid_field(message, "id"), read_uuid_field(message, "roomId"), &message};
}

// The sending device and what the message names.
struct ShareSender {
    std::string device_id;
    // This and the room id refer to the texts inside the message head, so the result must not be
    // used after the head is gone.
    const std::string& request_id;
    const std::string& room_id;
};

// The checks both kinds of share message pass first, in their order.
Result<ShareSender> check_share_message(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                        const ShareMessageHead& head, std::int64_t now) {
    std::string device_id = device_id_of(state.realtime.connections.at(connection_id).identity);
    // Swept before anything is looked up or counted, so ended requests neither hold slots nor
    // accept responses. It runs even when this message is then refused.
    sweep(state, now);
    if (!head.id) return fail(head.id.error());
    if (!head.room_id) return fail(head.room_id.error());
    // Asked of whoever sent the message, so requester and responder alike need sharing to be on
    // and the channel visible to them.
    if (!may_share_history(state.store, member_id, *head.room_id))
        return fail("History sharing is disabled or channel access ended");
    return ShareSender{std::move(device_id), *head.id, *head.room_id};
}

}  // namespace

Result<ShareRequestMessage> read_share_request(const Json& message) {
    ShareRequestMessage request{read_share_head(message),
                                std::string(str_field(message, "serverId")),
                                std::string(str_field(message, "requesterId")),
                                {},
                                field(message, "after"),
                                0};
    // Equal bounds demand an exact length. The first failure is kept, because each later check
    // runs only while the proofs hold.
    request.proofs = history_field_bytes(message, "exchangeKey", 32, 32);
    if (request.proofs) request.proofs = history_field_bytes(message, "signature", 64, 64);
    // Measures the whole message as compact text, which means writing it out, so it comes after
    // the cheaper field checks.
    if (request.proofs && json_compact(message).size() > kMaxHistoryRequestBytes)
        request.proofs = fail("Invalid history request");
    // A missing cursor is an error here, unlike in read_history_request, where it means the start.
    const auto after = unsigned_integer(request.after_value);
    request.after = after ? Result<std::uint64_t>(*after) : fail("Invalid history cursor");
    return request;
}

Result<ShareResponseMessage> read_share_response(const Json& message) {
    ShareResponseMessage response{read_share_head(message), false};
    // The lambda allows an early return at the first failure, so the response carries either that
    // error or the completion flag. It is reported only when the response is accepted, after the
    // shared checks.
    const auto done = [&]() -> Result<bool> {
        if (auto checked = history_field_bytes(message, "exchangeKey", 32, 32); !checked) return fail(checked.error());
        if (auto checked = history_field_bytes(message, "signature", 64, 64); !checked) return fail(checked.error());
        if (auto checked = history_field_bytes(message, "ciphertext", 28, 150'000); !checked)
            return fail(checked.error());
        const Json& flag = field(message, "done");
        if (!flag.is_boolean()) return fail("Invalid history completion flag");
        return flag.get<bool>();
    };
    response.done = done();
    return response;
}

Result<void> relay_history_share_request(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                         const ShareRequestMessage& request, std::int64_t now) {
    auto sender = check_share_message(state, connection_id, member_id, request.head, now);
    if (!sender) return fail(std::move(sender.error()));
    // The ids passed on refer to texts inside the request, which stays alive for the whole call.
    return accept_share_request(state, connection_id, member_id, sender->device_id, sender->request_id,
                                sender->room_id, request, now);
}

Result<void> relay_history_share_response(ServerState& state, const Id16& connection_id, std::string_view member_id,
                                          const ShareResponseMessage& response, std::int64_t now) {
    // The sweep inside this check runs before the request is looked up, so a response that comes
    // in at or after the expiry time finds nothing to match.
    auto sender = check_share_message(state, connection_id, member_id, response.head, now);
    if (!sender) return fail(std::move(sender.error()));
    return accept_share_response(state, sender->device_id, sender->request_id, sender->room_id, response);
}

}  // namespace tw
