#include "realtime/dispatch.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "community/domain.hpp"
#include "realtime/broadcast.hpp"

namespace tw {

namespace {

// Raises the flags the message declares; a client that raised anything
// that shapes its snapshot gets a fresh one at once.
Result<void> declare_capabilities(ServerState& state, ConnectionEntry& connection, const Id16& connection_id,
                                  bool permissions_v2, const Json& message) {
    if (!permissions_v2 || !is_true(field(message, "moderation")))
        return fail("Unsupported client capabilities");
    ClientCapabilities& caps = connection.capabilities;
    const bool community_features = is_true(field(message, "communityFeatures"));
    bool changed = false;
    if (is_true(field(message, "largeVoice")) && !caps.large_voice) changed = caps.large_voice = true;
    if (is_true(field(message, "voiceQualityV2")) && !caps.voice_quality_v2) changed = caps.voice_quality_v2 = true;
    // Neither shapes the snapshot.
    if (is_true(field(message, "roomGames"))) caps.room_games = true;
    if (is_true(field(message, "watchTogether"))) caps.watch_together = true;
    const bool due = changed || !caps.moderation || (community_features && !caps.community_features);
    if (!due) return {};
    caps.moderation = true;
    if (community_features) caps.community_features = true;
    broadcast_snapshot(state, connection_id);
    return {};
}

// A fresh ticket of the same member, key and device extends the session; it
// may not shorten it.
Result<void> reauthenticate(const ServerContext& context, ServerState& state, ConnectionEntry& connection,
                            MemberIdentity& identity, std::int64_t& access_expires_at, const Json& message) {
    auto verified = verify_member_ticket(context.ticket_issuer, str_field(message, "token"));
    if (!verified) return fail(std::move(verified.error()));
    const auto expires_at = static_cast<std::int64_t>(
        std::min<std::uint64_t>(verified->expires_at, std::numeric_limits<std::int64_t>::max()));
    const MemberIdentity& next = verified->identity;
    static constexpr std::string_view kSameKeys[] = {"id", "publicKey", "device"};
    const bool same = std::all_of(std::begin(kSameKeys), std::end(kSameKeys), [&](std::string_view key) {
        return same_json(field(next, key), field(identity, key));
    });
    if (!same || expires_at < access_expires_at) return fail("Cannot change identity or shorten access");
    auto saved = save_community_device(state.store, next);
    if (!saved) return fail(std::move(saved.error()));
    identity = next;
    access_expires_at = expires_at;
    connection.identity = next;
    send_to_connection(connection.sender, Json{{"type", "reauthenticated"},
                                               {"expiresAt", static_cast<std::uint64_t>(expires_at) * 1000}});
    if (*saved) state.snapshot_dirty->store(true);
    return {};
}

bool is_member(const CommunityState& document, std::string_view user_id) {
    const auto members = array_field(document, "members");
    return std::any_of(members.begin(), members.end(), [&](const Json& m) { return is_text(field(m, "id"), user_id); });
}

}  // namespace

Result<void> handle_client_message(const ServerContext& context, ServerState& state, const Id16& connection_id,
                                   MemberIdentity& identity, std::int64_t& access_expires_at, bool permissions_v2,
                                   const Json& message) {
    auto found = state.realtime.connections.find(connection_id);
    if (found == state.realtime.connections.end()) return fail("This connection was removed from the server");
    ConnectionEntry& connection = found->second;
    const CommunityState& document = state.store.document().state;
    const std::string user_id(str_field(identity, "id"));
    if (!has_community_access(document, user_id)) return fail("Server password required");
    if (!is_member(document, user_id)) return fail("Community membership required");

    const std::string_view type = str_field(message, "type");
    if (type == "clientCapabilities")
        return declare_capabilities(state, connection, connection_id, permissions_v2, message);
    if (type == "reauthenticate") return reauthenticate(context, state, connection, identity, access_expires_at, message);
    // No other command is served yet.
    return fail("Unsupported command");
}

}  // namespace tw
