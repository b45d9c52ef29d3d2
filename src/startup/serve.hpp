#pragma once
// `serve`: checks the listen address, opens and locks the store, builds the
// server context, starts the background loops and serves HTTP/1.1 and HTTP/2
// until SIGINT or SIGTERM asks for a graceful shutdown, after which it
// checkpoints and closes the store.

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "edge/http_server.hpp"
#include "platform/env.hpp"
#include "server/context.hpp"
#include "startup/cli.hpp"

namespace tw {

class Runtime;

// How many client connections may be open at once under a limit of
// `descriptor_limit` open descriptors, leaving room for the server's own.
std::size_t connection_cap(std::uint64_t descriptor_limit);

inline constexpr const char* kMaxConnectionsVariable = "TESSELLWIND_MAX_CONNECTIONS";
inline constexpr std::size_t kDefaultMaxConnections = 2048;
inline constexpr const char* kMaxTlsHandshakesVariable = "TESSELLWIND_MAX_TLS_HANDSHAKES";
inline constexpr std::size_t kDefaultMaxTlsHandshakes = 64;

// The listener's caps: open connections from the connection-count variable
// (default 2,048, never above connection_cap), TLS handshakes under way from
// the handshake variable (default 64). Fails on a value that is not a whole
// number above 0.
Result<HttpServerLimits> listener_limits(const EnvLookup& env, std::uint64_t descriptor_limit);

// 127.0.0.0/8 and ::1 only; no other address counts as loopback.
bool is_loopback_listen_address(const boost::asio::ip::address& address);

// Shortens the WebSocket sessions' heartbeat for tests that cannot wait a
// minute for a silent client to be dropped: "TICK,PING,PONG" in
// milliseconds, each above 0. Unset in production.
inline constexpr const char* kSessionTimingVariable = "TESSELLWIND_SESSION_TIMING_MS";
Result<SessionTiming> session_timing_from_environment(const EnvLookup& env = process_env);

// Success once the server has stopped after a shutdown; otherwise the error
// that stopped start-up or serving.
boost::asio::awaitable<Result<void>> serve(Runtime& runtime, ServeCommand command);

}  // namespace tw
