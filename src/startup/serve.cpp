#include "startup/serve.hpp"

#include <cerrno>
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
#include "platform/file_lock.hpp"
#include "platform/signals.hpp"
#include "server/context.hpp"
#include "startup/config.hpp"
#include "startup/loops.hpp"
#include "startup/router.hpp"
#include "startup/tls.hpp"
#include "store/loaded_state.hpp"
#include "store/sealed.hpp"
#include "store/store.hpp"
#include "voice/local_relay.hpp"

namespace tw {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Longer than a WebSocket session's 1 s tick and both loop periods, so all of
// them have seen `stopping` before the listener closes.
constexpr auto SHUTDOWN_SETTLE_DELAY = 1100ms;
constexpr auto TLS_SHUTDOWN_GRACE = 10s;

constexpr const char* kRelayUnavailableReason = "The voice relay is not available in this version of the server";

// Starts a task that must not end the process, whatever it throws.
void spawn_task(asio::io_context& io, asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr error) { log_failure("serve task", error); });
}

// Completes once, SHUTDOWN_SETTLE_DELAY after the first SIGINT or SIGTERM,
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
    asio::steady_timer settle(co_await asio::this_coro::executor, SHUTDOWN_SETTLE_DELAY);
    co_await settle.async_wait(asio::use_awaitable);
}

asio::awaitable<void> graceful_shutdown_task(std::shared_ptr<Result<TerminationSignals>> signals,
                                             std::shared_ptr<std::atomic<bool>> stopping,
                                             std::shared_ptr<HttpServer> server, bool tls) {
    co_await shutdown_signal(*signals, stopping);
    server->shutdown(tls ? std::optional<std::chrono::steady_clock::duration>(TLS_SHUTDOWN_GRACE) : std::nullopt);
}


// The voice relay and the source of ICE servers. The companion relay cannot
// be started by this server, so it is reported unavailable and the server
// runs without it.
std::shared_ptr<const IceProvider> choose_voice_relay(const Json& config) {
    auto provider = std::make_shared<IceProvider>();
    if (local_relay_enabled(config)) {
        auto relay = std::make_shared<RelayHandle>();
        relay->message = kRelayUnavailableReason;
        std::cerr << "Voice relay unavailable: " << relay->message << std::endl;
        provider->local_relay = std::move(relay);
    }
    return provider;
}

}  // namespace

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

    auto ice_provider = choose_voice_relay(*config);

    auto snapshot_dirty = std::make_shared<std::atomic<bool>>(false);
    auto shared = build_server_context(std::move(*config), std::move(ice_provider), command.config.parent_path(),
                                       std::move(*store), snapshot_dirty);

    // This server runs no realtime sessions: there is nobody to send a
    // snapshot to, and no temporary room or voice session to expire.
    spawn_task(runtime.io(), housekeeping_loop(shared, runtime.blocking(), [](ServerState&) { return Result<void>{}; }));
    spawn_task(runtime.io(), snapshot_loop(shared, runtime.blocking(), [](ServerState&) {}));

    HttpHandler router = build_router(shared, make_request_limits());

    std::optional<TlsServerConfig> tls;
    if (command.tls) {
        auto loaded = co_await load_tls_config(runtime, command.tls->cert, command.tls->key);
        if (!loaded) co_return fail(std::move(loaded.error()));
        tls = std::move(*loaded);
    }
    const bool with_tls = tls.has_value();
    auto bound = HttpServer::bind(runtime.io(), address, command.port, std::move(tls), std::move(router));
    if (!bound) co_return fail(std::move(bound.error()));
    std::shared_ptr<HttpServer> server = std::move(*bound);

    auto signals = std::make_shared<Result<TerminationSignals>>(TerminationSignals::install());
    spawn_task(runtime.io(), graceful_shutdown_task(signals, shared->stopping, server, with_tls));

    std::cout << "Tessellwind native community ready at " << (with_tls ? "https" : "http") << "://"
              << address.to_string() << ":" << command.port << std::endl;

    co_await server->serve();
    if (!*signals) {
        // Serving ended because no signal could ever be heard; say why.
        Error error("Could not listen for the shutdown signals");
        error.caused_by(signals->error().message);
        co_return fail(std::move(error));
    }
    co_return Result<void>{};
}

}  // namespace tw
