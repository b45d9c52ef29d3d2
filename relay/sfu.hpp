#pragma once
// The relay's audio SFU: one WebRTC connection (ICE-lite, DTLS-SRTP, one UDP
// port) per peer; each peer's Opus packets go, unchanged but for sequence
// number and timestamp, into its slot's track for every other peer of its
// room, so members come and go without renegotiation.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "relay/control.hpp"
#include "relay/limits.hpp"

namespace tw::relay {

inline constexpr std::size_t kMaxSfuPeers = 128;

struct SfuSettings {
    // The address host candidates advertise outside development mode.
    std::uint32_t public_ip = 0;
    // Where media sockets are bound.
    std::uint32_t bind = 0;
    std::uint16_t min_port = 0;
    std::uint16_t max_port = 0;
    bool development = false;
    // A peer that has not connected by then is removed.
    std::chrono::milliseconds setup_timeout{30000};
    // A connected peer whose consent checks stop for this long has failed.
    std::chrono::milliseconds consent_timeout{30000};
    // The threads peers are spread over: a peer's packets are read on its
    // own one, and their copies mostly made there, while other peers' run at
    // once on the others.
    unsigned media_threads = 4;
};

class Sfu final : public SfuService {
public:
    // Media ports are registered with `allocator`, forwarded bytes charged
    // to `total`; both must outlive the SFU.
    static Result<std::unique_ptr<Sfu>> start(const SfuSettings& settings, Allocator& allocator, TokenBucket& total);
    // Closes every connection and releases every media port.
    ~Sfu() override;
    Sfu(const Sfu&) = delete;
    Sfu& operator=(const Sfu&) = delete;

    Result<std::string> join(const JoinRequest& request) override;
    Result<void> candidate(const CandidateRequest& request) override;
    void leave(const std::string& peer, const std::string& session) override;

    class Impl;

private:
    explicit Sfu(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::relay
