#pragma once
// The control channel the server drives on the relay's standard input and
// output: one request line in, one reply line out, in order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw::relay {

// The longest request line, newline included.
inline constexpr std::size_t kMaxControlLine = 250000;

struct JoinRequest {
    std::string peer;
    std::string room;
    std::string session;
    std::int64_t slot = 0;
    std::string sdp;
    std::optional<std::string> audio_mode;
    std::optional<std::int64_t> audio_bitrate;
};

struct CandidateRequest {
    std::string peer;
    std::string session;
    std::string candidate;
    std::optional<std::string> sdp_mid;
};

// What the requests act on: the SFU, or a stand-in in tests.
class SfuService {
public:
    virtual ~SfuService() = default;
    // The answer's SDP.
    virtual Result<std::string> join(const JoinRequest& request) = 0;
    virtual Result<void> candidate(const CandidateRequest& request) = 0;
    // Always succeeds; a peer that is not there, or has another session, is
    // left alone.
    virtual void leave(const std::string& peer, const std::string& session) = 0;
};

// The reply line (without its newline) to one request line; an error ends the
// control loop, and the relay with it, without a reply.
Result<std::string> answer_control_line(std::string_view line, SfuService& sfu);

}  // namespace tw::relay
