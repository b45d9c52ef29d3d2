/*
 * Runs the commands that give a community its owner and let that owner act as one: claiming it,
 * handing it over, and renaming it. The handlers meet in the document's "ownerId", "setupHash" and
 * "transfer" fields. A claim needs a setup hash and no owner, and uses the hash up; an offer
 * writes "transfer", and an acceptance by the named member turns it into a new "ownerId". A
 * request is read first and then judged against the working state, so a reader may pass on a
 * refusal that the handler gives later.
 */
#include "administration/ownership.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "community/roles.hpp"

namespace tw {

namespace {

struct DefaultRoom {
    std::string_view name;
    std::string_view type;
    std::string_view topic;
};

// The rooms a claimed community starts with, added in this order.
constexpr std::array<DefaultRoom, 2> kDefaultRooms = {{
    {"general", "chat", "A place for your people."},
    {"The lounge", "call", "Drop in. Hang out."},
}};

bool is_owned_by(const CommunityState& document, std::string_view actor_id) {
    return is_text(field(document, "ownerId"), actor_id);
}

// Every byte is compared whatever came before, so the time taken does not
// tell where a guessed code first differs.
bool digest_matches(const Bytes& expected, const Sha256Digest& digest) {
    // A SHA-256 digest has 32 bytes, so a stored hash of another length matches nothing. The early
    // return tells only the length, not the content.
    if (expected.size() != digest.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) difference |= static_cast<std::uint8_t>(expected[i] ^ digest[i]);
    return difference == 0;
}

}  // namespace

Result<ClaimRequest> read_claim(const Json& command) { return ClaimRequest{text_field(command, "secret", 16, 256)}; }

Result<OwnershipOfferRequest> read_ownership_offer(const Json& command) {
    auto target = text_field(command, "userId", 1, 100);
    if (!target) return fail(std::move(target.error()));
    return OwnershipOfferRequest{std::move(*target)};
}

// Nothing is read from the command: the acting member and the stored offer settle the matter.
Result<OwnershipAcceptRequest> read_ownership_accept(const Json&) { return OwnershipAcceptRequest{}; }

Result<ServerUpdateRequest> read_server_update(const Json& command) {
    return ServerUpdateRequest{text_field(command, "name", 1, 80)};
}

// The secret's own refusal comes after both setup checks, so a late claim hears that setup is
// complete even when its code is malformed.
Result<void> claim_community(CommandCall& call, const ClaimRequest& request) {
    CommunityState& document = call.state();
    const std::string_view actor_id = call.actor_id;
    if (const Json& owner = field(document, "ownerId"); !owner.is_null())
        return fail("Server setup is already complete");
    const Json& setup_hash = field(document, "setupHash");
    // A missing or empty hash leaves nothing to prove a code against, so the claim is refused even
    // though no owner is set.
    if (!setup_hash.is_string() || text_of(setup_hash).empty()) return fail("Server setup is already complete");
    const auto& secret = request.secret;
    if (!secret) return fail(secret.error());
    auto expected = hex_decode_checked(text_of(setup_hash));
    if (!expected) return fail(std::move(expected.error()));
    if (!digest_matches(*expected, sha256(*secret))) return fail("Invalid setup code");

    document["ownerId"] = actor_id;
    // Clearing the hash together with setting the owner makes the code good for one claim.
    document["setupHash"] = nullptr;
    for (const auto& room : kDefaultRooms) {
        auto rooms = rooms_mut(call.document);
        if (!rooms) return fail(std::move(rooms.error()));
        rooms->push_back(Json{{"id", new_uuid_v4()},
                                 {"name", room.name},
                                 {"type", room.type},
                                 {"topic", room.topic},
                                 {"creatorId", actor_id}});
    }
    return {};
}

// Not being the owner, offering to oneself and naming someone who is no member all get the same
// refusal.
Result<void> offer_ownership(CommandCall& call, const OwnershipOfferRequest& request) {
    CommunityState& document = call.state();
    const std::string_view actor_id = call.actor_id;
    const SystemTime now = call.now;
    const std::string& target = request.target;
    if (!is_owned_by(document, actor_id) || target == actor_id || find_member(call.whole_state(), target) == nullptr)
        return fail("Invalid ownership transfer");
    // There is one slot for an offer, so a new one replaces the old, whoever that was for.
    document["transfer"] = Json{{"from", actor_id},
                                {"to", target},
                                {"expires", unix_millis(now) + static_cast<std::int64_t>(kOwnershipOfferTtlMs)}};
    return {};
}

// The offer is judged by the owner at the time of acceptance, not only by what it said when made.
Result<void> accept_ownership(CommandCall& call, const OwnershipAcceptRequest&) {
    CommunityState& document = call.state();
    const std::string_view actor_id = call.actor_id;
    const SystemTime now = call.now;
    const Json& transfer = field(document, "transfer");
    // The offer must name this member, come from the present owner and still be running. The end
    // is exclusive: with "expires" at 5,000, 4,999 is accepted and 5,000 is not. A missing expiry
    // reads as 0 and counts as expired.
    const bool valid = is_text(field(transfer, "to"), actor_id) &&
                       json_strict_equal(field(transfer, "from"), field(document, "ownerId")) &&
                       signed_integer(field(transfer, "expires")).value_or(0) > unix_millis(now);
    if (!valid) return fail("No valid ownership offer");
    document["ownerId"] = actor_id;
    // The offer is used up, so it cannot be accepted again after a later handover.
    document.erase("transfer");
    return {};
}

Result<void> update_server(CommandCall& call, const ServerUpdateRequest& request) {
    CommunityState& document = call.state();
    if (!is_owned_by(document, call.actor_id)) return fail("Only the owner can change server settings");
    if (!request.name) return fail(request.name.error());
    document["name"] = *request.name;
    return {};
}

}  // namespace tw
