#include "server/context.hpp"

#include <utility>

#include "edge/front_end.hpp"
#include "server/store_writer.hpp"

namespace tw {

namespace {

std::optional<SfuChannel> sfu_channel_at_start(const IceProvider* provider) {
    if (provider == nullptr || !provider->local_relay || !provider->local_relay->sfu) return std::nullopt;
    const SfuChannel& channel = *provider->local_relay->sfu;
    if (!channel.available || !channel.available->load()) return std::nullopt;
    return channel;
}

}  // namespace

ServerContext::ServerContext(Json config_in, std::shared_ptr<const IceProvider> ice_provider_in,
                             std::filesystem::path data_dir_in, Store store,
                             std::shared_ptr<std::atomic<bool>> snapshot_dirty_in, BlockingPool& blocking_in,
                             const MonotonicClock& clock_in, const WallClock& wall_clock_in)
    : account_limiter(std::make_shared<AccountLimiter>(clock_in)),
      connection_admission(std::make_shared<ConnectionAdmission>(clock_in)),
      config(std::move(config_in)),
      ticket_issuer(config),
      ice_provider(std::move(ice_provider_in)),
      data_dir(std::move(data_dir_in)),
      stopping(std::make_shared<std::atomic<bool>>(false)),
      committed_shelf(store.committed_shelf()),
      head_shelf(store.head_shelf()),
      server_state(ServerState(std::move(store), snapshot_dirty_in, sfu_channel_at_start(ice_provider.get()))),
      snapshot_dirty(std::move(snapshot_dirty_in)),
      blocking(blocking_in),
      clock(clock_in),
      wall_clock(wall_clock_in) {
    // The context is always owned by a shared pointer (see
    // build_server_context), which the writer holds while it runs.
    server_state.set_writer_start([this](ServerState& state, const boost::asio::any_io_executor& executor) {
        return start_store_writer(shared_from_this(), state, executor);
    });
}

Result<void> run_locked_entry(const ServerState& state, LockedEntry* entry) {
    if (entry == nullptr || entry->ran) return {};
    entry->ran = true;
    if (!has_community_access(state.store, entry->account)) return fail("Server password required");
    return {};
}

boost::asio::awaitable<Result<void>> run_locked_entry_alone(ServerContext& context,
                                                            std::shared_ptr<LockedEntry> entry) {
    if (entry == nullptr || entry->ran) co_return Result<void>();
    auto check = [entry](ServerState& state) { return run_locked_entry(state, entry.get()); };
    co_return co_await under_state_guard(context, std::move(check));
}

std::shared_ptr<ServerContext> build_server_context(Json config, std::shared_ptr<const IceProvider> ice_provider,
                                                    std::filesystem::path data_dir, Store store,
                                                    std::shared_ptr<std::atomic<bool>> snapshot_dirty,
                                                    BlockingPool& blocking, const MonotonicClock& clock,
                                                    const WallClock& wall_clock) {
    return std::make_shared<ServerContext>(std::move(config), std::move(ice_provider), std::move(data_dir),
                                           std::move(store), std::move(snapshot_dirty), blocking, clock, wall_clock);
}

}  // namespace tw
