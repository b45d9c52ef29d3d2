#pragma once
// The relay's shared limits: token buckets that drop what does not fit (a
// late media packet is worse than a lost one), and the allocation counts
// with the set of ports the relay owns.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "relay/stun.hpp"

namespace tw::relay {

inline constexpr std::size_t kMaxAllocations = 512;
inline constexpr std::size_t kMaxAllocationsPerUser = 32;
inline constexpr std::uint64_t kAllocationRate = 6'250'000;
inline constexpr std::uint64_t kAllocationBurst = 65'536;
inline constexpr std::uint64_t kTotalBurst = 262'144;

using Clock = std::chrono::steady_clock;

// Where a bucket reads the time; tests hand it a clock of their own.
using TimeSource = Clock::time_point (*)();

// Bytes per second with a burst; safe for concurrent use without a lock,
// since every relayed packet of every thread passes the total one. It keeps
// one number: the time at which the bucket would be full again, and a
// packet fits when taking its bytes leaves that time at most one burst
// ahead of now (the generic cell rate algorithm, a token bucket exactly).
class TokenBucket {
public:
    TokenBucket(std::uint64_t bytes_per_second, std::uint64_t burst, TimeSource now = &Clock::now);
    // Takes `bytes` tokens when that many are there; never waits.
    bool take(std::size_t bytes);

private:
    // Time in sixteenths of a nanosecond since the bucket was made: fine
    // enough for the highest rate, and far enough for years of running.
    static constexpr std::int64_t kTicksPerSecond = 16'000'000'000;
    std::int64_t ticks(Clock::time_point at) const;

    TimeSource now_;
    Clock::time_point origin_;
    std::uint64_t rate_;
    std::uint64_t burst_;
    std::int64_t burst_ticks_;
    std::atomic<std::int64_t> full_at_{0};
};

// Allocation counts in total and per user under one lock, and which ports
// of the range belong to the relay's own allocations or to the SFU, read
// without one by every relayed packet to the relay's own address.
class Allocator {
public:
    // Counts one more allocation for the user, or fails with the limit.
    Result<void> reserve(const std::string& user);
    // Gives back a reservation that never got a port.
    void cancel(const std::string& user);
    void add_port(std::uint16_t port);
    // Ends an allocation: both counts and its port. Called before its
    // socket closes, so that the port, once free for another allocation,
    // is no longer counted as this one's.
    void release(const std::string& user, std::uint16_t port);

    // The SFU's media ports, which relayed packets may reach like the
    // relay's own allocations.
    void add_media_port(std::uint16_t port);
    void release_media_port(std::uint16_t port);

    // A relay port of one of the relay's own allocations, or an SFU media port.
    bool owns(std::uint16_t port) const;

private:
    static constexpr std::uint8_t kRelayPort = 1;
    static constexpr std::uint8_t kMediaPort = 2;

    void cancel_locked(const std::string& user);

    std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> per_user_;
    std::array<std::atomic<std::uint8_t>, 65536> owned_{};
};

// Who may be a peer. A permission or channel goes only to a public address
// (or loopback in development). Every relayed packet is checked again: the
// relay's own address only reaches its own relay ports, so an allocation
// cannot be turned on the relay's other services; anything else must be a
// public address on a port that is not a well-known service's.
class PeerPolicy {
public:
    PeerPolicy(std::uint32_t public_ip, bool development, const Allocator& allocator)
        : public_ip_(public_ip), development_(development), allocator_(allocator) {}
    bool permitted(const stun::Address& peer) const;
    bool allowed(const stun::Address& peer) const;

private:
    std::uint32_t public_ip_;
    bool development_;
    const Allocator& allocator_;
};

}  // namespace tw::relay
