#include "voice/sfu.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "server/connection_table.hpp"
#include "server/outbound.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxOffer = 200'000;
constexpr std::size_t kMaxCandidate = 2'048;
constexpr std::size_t kMaxSdpMid = 64;
constexpr std::int64_t kNegotiationWindowMs = 10'000;
constexpr std::size_t kNegotiationLimit = 5;
constexpr std::int64_t kCandidateWindowMs = 10'000;
constexpr std::uint32_t kCandidateLimit = 100;

// The connection's session when it is joined to this call, or the refusal.
Result<VoiceSession*> current_sfu_session(ServerState& state, const Id16& connection_id, std::string_view room_id,
                                          std::string_view session_id) {
    const auto found = state.voice.voice_sessions.find(connection_id);
    if (found == state.voice.voice_sessions.end()) return fail("Join the call first");
    VoiceSession& session = found->second;
    if (!session.joined || session.room_id != room_id || session.session_id != session_id)
        return fail("Call session changed");
    if (!session.sfu) return fail("This is not an SFU room");
    return &session;
}

Json room_call_quality(StateRef document, std::string_view room_id) {
    const Room* room = find_room(document, room_id);
    return room != nullptr ? field(*room, "callQuality") : Json();
}

}  // namespace

asio::awaitable<Result<Json>> ask_sfu(SfuChannel channel, Json request, std::chrono::steady_clock::duration deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!channel.available->load()) co_return fail("The embedded voice SFU is unavailable");
    auto reply = std::make_shared<SfuReplySlot>();
    if (!channel.requests->try_send(SfuRequest(std::move(request), reply))) co_return fail("The embedded voice SFU is busy");
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    boost::system::error_code ec;
    auto outcome = co_await (reply->answer.pop() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (outcome.index() == 1) {
        reply->waiting = false;
        co_return fail("deadline has elapsed");
    }
    auto answer = std::get<0>(std::move(outcome));
    if (!answer) co_return fail("channel closed");
    co_return std::move(*answer);
}

Result<SfuOfferRequest> read_sfu_offer(const Json& message) {
    const Json& sdp = field(message, "sdp");
    if (!sdp.is_string() || sdp.get_ref<const std::string&>().empty() || sdp.get_ref<const std::string&>().size() > kMaxOffer)
        return fail("Invalid SFU offer");
    return SfuOfferRequest{sdp.get<std::string>()};
}

Result<SfuCandidateRequest> read_sfu_candidate(const Json& message) {
    const Json& candidate = field(message, "candidate");
    const Json& sdp_mid = field(message, "sdpMid");
    const bool candidate_ok = candidate.is_string() && !candidate.get_ref<const std::string&>().empty() &&
                              candidate.get_ref<const std::string&>().size() <= kMaxCandidate;
    const bool mid_ok = sdp_mid.is_null() || (sdp_mid.is_string() && sdp_mid.get_ref<const std::string&>().size() <= kMaxSdpMid);
    if (!candidate_ok || !mid_ok) return fail("Invalid SFU candidate");
    return SfuCandidateRequest{candidate.get<std::string>(), sdp_mid};
}

asio::awaitable<Result<void>> sfu_offer(std::shared_ptr<ServerContext> context,
                                        std::optional<ServerStateLock::Guard> guard, Id16 connection_id,
                                        const SfuOfferRequest& offer, std::string room_id, std::string session_id,
                                        const WallClock& clock) {
    ServerState& state = **guard;
    const Json quality = room_call_quality(state.store.document(), room_id);
    auto session = current_sfu_session(state, connection_id, room_id, session_id);
    if (!session) co_return fail(std::move(session.error()));
    SfuLink& link = *(*session)->sfu;
    const std::int64_t now_ms = unix_millis(clock.now());
    std::erase_if(link.negotiations, [&](std::int64_t at) { return now_ms - at >= kNegotiationWindowMs; });
    if (link.negotiations.size() >= kNegotiationLimit) co_return fail("Too many SFU negotiations");
    link.negotiations.push_back(now_ms);
    const SfuChannel channel = link.channel;
    const std::string peer = link.peer;
    const Json request = {{"id", new_uuid_v4()},
                          {"op", "join"},
                          {"peer", peer},
                          {"session", session_id},
                          {"room", room_id},
                          {"slot", link.slot},
                          {"sdp", offer.sdp},
                          {"audioMode", field(quality, "audioMode")},
                          {"audioBitrate", field(quality, "audioBitrate")}};
    guard.reset();

    auto outcome = co_await ask_sfu(channel, request);

    guard.emplace(co_await context->server_state.lock());
    ServerState& again = **guard;
    const std::int64_t later_ms = unix_millis(clock.now());
    sweep_voice_sessions(again, later_ms);
    const auto found = again.voice.voice_sessions.find(connection_id);
    if (found == again.voice.voice_sessions.end() || found->second.session_id != session_id ||
        found->second.room_id != room_id) {
        // The SFU may know a participant nobody holds any more.
        queue_sfu_leave(channel, peer, session_id);
        co_return Result<void>();
    }
    if (!outcome) {
        send_to(again, connection_id,
                Json{{"type", "voiceEnded"}, {"sessionId", session_id}, {"reason", kSfuFailedReason}});
        end_voice_session(again, connection_id, later_ms);
        co_return Result<void>();
    }
    answer_to(again, connection_id,
              Json{{"type", "voiceSfuAnswer"}, {"roomId", room_id}, {"sessionId", session_id}, {"sdp", field(*outcome, "sdp")}});
    co_return Result<void>();
}

asio::awaitable<Result<void>> sfu_candidate(std::optional<ServerStateLock::Guard> guard, Id16 connection_id,
                                            const SfuCandidateRequest& offered, std::string room_id,
                                            std::string session_id, const WallClock& clock) {
    ServerState& state = **guard;
    auto session = current_sfu_session(state, connection_id, room_id, session_id);
    if (!session) co_return fail(std::move(session.error()));
    VoiceSession& voice = **session;
    if (voice.sfu->negotiations.empty()) co_return fail("Send an SFU offer first");
    const std::int64_t now_ms = unix_millis(clock.now());
    if (now_ms - voice.signal_window_start < kCandidateWindowMs) {
        if (++voice.signal_count > kCandidateLimit) co_return fail("Too many SFU candidates");
    } else {
        voice.signal_window_start = now_ms;
        voice.signal_count = 1;
    }
    const SfuChannel channel = voice.sfu->channel;
    const Json request = {{"id", new_uuid_v4()}, {"op", "candidate"}, {"peer", voice.sfu->peer},
                          {"session", session_id}, {"candidate", offered.candidate}, {"sdpMid", offered.sdp_mid}};
    guard.reset();
    auto outcome = co_await ask_sfu(channel, request);
    if (!outcome) co_return fail(std::move(outcome.error()));
    co_return Result<void>();
}

}  // namespace tw
