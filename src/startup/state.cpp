#include "startup/state.hpp"

#include "community/domain.hpp"

namespace tw {

bool local_relay_enabled(const Json& config) {
    const Json& relay_enabled = field(field(config, "relay"), "enabled");
    if (relay_enabled.is_boolean()) return relay_enabled.get<bool>();
    if (config.is_object() && (config.contains("turn") || config.contains("cloudflareTurn"))) return false;
    for (const Json& server : array_field(config, "iceServers")) {
        for (const Json& url : array_field(server, "urls")) {
            if (url.is_string() && url.get_ref<const std::string&>().starts_with("turn")) return false;
        }
    }
    return str_field(config, "issuer").starts_with("https:");
}

bool has_turn_relay(const IceProvider& provider) {
    if (provider.local_relay && provider.local_relay->available.load()) return true;
    for (const Json& server : provider.static_servers) {
        for (const Json& url : array_field(server, "urls")) {
            if (!url.is_string()) continue;
            const auto& text = url.get_ref<const std::string&>();
            if (text.starts_with("turn:") || text.starts_with("turns:")) return true;
        }
    }
    return false;
}

ServerState::ServerState(Store store_in, std::shared_ptr<std::atomic<bool>> dirty, std::optional<SfuChannel> sfu)
    : store(std::move(store_in)), snapshot_dirty(std::move(dirty)), sfu_channel(std::move(sfu)) {}

boost::asio::awaitable<ServerStateLock::Guard> ServerStateLock::lock() {
    AsyncMutexGuard guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &state_);
}

std::optional<ServerStateLock::Guard> ServerStateLock::try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &state_);
}

void clone_shared_state(SharedState& destination, const SharedState& source) { destination = source; }

SharedState build_shared_state(Json config, std::shared_ptr<const IceProvider> ice_provider,
                               std::filesystem::path data_dir, Store store,
                               std::shared_ptr<std::atomic<bool>> snapshot_dirty) {
    SharedState shared;
    shared.upload_lock = std::make_shared<AsyncMutex>();
    shared.upload_permits = std::make_shared<TrySemaphore>(8);
    shared.account_limiter = std::make_shared<AccountLimiter>();
    shared.connection_admission = std::make_shared<ConnectionAdmission>();
    shared.stopping = std::make_shared<std::atomic<bool>>(false);
    shared.data_dir = std::make_shared<const std::filesystem::path>(std::move(data_dir));
    shared.image_permits = std::make_shared<TrySemaphore>(1);
    shared.password_permits = std::make_shared<TrySemaphore>(2);
    shared.sfu_permits = std::make_shared<TrySemaphore>(16);
    shared.config = std::make_shared<const Json>(std::move(config));

    // The SFU is offered for the server's whole life only when it is up now.
    std::optional<SfuChannel> sfu_channel;
    if (ice_provider && ice_provider->local_relay && ice_provider->local_relay->sfu) {
        const SfuChannel& channel = *ice_provider->local_relay->sfu;
        if (channel.available && channel.available->load()) sfu_channel = channel;
    }
    shared.ice_provider = std::move(ice_provider);
    shared.server_state = std::make_shared<ServerStateLock>(
        ServerState(std::move(store), std::move(snapshot_dirty), std::move(sfu_channel)));
    return shared;
}

}  // namespace tw
