#include "relay/limits.hpp"

#include <algorithm>

#include "relay/config.hpp"

namespace tw::relay {

TokenBucket::TokenBucket(std::uint64_t bytes_per_second, std::uint64_t burst, Clock::time_point now)
    : rate_per_ns_(static_cast<double>(bytes_per_second) / 1e9),
      burst_(static_cast<double>(burst)),
      tokens_(static_cast<double>(burst)),
      last_(now) {}

bool TokenBucket::take(std::size_t bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now > last_) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
        tokens_ = std::min(burst_, tokens_ + static_cast<double>(elapsed) * rate_per_ns_);
        last_ = now;
    }
    const auto need = static_cast<double>(bytes);
    if (need > tokens_) return false;
    tokens_ -= need;
    return true;
}

Result<void> Allocator::reserve(const std::string& user) {
    std::lock_guard lock(mutex_);
    auto& mine = per_user_[user];
    if (total_ >= kMaxAllocations || mine >= kMaxAllocationsPerUser) {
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

void Allocator::add_port(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    ports_.insert(port);
}

void Allocator::release(const std::string& user, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    cancel_locked(user);
    ports_.erase(port);
}

void Allocator::add_media_port(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    media_ports_.insert(port);
}

void Allocator::release_media_port(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    media_ports_.erase(port);
}

bool Allocator::owns(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    return ports_.contains(port) || media_ports_.contains(port);
}

bool PeerPolicy::permitted(const stun::Address& peer) const {
    return is_public(peer) || (development_ && is_loopback(peer));
}

bool PeerPolicy::allowed(const stun::Address& peer) const {
    const bool own = !peer.ipv6 && peer.v4_bits() == public_ip_;
    if (own || (development_ && is_loopback(peer))) return allocator_.owns(peer.port);
    return is_public(peer) && peer.port >= 1024;
}

}  // namespace tw::relay
