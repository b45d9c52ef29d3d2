#pragma once
// The per-account budget shared by the WebSocket and HTTP paths: token
// buckets for eleven classes of requests and messages, up to three request
// bodies being received at once, and one voice relay-access request in
// flight. Every check either allows or refuses with `Throttled` and the delay
// after which the same check may succeed.

#include <array>
#include <cstdint>
#include <initializer_list>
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

enum class RateClass : std::uint8_t {
    socket_messages = 0,  // every inbound WebSocket message but a close
    socket_bytes = 1,     // the same messages' payload bytes
    voice_join = 2,       // "voiceJoin", "voicePrepare"
    history = 3,          // "history", "historyShareRequest"
    envelopes = 4,        // "envelope", "historyShareResponse"
    commands = 5,         // community commands, "reauthenticate", unknown types
    realtime = 6,         // pings, typing, receipts, voice signalling and the like
    api_reads = 7,        // GET and HEAD on ticket-bearing API routes
    api_writes = 8,       // other methods there, invites, webhook deliveries
    file_chunks = 9,      // file-chunk transfers
    gif_search = 10,      // GIF searches
};
inline constexpr std::size_t kRateClassCount = 11;

struct RateClassLimits {
    double capacity;
    double refill_per_second;
};
RateClassLimits rate_class_limits(RateClass cls);

struct RateCost {
    RateClass cls;
    double units;
};

inline constexpr std::size_t kMaxTrackedAccounts = 4096;
inline constexpr std::uint32_t kMaxInflightPerAccount = 3;
inline constexpr std::uint64_t kChunkWireBytes = 524316;

// Units of class 9 for a chunk body: max(1, ceil(length / kChunkWireBytes)).
std::int64_t file_transfer_units(std::uint64_t body_length);

// One per server, shared by handle; guards keep a handle so they can give
// their slot back from any thread. One mutex covers the whole table and is
// held only for a few arithmetic steps.
class AccountLimiter {
    enum class SlotKind : std::uint8_t { request_body, voice };
    struct ReturnSlot {
        std::shared_ptr<AccountLimiter> limiter;
        std::string key;
        SlotKind kind;
        void operator()() const noexcept;
    };

public:
    // One of the account's in-flight slots (a request body being received,
    // or the single voice relay-access slot); gives it back when dropped.
    using Slot = ReleaseGuard<ReturnSlot>;

    explicit AccountLimiter(const MonotonicClock& clock = steady_monotonic_clock()) : clock_(clock) {}
    AccountLimiter(const AccountLimiter&) = delete;
    AccountLimiter& operator=(const AccountLimiter&) = delete;

    const MonotonicClock& clock() const { return clock_; }

private:
    struct TokenBucket {
        double tokens;
        SteadyTime last_refill;
    };
    struct AccountBudget {
        std::uint32_t voice_in_flight = 0;
        std::uint32_t requests_in_flight = 0;
        std::array<std::optional<TokenBucket>, kRateClassCount> buckets{};
        SteadyTime last_seen;
    };
    using BudgetTable = TextMap<AccountBudget>;

    // The key's budget, created at `now` when absent; null when the table is
    // full and the key is new.
    AccountBudget* find_or_insert(std::string_view key, SteadyTime now);
    void sweep(SteadyTime now);

    friend Result<void> charge_account(AccountLimiter&, std::string_view, std::initializer_list<RateCost>,
                                       SteadyTime);
    friend Result<Slot> acquire_request_slot(const std::shared_ptr<AccountLimiter>&, std::string_view);
    friend Result<Slot> try_acquire_inflight(const std::shared_ptr<AccountLimiter>&, std::string_view);

    const MonotonicClock& clock_;
    std::mutex mutex_;
    BudgetTable budgets_;
    std::optional<SteadyTime> last_sweep_;
};

using AccountSlot = AccountLimiter::Slot;
using RequestSlot = AccountSlot;
using VoiceSlot = AccountSlot;

// Charges one or two costs of different classes at `now` (taken by the
// caller just before the call). Refused: nothing is deducted, and the error
// is `Throttled` with the longest wait among the costs that did not fit.
Result<void> charge_account(AccountLimiter& limiter, std::string_view key, std::initializer_list<RateCost> costs,
                            SteadyTime now);
// One unit of `cls` now.
Result<void> charge_request(AccountLimiter& limiter, std::string_view key, RateClass cls);
// `units` of class 9 now.
Result<void> charge_file_transfer(AccountLimiter& limiter, std::string_view key, std::int64_t units);

// `Throttled` of 30,000 ms when the table is full and the key new, of
// 1,000 ms when three bodies of the account are already being received.
Result<RequestSlot> acquire_request_slot(const std::shared_ptr<AccountLimiter>& limiter, std::string_view key);
// `Throttled` of 1,000 ms when the account has no budget yet or its voice
// slot is taken. Never creates a budget.
Result<VoiceSlot> try_acquire_inflight(const std::shared_ptr<AccountLimiter>& limiter, std::string_view key);

}  // namespace tw
