#include "startup/serve.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "community/domain.hpp"
#include "edge/http_limits.hpp"
#include "edge/http_server.hpp"
#include "platform/descriptors.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/memory.hpp"
#include "platform/signals.hpp"
#include "realtime/broadcast.hpp"
#include "server/context.hpp"
#include "server/lock_hold_stats.hpp"
#include "startup/config.hpp"
#include "startup/loops.hpp"
#include "startup/router.hpp"
#include "startup/tls.hpp"
#include "store/loaded_state.hpp"
#include "store/sealed.hpp"
#include "store/store.hpp"
#include "voice/ice.hpp"
#include "voice/local_relay.hpp"

namespace tw {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Longer than a WebSocket session's 1 s tick and both loop periods, so all of
// them have seen `stopping` before the listener closes.
constexpr auto kShutdownSettleDelay = 1100ms;
constexpr auto kTlsShutdownGrace = 10s;

// Starts a task that must not end the process, whatever it throws.
void spawn_task(asio::io_context& io, asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr error) { log_failure("serve task", error); });
}

// Completes once, kShutdownSettleDelay after the first SIGINT or SIGTERM,
// having set `stopping`. Without signal handlers it goes on at once.
asio::awaitable<void> shutdown_signal(const Result<TerminationSignals>& signals,
                                      const std::shared_ptr<std::atomic<bool>>& stopping) {
    if (signals) {
        try {
            co_await signals->wait();
        } catch (...) {
            log_failure("shutdown signals", std::current_exception());
            // Nothing can be heard any more: shut down as if asked to.
        }
    }
    stopping->store(true);
    asio::steady_timer settle(co_await asio::this_coro::executor, kShutdownSettleDelay);
    co_await settle.async_wait(asio::use_awaitable);
}

asio::awaitable<void> graceful_shutdown_task(std::shared_ptr<Result<TerminationSignals>> signals,
                                             std::shared_ptr<std::atomic<bool>> stopping,
                                             std::shared_ptr<HttpServer> server, bool tls) {
    co_await shutdown_signal(*signals, stopping);
    server->shutdown(tls ? std::optional<std::chrono::steady_clock::duration>(kTlsShutdownGrace) : std::nullopt);
}

// Closes the store once serving has ended, so a clean stop leaves the whole
// community in the database file even while something still holds the
// state. Under the state lock no handler is inside the store; one that
// reaches it later gets an error. A failed checkpoint loses nothing (every
// commit is in the log) and does not fail the stop; it is reported.
asio::awaitable<void> close_store(Runtime& runtime, ServerStateLock& server_state) {
    auto close = [](ServerState& state) { return state.store.close(); };
    if (auto closed = co_await run_under_lock(server_state, runtime.blocking(), std::move(close)); !closed)
        std::cerr << "Store checkpoint failed: " << closed.error().message << std::endl;
}

// The voice relay and the source of ICE servers: the companion relay, or
// the configured servers. A relay that cannot start leaves the server
// serving without it; configured servers that fail their checks stop it.
asio::awaitable<Result<std::shared_ptr<const IceProvider>>> choose_voice_relay(const Json& config,
                                                                               const ServeCommand& command) {
    if (!local_relay_enabled(config)) {
        auto loaded = load_ice_settings(config);
        if (!loaded) co_return fail(std::move(loaded.error()));
        co_return std::make_shared<const IceProvider>(std::move(*loaded));
    }
    auto provider = std::make_shared<IceProvider>();
    std::optional<RelayTlsPair> tls;
    if (command.tls) tls = RelayTlsPair{command.tls->cert, command.tls->key};
    provider->local_relay = co_await start_local_relay(config, command.config.parent_path(), command.port, tls);
    co_return std::shared_ptr<const IceProvider>(std::move(provider));
}

}  // namespace

Result<SessionTiming> session_timing_from_environment(const EnvLookup& env) {
    SessionTiming timing;
    const auto value = env(kSessionTimingVariable);
    if (!value) return timing;
    std::array<std::chrono::milliseconds*, 3> fields = {&timing.tick, &timing.ping_interval, &timing.pong_timeout};
    std::string_view rest = *value;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        std::uint32_t ms = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), ms);
        const bool last = i + 1 == fields.size();
        if (ec != std::errc() || end != item.data() + item.size() || ms == 0 || last != (comma == std::string_view::npos))
            return fail(std::string("Invalid ") + kSessionTimingVariable + ": " + *value);
        *fields[i] = std::chrono::milliseconds(ms);
        rest.remove_prefix(last ? rest.size() : comma + 1);
    }
    return timing;
}

std::size_t connection_cap(std::uint64_t descriptor_limit) {
    // Descriptors kept back for everything but client connections: the
    // store and its log, the relay, downloads, files being served.
    if (descriptor_limit <= 128) return static_cast<std::size_t>(descriptor_limit / 2);
    const std::uint64_t reserve = std::max<std::uint64_t>(64, descriptor_limit / 8);
    return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit - reserve, SIZE_MAX));
}

namespace {

// A whole number above 0 from `name`, or `fallback` when it is not set.
Result<std::size_t> positive_setting(const EnvLookup& env, const std::string& name, std::size_t fallback) {
    const auto value = env(name);
    if (!value) return fallback;
    std::size_t number = 0;
    const char* end = value->data() + value->size();
    auto [stop, ec] = std::from_chars(value->data(), end, number);
    if (value->empty() || ec != std::errc() || stop != end || number == 0)
        return fail(name + " must be a whole number greater than 0");
    return number;
}

}  // namespace

