#pragma once
// SFU negotiation: a session's offer and candidates go to the companion
// relay's SFU, with the `server_state` lock let go while the SFU answers.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/time.hpp"
#include "server/context.hpp"
#include "voice/voice.hpp"

namespace tw {

inline constexpr std::chrono::seconds kSfuReplyDeadline{10};
inline constexpr std::string_view kSfuFailedReason =
    "The encrypted voice connection could not be established. Rejoin to retry.";

// One request with a fresh reply slot: the SFU's reply object, or why there
// is none ("The embedded voice SFU is busy" when the queue refuses it).
boost::asio::awaitable<Result<Json>> ask_sfu(SfuChannel channel, Json request,
                                             std::chrono::steady_clock::duration deadline = kSfuReplyDeadline);

// "voiceSfuOffer" and "voiceSfuCandidate", entered with the lock held by
// `guard`; both let it go before they wait for the SFU.
boost::asio::awaitable<Result<void>> sfu_offer(std::shared_ptr<ServerContext> context,
                                               std::optional<ServerStateLock::Guard> guard, Id16 connection_id,
                                               const SfuOfferRequest& offer, std::string room_id,
                                               std::string session_id, const WallClock& clock);
boost::asio::awaitable<Result<void>> sfu_candidate(std::optional<ServerStateLock::Guard> guard, Id16 connection_id,
                                                   const SfuCandidateRequest& offered, std::string room_id,
                                                   std::string session_id, const WallClock& clock);

}  // namespace tw
