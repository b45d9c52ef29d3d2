#pragma once
// The places of the TURN service's TCP and TLS listeners: each holds a
// limited number of connections, and one address only its share of them.

#include <cstddef>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace tw::relay {

namespace asio = boost::asio;

inline constexpr std::size_t kConnectionsPerListener = 256;
// One address's share of a listener's connections, so that a few hosts
// cannot hold them all.
inline constexpr std::size_t kConnectionsPerAddress = kConnectionsPerListener / 8;

// The places of one TCP or TLS listener, taken and given back by the
// threads that hold its connections.
class Places {
public:
    // A place for a connection from `address`, unless the listener is full
    // or the address holds its share.
    bool take(const asio::ip::address& address) {
        std::lock_guard lock(mutex_);
        auto& mine = by_address_[address];
        if (count_ >= kConnectionsPerListener || mine >= kConnectionsPerAddress) {
            if (mine == 0) by_address_.erase(address);
            return false;
        }
        ++count_;
        ++mine;
        return true;
    }
    void give_back(const asio::ip::address& address) {
        std::lock_guard lock(mutex_);
        --count_;
        if (const auto it = by_address_.find(address); it != by_address_.end() && --it->second == 0) by_address_.erase(it);
    }

private:
    std::mutex mutex_;
    std::size_t count_ = 0;
    std::map<asio::ip::address, std::size_t> by_address_;
};

}  // namespace tw::relay
