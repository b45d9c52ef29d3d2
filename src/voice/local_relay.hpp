#pragma once
// The choice between the companion relay and external ICE servers, what
// members can be offered from either, and starting the companion relay.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/env.hpp"
#include "server/tables.hpp"

namespace tw {

// The companion relay program this server carries, byte for byte.
std::span<const std::uint8_t> carried_relay();

// Whether `serve` runs the companion relay for this configuration.
bool local_relay_enabled(const Json& config);

// Whether members can be given a TURN relay now.
bool has_turn_relay(const IceProvider& provider);

// The server's own certificate and key files.
struct RelayTlsPair {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

// The one configuration line the relay reads at start, from the server's
// configuration; fails with the message the server reports for a port out
// of range or an unusable host name.
Result<Json> relay_startup_config(const Json& config, std::uint16_t listen_port, std::string_view secret,
                                  const std::optional<RelayTlsPair>& tls, const EnvLookup& env = process_env);

// Writes out, verifies, launches and configures the companion relay under
// `data_dir`, prints its status lines and leaves it in the care of a
// supervisor task. Never fails: a relay that cannot start is reported and
// yields a handle that says why. The relay ends with the runtime's tasks.
boost::asio::awaitable<std::shared_ptr<RelayHandle>> start_local_relay(const Json& config,
                                                                       const std::filesystem::path& data_dir,
                                                                       std::uint16_t listen_port,
                                                                       const std::optional<RelayTlsPair>& tls);

}  // namespace tw
