#pragma once
// ICE servers for members' calls: the start-up reading of the static
// servers, the external TURN server's secret and the TURN key service's
// settings, and issuing one voice session's servers with TURN credentials.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "platform/env.hpp"
#include "server/tables.hpp"

namespace tw {

inline constexpr std::size_t kMaxIceServers = 8;
inline constexpr std::size_t kMaxTurnSecret = 256;
inline constexpr std::size_t kMaxApiToken = 4096;
inline constexpr std::string_view kDefaultTurnKeyServiceBase = "https://rtc.live.cloudflare.com";

// Checks a list of ICE server objects: at most 8, each with 1 to 8 STUN or
// TURN URLs and optional text credentials of at most 512 bytes.
Result<void> validate_ice_servers(std::span<const Json> servers);

// A secret from a file: one trailing line ending removed, then 32 to `max`
// printable ASCII bytes without the space.
Result<std::string> read_secret_file(const std::filesystem::path& path, std::size_t max);

// The provider for a server without the companion relay, from the
// configuration and the environment; every refusal ends the start.
Result<IceProvider> load_ice_settings(const Json& config, const EnvLookup& env = process_env);

// What the members' voice state calls the provider: "public" for the TURN
// key service, "server" otherwise.
std::string_view relay_provider_label(const IceProvider& provider);

// Whether joins are counted against the relay-access window: only when
// relay access is issued at all.
bool issues_relay_access(const IceProvider& provider);

// ---- Issuing ----------------------------------------------------------------

inline constexpr std::string_view kTurnUsernameLabel = "tessellwind-turn";
inline constexpr std::int64_t kLocalRelayCredentialSeconds = 43'200;
inline constexpr std::size_t kTurnKeyReplyLimit = 16'384;
inline constexpr std::string_view kRelayAccessFailure =
    "The voice relay could not issue access. Try joining again or contact the server host.";
// The service's own servers: the only URLs kept from its replies.
inline constexpr std::string_view kTurnKeyStunHost = "stun.cloudflare.com";
inline constexpr std::string_view kTurnKeyTurnHost = "turn.cloudflare.com";

// One voice session's ICE servers and, where known, when its relay access
// ends (Unix milliseconds).
struct IssuedIce {
    std::vector<Json> servers;
    std::optional<std::int64_t> expires_at_ms;
};

// A TURN long-term credential from a shared secret: "expiry:tag" and the
// Base64 HMAC-SHA1 of that name. The tag is the first 32 hexadecimal
// characters of HMAC-SHA256 over `tag_message`.
struct TurnCredential {
    std::string username;
    std::string credential;
};
TurnCredential turn_credential(std::string_view secret, std::string_view tag_message, std::int64_t expiry_seconds);

// Everything but the TURN key service's exchange: the local relay's server,
// or the static servers with the external TURN server's. `now_ms` is the
// wall clock.
Result<IssuedIce> issue_local_ice_servers(const IceProvider& provider, std::string_view user_id,
                                          std::string_view session_id, std::int64_t now_ms);

// The servers from the TURN key service's reply body (already known to have
// the status 201 and to fit the limit), after the static ones.
Result<IssuedIce> ice_servers_from_turn_keys(const IceProvider& provider, std::string_view body,
                                             std::int64_t expires_at_ms);

// The TURN key service's exchange: POSTs {"ttl"} with the bearer token and
// returns the body of a 201 reply. Blocking: run it in the blocking pool.
Result<std::string> request_turn_keys(const CloudflareTurnSettings& settings, const EnvLookup& env = process_env);

// One voice session's servers from whichever provider is configured. Takes
// no lock and changes nothing shared; a failure's text is for the log only.
boost::asio::awaitable<Result<IssuedIce>> issue_ice_servers(std::shared_ptr<const IceProvider> provider,
                                                            std::string user_id, std::string session_id,
                                                            BlockingPool& blocking, const WallClock& clock);

}  // namespace tw
