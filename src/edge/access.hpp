#pragma once
// Access tickets: compact ES256 JSON Web Tokens issued by the account
// platform and verified here against the platform's key from the
// configuration, with no contact to the platform.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "community/domain.hpp"

struct evp_pkey_st;

namespace tw {

inline constexpr std::size_t kMaxTicketBytes = 12000;

// The verified payload, whole. Callers read their kind's further claims
// from it.
using TicketClaims = Json;

// A ticket's purpose, told by its audience.
enum class TicketKind { member, management, presence, invite, webhook };

// The kind's audience with the configuration's "id" filled in (the empty
// text when "id" is missing or not text): "tessellwind-server:{}",
// "tessellwind-management:{}", "tessellwind-presence:{}",
// "tessellwind-invite:{}", "tessellwind-webhook:{}".
std::string ticket_audience(TicketKind kind, const Json& config);

// What tickets are checked against, read from the configuration once, at
// start: the platform's key ("publicJwk", EC P-256), or why it cannot be
// used, the "issuer", and the community "id" that the audiences name. The
// key is shared by copies and only ever read, from any thread.
class TicketIssuer {
public:
    explicit TicketIssuer(const Json& config);

    // The configuration's "issuer"; empty when missing or not text.
    const std::string& issuer() const { return issuer_; }
    // The kind's audience for this community (see ticket_audience).
    std::string audience(TicketKind kind) const;

private:
    friend Result<TicketClaims> verify_access_ticket(const TicketIssuer&, std::string_view,
                                                     std::optional<std::string_view>, const WallClock&);
    // Null for a well-formed key of another type or curve: such a key fails
    // only when a signature is checked.
    std::shared_ptr<evp_pkey_st> key_;
    std::optional<Error> key_error_;
    std::string issuer_;
    std::string community_id_;
};

// Checks size, the issuer's key, ES256 only (whatever the header claims
// otherwise), the signature, "sub", "exp", "iat", "nbf" when present, "iss"
// against the issuer, and "aud" when an audience is given. No clock leeway.
Result<TicketClaims> verify_access_ticket(const TicketIssuer& issuer, std::string_view ticket,
                                          std::optional<std::string_view> audience,
                                          const WallClock& clock = system_wall_clock());

// Whether the claims' "aud" is `audience`, or a list that holds it.
bool ticket_has_audience(const TicketClaims& claims, std::string_view audience);

// The ticket of the first "authorization" header value (pass nullopt when
// there is none): visible ASCII and tabs only, "Bearer " and the rest as is.
// Every failure is "Community access required".
Result<std::string_view> bearer_token(std::optional<std::string_view> authorization);

// The membership gate of member work: "Membership required" when the account
// is not a member, "Password required" when the member has no community
// access (banned, or not approved while a server password is set).
Result<void> require_active_member(const Standing& standing);

}  // namespace tw
