#pragma once
// Admission of WebSocket connections: upgrade attempts counted per account
// and server-wide in fixed 60-second windows, a bound on tracked accounts,
// and bounds on open connections per account and in all, so a reconnect
// storm cannot exhaust the server.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/keyed_hash.hpp"
#include "base/release_guard.hpp"

namespace tw {

inline constexpr std::chrono::seconds kAdmissionWindow{60};
inline constexpr std::uint32_t kAccountConnectAttempts = 20;
inline constexpr std::uint32_t kServerConnectAttempts = 600;
inline constexpr std::size_t kMaxAdmissionKeys = 4096;
inline constexpr std::uint64_t kMaxOpenConnections = 512;
inline constexpr std::uint64_t kMaxConnectionsPerAccount = 4;

// What the client hears for every refusal, whatever its reason.
inline constexpr const char* kAdmissionRefusalMessage = "Connection limit reached. Retry in one minute.";

class ConnectionAdmission {
    struct ReturnSlot {
        std::shared_ptr<ConnectionAdmission> admission;
        std::string key;
        void operator()() const noexcept;
    };

public:
    // One admitted connection; its place is given back when the slot is
    // dropped.
    using Slot = ReleaseGuard<ReturnSlot>;

    explicit ConnectionAdmission(const MonotonicClock& clock = steady_monotonic_clock()) : clock_(clock) {}
    ConnectionAdmission(const ConnectionAdmission&) = delete;
    ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

private:
    struct ConnectAttempts {
        SteadyTime window_start;
        std::uint32_t count = 0;
    };

    friend Result<Slot> admit_connection(const std::shared_ptr<ConnectionAdmission>&, std::string_view);

    const MonotonicClock& clock_;
    std::mutex mutex_;
    std::optional<SteadyTime> server_window_start_;
    std::uint32_t server_window_attempts_ = 0;
    TextMap<ConnectAttempts> attempts_by_key_;
    TextMap<std::uint64_t> open_by_key_;
    std::uint64_t open_total_ = 0;
};

using ConnectionSlot = ConnectionAdmission::Slot;

// Admits one connection of the account `key`, or refuses with "Connection
// admission busy" (too many accounts tracked), "Too many connection attempts"
// or "Too many connections". Callers answer every refusal alike.
Result<ConnectionSlot> admit_connection(const std::shared_ptr<ConnectionAdmission>& admission, std::string_view key);

}  // namespace tw
