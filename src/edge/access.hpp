#pragma once
// Access tickets: compact ES256 JSON Web Tokens issued by the account
// platform and verified here against the platform's key from the
// configuration, with no contact to the platform.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace tw {

inline constexpr std::size_t MAX_TICKET_BYTES = 12000;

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

// Checks size, the configuration's "publicJwk" (EC P-256), ES256 only
// (whatever the header claims otherwise), the signature, "sub", "exp",
// "iat", "nbf" when present, "iss" against the configuration's "issuer",
// and "aud" when an audience is given. No clock leeway.
Result<TicketClaims> verify_access_ticket(const Json& config, std::string_view ticket,
                                          std::optional<std::string_view> audience,
                                          const WallClock& clock = system_wall_clock());

// The ticket of the first "authorization" header value (pass nullopt when
// there is none): visible ASCII and tabs only, "Bearer " and the rest as is.
// Every failure is "Community access required".
Result<std::string_view> bearer_token(std::optional<std::string_view> authorization);

// The membership gate of member work: "Membership required" when no element
// of "members" has the id, "Password required" when the member has no
// community access (banned, or not approved while a server password is set).
Result<void> require_active_member(const Json& document, std::string_view user_id);

}  // namespace tw
