#pragma once
// The two records through which everything in the running server meets.
// `SharedState` is twelve shared handles that every handler and task gets a
// copy of; copying shares the objects, it never copies them. `ServerState`
// is everything mutable about the running community, behind the one fair
// asynchronous `server_state` mutex. None of it is persisted: every table
// starts empty at every start.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/json.hpp"
#include "base/semaphore.hpp"
#include "edge/abuse.hpp"
#include "edge/connections.hpp"
#include "edge/keyed_hash.hpp"
#include "store/store.hpp"

namespace tw {

// ---- Keys and windows -----------------------------------------------------

// Connection ids and the other 16-byte ids of the live tables.
using Id16 = std::array<std::uint8_t, 16>;

// Ids arrive from clients too, so they hash under the per-process key.
struct KeyedId16Hash {
    std::size_t operator()(const Id16& id) const noexcept {
        return KeyedStringHash{}(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    }
};

template <class V>
using Id16Map = std::unordered_map<Id16, V, KeyedId16Hash>;

// A fixed counting window: a start time and the count within it. Its owner
// decides the unit, the length and the limit.
struct CountingWindow {
    std::uint64_t start = 0;
    std::uint32_t count = 0;
};

// ---- Voice relay ------------------------------------------------------------

// The companion relay's SFU request channel: its shared availability flag.
struct SfuChannel {
    std::shared_ptr<std::atomic<bool>> available;
};

// The companion relay: a running relay, or one that records why it is
// unavailable.
struct RelayHandle {
    std::vector<Json> urls;
    std::string message;
    std::optional<SfuChannel> sfu;
    std::atomic<bool> available{false};
};

// Where members' ICE servers come from: static servers from the
// configuration, or the companion relay.
struct IceProvider {
    std::vector<Json> static_servers;
    std::shared_ptr<RelayHandle> local_relay;
};

// Whether `serve` runs the companion relay for this configuration.
bool local_relay_enabled(const Json& config);

// Whether members can be given a TURN relay now.
bool has_turn_relay(const IceProvider& provider);

// ---- Live records -----------------------------------------------------------

// A live WebSocket connection.
struct ConnectionEntry {
    // The member's identity; its text "id" is the member id.
    Json identity;
};

struct TypingIndicator {
    std::string room_id;
    std::uint64_t expires_at_ms = 0;
};

struct HistoryShareRequest {
    std::uint64_t expires_at_ms = 0;
};

// The records of the voice sessions, watch-together parties and room games
// get their fields from the commands that create them.
struct VoiceSession {};
struct WatchParty {};
struct RoomGame {};

// ---- ServerState ------------------------------------------------------------

struct ServerState {
    ServerState(Store store, std::shared_ptr<std::atomic<bool>> snapshot_dirty, std::optional<SfuChannel> sfu_channel);

    Store store;
    // Set by every change members must see; the snapshot loop holds it too.
    std::shared_ptr<std::atomic<bool>> snapshot_dirty;
    Id16Map<ConnectionEntry> connections;
    Id16Map<std::uint16_t> pending_closes;
    TextMap<std::uint64_t> temporary_room_empty_since;
    Id16Map<VoiceSession> voice_sessions;
    TextMap<CountingWindow> relay_access_windows;
    Id16Map<Id16> voice_connection_marks;
    TextMap<CountingWindow> password_attempts;
    TextMap<CountingWindow> read_receipt_windows;
    Id16Map<HistoryShareRequest> history_share_requests;
    TextMap<CountingWindow> history_request_windows;
    Id16Map<TypingIndicator> typing_indicators;
    Id16Map<CountingWindow> typing_windows;
    TextMap<std::uint64_t> soundboard_cooldowns;
    TextMap<WatchParty> watch_parties;
    Id16Map<CountingWindow> watch_change_windows;
    TextMap<RoomGame> room_game_states;
    Id16Map<CountingWindow> game_action_windows;
    std::optional<SfuChannel> sfu_channel;
    CountingWindow image_change_budget;
    CountingWindow gif_search_budget;
    CountingWindow password_window;
};

// The `server_state` handle: the ServerState behind its fair mutex.
class ServerStateLock {
public:
    explicit ServerStateLock(ServerState state) : state_(std::move(state)) {}
    ServerStateLock(const ServerStateLock&) = delete;
    ServerStateLock& operator=(const ServerStateLock&) = delete;

    // Owns the lock; can move into a blocking-pool job.
    class Guard {
    public:
        ServerState& operator*() const { return *state_; }
        ServerState* operator->() const { return state_; }

    private:
        friend class ServerStateLock;
        Guard(AsyncMutexGuard guard, ServerState* state) : guard_(std::move(guard)), state_(state) {}
        AsyncMutexGuard guard_;
        ServerState* state_;
    };

    // Waits its turn (first come, first served).
    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    AsyncMutex mutex_;
    ServerState state_;
};

// ---- SharedState ------------------------------------------------------------

struct SharedState {
    std::shared_ptr<AccountLimiter> account_limiter;
    std::shared_ptr<ConnectionAdmission> connection_admission;
    std::shared_ptr<const Json> config;
    std::shared_ptr<const IceProvider> ice_provider;
    std::shared_ptr<const std::filesystem::path> data_dir;
    std::shared_ptr<TrySemaphore> image_permits;
    std::shared_ptr<TrySemaphore> password_permits;
    std::shared_ptr<TrySemaphore> sfu_permits;
    std::shared_ptr<std::atomic<bool>> stopping;
    std::shared_ptr<ServerStateLock> server_state;
    std::shared_ptr<AsyncMutex> upload_lock;
    std::shared_ptr<TrySemaphore> upload_permits;
};

// One more reference to each of the twelve objects.
void clone_shared_state(SharedState& destination, const SharedState& source);

// Builds both records around an opened store. The SFU channel is taken from
// the relay only when its SFU is available at this moment.
SharedState build_shared_state(Json config, std::shared_ptr<const IceProvider> ice_provider,
                               std::filesystem::path data_dir, Store store,
                               std::shared_ptr<std::atomic<bool>> snapshot_dirty);

}  // namespace tw
