/*
 * Meters relayed bytes with atomic token buckets and counts allocations under a mutex. An
 * allocation is counted by reserve first and its port is marked by add_port; release takes back
 * both, cancel only the count. PeerPolicy looks those port marks up through owns, so packets to
 * the relay's own address are decided without the mutex.
 */
#include "relay/limits.hpp"

#include <algorithm>

#include "relay/config.hpp"

namespace tw::relay {

// The rate is at least 1 because the tick counts are divided by it. A burst of 65,536 bytes at
// 6,250,000 a second becomes 167,772,160 ticks, about 10.5 ms.
TokenBucket::TokenBucket(std::uint64_t bytes_per_second, std::uint64_t burst, TimeSource now)
    : now_(now),
      origin_(now()),
      rate_(std::max<std::uint64_t>(bytes_per_second, 1)),
      burst_(burst),
      burst_ticks_(static_cast<std::int64_t>(burst * kTicksPerSecond / rate_)) {}

std::int64_t TokenBucket::ticks(Clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at - origin_).count() * (kTicksPerSecond / 1'000'000'000);
}

bool TokenBucket::take(std::size_t bytes) {
    if (bytes > burst_) return false;
    const auto cost = static_cast<std::int64_t>(bytes * kTicksPerSecond / rate_);
    std::int64_t full = full_at_.load(std::memory_order_acquire);
    for (;;) {
        // The time is read after the state it is held against: whoever made
        // that state read the time before, so a thread held up on the way
        // never finds the bucket emptier than it is.
        const std::int64_t at = ticks(now_());
        // Idle time is not saved up beyond a full bucket: a full_at_ in the past counts as now.
        const std::int64_t next = std::max(full, at) + cost;
        if (next - at > burst_ticks_) return false;
        // A lost exchange reloads full, and the loop judges again with a fresh time.
        if (full_at_.compare_exchange_weak(full, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return true;
        }
    }
}

Result<void> Allocator::reserve(const std::string& user) {
    std::lock_guard lock(mutex_);
    auto& mine = per_user_[user];
    if (total_ >= kMaxAllocations || mine >= kMaxAllocationsPerUser) {
        // The lookup above may just have created this entry; a refused user must not leave one
        // behind.
        if (mine == 0) per_user_.erase(user);
        return fail("Relay allocation limit");
    }
    ++total_;
    ++mine;
    return {};
}

void Allocator::cancel_locked(const std::string& user) {
    const auto it = per_user_.find(user);
    if (it == per_user_.end()) return;
    --total_;
    if (--it->second == 0) per_user_.erase(it);
}

void Allocator::cancel(const std::string& user) {
    std::lock_guard lock(mutex_);
    cancel_locked(user);
}

void Allocator::add_port(std::uint16_t port) { owned_[port].fetch_or(kRelayPort, std::memory_order_release); }

void Allocator::release(const std::string& user, std::uint16_t port) {
    owned_[port].fetch_and(static_cast<std::uint8_t>(~kRelayPort), std::memory_order_release);
    std::lock_guard lock(mutex_);
    cancel_locked(user);
}

void Allocator::add_media_port(std::uint16_t port) { owned_[port].fetch_or(kMediaPort, std::memory_order_release); }

void Allocator::release_media_port(std::uint16_t port) {
    owned_[port].fetch_and(static_cast<std::uint8_t>(~kMediaPort), std::memory_order_release);
}

bool Allocator::owns(std::uint16_t port) const { return owned_[port].load(std::memory_order_acquire) != 0; }

bool PeerPolicy::permitted(const stun::Address& peer) const {
    return is_public(peer) || (development_ && is_loopback(peer));
}

bool PeerPolicy::allowed(const stun::Address& peer) const {
    const bool own = !peer.ipv6 && peer.v4_bits() == public_ip_;
    // The own address and development loopback go by port ownership alone, before the public test.
    if (own || (development_ && is_loopback(peer))) return allocator_.owns(peer.port);
    return is_public(peer) && peer.port >= 1024;
}

}  // namespace tw::relay
