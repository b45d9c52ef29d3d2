/*
 * Decides whether an account may do one more piece of work, and how long it must wait if not.
 * Charges go through charge_account, which sweeps idle budgets, finds or creates the account's
 * budget, refills the buckets concerned and deducts only when every cost fits. The two acquire
 * functions count work in progress instead and return a guard whose ReturnSlot lowers the count
 * again. A voice slot needs a budget that an earlier charge or body slot created.
 */
#include "edge/abuse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "edge/errors.hpp"

namespace tw {

namespace {

using namespace std::chrono_literals;

constexpr auto kSweepInterval = 30s;
constexpr auto kIdleBudgetLifetime = 300s;
constexpr std::uint64_t kTableFullDelayMs = 30000;
constexpr std::uint64_t kSlotTakenDelayMs = 1000;

// Indexed by the numeric value of RateClass, so the rows must keep the enum's order. A row {12,
// 1.0 / 3.0} allows a burst of 12 and then one unit every three seconds.
constexpr std::array<RateClassLimits, kRateClassCount> kClassLimits{{
    {240, 120},
    {4194304, 2097152},
    {12, 1.0 / 3.0},
    {128, 16},
    {200, 20},
    {60, 4},
    {120, 30},
    {60, 10},
    {12, 1},
    {64, 32},
    {20, 1.0 / 3.0},
}};

// Seconds from `from` to `to` as a floating-point count; 0 when `from` is
// later.
double elapsed_seconds(SteadyTime from, SteadyTime to) {
    if (from >= to) return 0.0;
    auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
    // Whole seconds and the remainder are converted apart, so a long span does not cost the
    // fraction its precision.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    return static_cast<double>(whole.count()) + static_cast<double>((span - whole).count()) / 1e9;
}

// ceil(ms) as an unsigned count: below 0 gives 0, beyond the range the
// largest value.
std::uint64_t saturating_ms(double ms) {
    double up = std::ceil(ms);
    // The negated test also turns NaN into 0, which a plain "up <= 0.0" would let through to the
    // cast.
    if (!(up > 0.0)) return 0;
    // 2^64 is exactly representable; everything at or above it saturates.
    if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(up);
}

}  // namespace

RateClassLimits rate_class_limits(RateClass cls) { return kClassLimits[static_cast<std::size_t>(cls)]; }

std::int64_t file_transfer_units(std::uint64_t body_length) {
    // Rounds up without adding to body_length first, which could overflow. A body of 524316 bytes
    // is 1 unit, one of 524317 is 2, and an empty one still costs 1.
    std::uint64_t units = body_length / kChunkWireBytes + (body_length % kChunkWireBytes != 0 ? 1 : 0);
    return static_cast<std::int64_t>(std::max<std::uint64_t>(units, 1));
}

// The caller must hold mutex_, and keep holding it while it uses the returned pointer.
AccountLimiter::AccountBudget* AccountLimiter::find_or_insert(std::string_view key, SteadyTime now) {
    if (auto it = budgets_.find(key); it != budgets_.end()) return &it->second;
    // Tested after the lookup, so a full table turns away new keys but keeps serving known ones.
    if (budgets_.size() >= kMaxTrackedAccounts) return nullptr;
    AccountBudget budget;
    budget.last_seen = now;
    return &budgets_.emplace(std::string(key), budget).first->second;
}

void AccountLimiter::sweep(SteadyTime now) {
    if (last_sweep_ && (*last_sweep_ > now || now - *last_sweep_ < kSweepInterval)) return;
    std::erase_if(budgets_, [now](const auto& entry) {
        const AccountBudget& b = entry.second;
        // A budget with a slot out must stay, or its count would restart at zero while the work
        // still runs. Dropping an idle one forgives nothing: the slowest bucket, 20 units at a
        // third per second, is full again after 60 seconds.
        return b.voice_in_flight == 0 && b.requests_in_flight == 0 && b.last_seen <= now &&
               now - b.last_seen >= kIdleBudgetLifetime;
    });
    last_sweep_ = now;
}

Result<void> charge_account(AccountLimiter& limiter, std::string_view key, std::initializer_list<RateCost> costs,
                            SteadyTime now) {
    std::lock_guard lock(limiter.mutex_);
    limiter.sweep(now);
    auto* budget = limiter.find_or_insert(key, now);
    if (budget == nullptr) return fail(throttled_error(kTableFullDelayMs));

    // Racing callers read the clock before the lock, so instants may arrive
    // out of order; the budget's time never moves back.
    const SteadyTime t = std::max(now, budget->last_seen);
    budget->last_seen = t;

    // The first pass refills and tests every cost, the second deducts, so a refusal takes no
    // tokens. Each cost is tested against the full balance, which is why the classes in one call
    // must differ.
    std::uint64_t retry_after_ms = 0;
    for (const RateCost& cost : costs) {
        const RateClassLimits limits = rate_class_limits(cost.cls);
        auto& slot = budget->buckets[static_cast<std::size_t>(cost.cls)];
        // A bucket starts full on the first charge of its class.
        if (!slot) slot = AccountLimiter::TokenBucket{limits.capacity, t};
        slot->tokens = std::min(limits.capacity,
                                slot->tokens + elapsed_seconds(slot->last_refill, t) * limits.refill_per_second);
        slot->last_refill = t;
        if (cost.units > slot->tokens) {
            // With 0.5 tokens left in the commands bucket, a cost of 1 lacks 0.5; at 4 per second
            // that is 125 ms. Any shortage rounds up to at least 1 ms, so zero can mean that
            // everything fitted.
            retry_after_ms = std::max(
                retry_after_ms, saturating_ms((cost.units - slot->tokens) / limits.refill_per_second * 1000.0));
        }
    }
    if (retry_after_ms != 0) return fail(throttled_error(retry_after_ms));
    for (const RateCost& cost : costs) budget->buckets[static_cast<std::size_t>(cost.cls)]->tokens -= cost.units;
    return {};
}

Result<void> charge_request(AccountLimiter& limiter, std::string_view key, RateClass cls) {
    return charge_account(limiter, key, {{cls, 1.0}}, limiter.clock().now());
}

Result<void> charge_file_transfer(AccountLimiter& limiter, std::string_view key, std::int64_t units) {
    return charge_account(limiter, key, {{RateClass::file_chunks, static_cast<double>(units)}}, limiter.clock().now());
}

Result<RequestSlot> acquire_request_slot(const std::shared_ptr<AccountLimiter>& limiter, std::string_view key) {
    const SteadyTime now = limiter->clock().now();
    std::lock_guard lock(limiter->mutex_);
    auto* budget = limiter->find_or_insert(key, now);
    if (budget == nullptr) return fail(throttled_error(kTableFullDelayMs));
    budget->last_seen = std::max(budget->last_seen, now);
    if (budget->requests_in_flight >= kMaxInflightPerAccount) return fail(throttled_error(kSlotTakenDelayMs));
    ++budget->requests_in_flight;
    // The guard keeps the limiter alive and holds the key, not a pointer into the table.
    return AccountSlot(AccountLimiter::ReturnSlot{limiter, std::string(key), AccountLimiter::SlotKind::request_body});
}

Result<VoiceSlot> try_acquire_inflight(const std::shared_ptr<AccountLimiter>& limiter, std::string_view key) {
    std::lock_guard lock(limiter->mutex_);
    auto it = limiter->budgets_.find(key);
    if (it == limiter->budgets_.end() || it->second.voice_in_flight != 0)
        return fail(throttled_error(kSlotTakenDelayMs));
    it->second.voice_in_flight = 1;
    return AccountSlot(AccountLimiter::ReturnSlot{limiter, std::string(key), AccountLimiter::SlotKind::voice});
}

// Takes the mutex itself, so a guard must not be dropped by a thread that already holds it.
void AccountLimiter::ReturnSlot::operator()() const noexcept {
    std::lock_guard lock(limiter->mutex_);
    if (auto it = limiter->budgets_.find(key); it != limiter->budgets_.end()) {
        auto& in_flight = kind == SlotKind::request_body ? it->second.requests_in_flight : it->second.voice_in_flight;
        if (in_flight > 0) --in_flight;
    }
}

}  // namespace tw