Result<HttpServerLimits> listener_limits(const EnvLookup& env, std::uint64_t descriptor_limit) {
    auto connections = positive_setting(env, kMaxConnectionsVariable, kDefaultMaxConnections);
    if (!connections) return fail(std::move(connections.error()));
    auto handshakes = positive_setting(env, kMaxTlsHandshakesVariable, kDefaultMaxTlsHandshakes);
    if (!handshakes) return fail(std::move(handshakes.error()));
    HttpServerLimits limits;
    limits.max_connections = std::min(*connections, connection_cap(descriptor_limit));
    limits.max_tls_handshakes = *handshakes;
    return limits;
}

bool is_loopback_listen_address(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<Result<void>> serve(Runtime& runtime, ServeCommand command) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(command.host, ec);
    if (ec) co_return fail(ec.message());
    if (!is_loopback_listen_address(address) && !command.tls)
        co_return fail("A non-loopback listener requires TLS certificate and key files");
    if (command.port == 0) co_return fail("Invalid port");
    install_tls_provider();

    auto config = read_config_document(command.config);
    if (!config) co_return fail(std::move(config.error()));
    const Json& key_field = field(*config, "storageKey");
    auto key = base64_decode_checked(key_field.is_string() ? key_field.get_ref<const std::string&>() : std::string());
    if (!key) co_return fail(std::move(key.error()));
    const auto base_path = legacy_store_path(command.config);
    const Json first_start = first_start_document(*config);
    if (key->size() != kStorageKeyLen) co_return fail("Storage key must be 32 bytes");

    if (const auto directory = base_path.parent_path(); !directory.empty()) {
        std::filesystem::create_directories(directory, ec);
        if (ec) co_return fail(system_error_text(ec.value()));
    }
    auto lock = FileLock::try_lock(instance_lock_path(command.config));
    if (!lock) co_return fail(std::move(lock.error()));
    auto store = open_store(base_path, std::move(*key), first_start, std::move(*lock));
    if (!store) co_return fail(std::move(store.error()));
    if (!json_strict_equal(field(store->document().state, "id"), field(*config, "id"), true))
        co_return fail("Store identity mismatch");
    if (auto normalized = normalize_loaded_state(*store); !normalized) co_return fail(std::move(normalized.error()));

    auto ice_provider = co_await choose_voice_relay(*config, command);
    if (!ice_provider) co_return fail(std::move(ice_provider.error()));

    auto timing = session_timing_from_environment();
    if (!timing) co_return fail(std::move(timing.error()));
    // Lock hold times, kept only for a benchmark that asks for them.
    const auto hold_stats = lock_hold_stats_path(process_env);
    if (hold_stats) lock_hold_timing.store(true, std::memory_order_relaxed);
    auto snapshot_dirty = std::make_shared<std::atomic<bool>>(false);
    auto shared = build_server_context(std::move(*config), std::move(*ice_provider), command.config.parent_path(),
                                       std::move(*store), snapshot_dirty, runtime.blocking());
    shared->session_timing = *timing;

    spawn_task(runtime.io(), housekeeping_loop(shared, runtime.blocking(), [](ServerState& state) {
                   return housekeeping_pass(state, system_wall_clock());
               }));
    spawn_task(runtime.io(),
               snapshot_loop(shared, runtime.blocking(), [](ServerState& state) { broadcast_snapshot(state); }));
    spawn_task(runtime.io(), memory_release_loop(shared, runtime.blocking()));
    if (hold_stats) spawn_task(runtime.io(), lock_hold_stats_loop(shared, runtime.blocking(), *hold_stats));
    map_large_blocks_apart();

    HttpHandler router = build_router(shared, make_request_limits());

    std::optional<TlsServerConfig> tls;
    if (command.tls) {
        auto loaded = co_await load_tls_config(runtime, command.tls->cert, command.tls->key);
        if (!loaded) co_return fail(std::move(loaded.error()));
        tls = std::move(*loaded);
    }
    const bool with_tls = tls.has_value();
    auto limits = listener_limits(process_env, raise_descriptor_limit());
    if (!limits) co_return fail(std::move(limits.error()));
    auto bound = HttpServer::bind(runtime, address, command.port, std::move(tls), std::move(router), *limits);
    if (!bound) co_return fail(std::move(bound.error()));
    std::shared_ptr<HttpServer> server = std::move(*bound);

    auto signals = std::make_shared<Result<TerminationSignals>>(TerminationSignals::install());
    spawn_task(runtime.io(), graceful_shutdown_task(signals, shared->stopping, server, with_tls));

    std::cout << "Tessellwind native community ready at " << (with_tls ? "https" : "http") << "://"
              << address.to_string() << ":" << command.port << std::endl;

    co_await server->serve();
    co_await close_store(runtime, shared->server_state);
    if (hold_stats) {
        auto write = [&path = *hold_stats] { return write_lock_hold_stats(path); };
        if (auto written = co_await run_blocking(runtime.blocking(), std::move(write)); !written)
            std::cerr << "Lock hold times not written: " << written.error().message << std::endl;
    }
    if (!*signals) {
        // Serving ended because no signal could ever be heard; say why.
        Error error("Could not listen for the shutdown signals");
        error.caused_by(signals->error().message);
        co_return fail(std::move(error));
    }
    co_return Result<void>{};
}

}  // namespace tw
