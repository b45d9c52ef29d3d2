#pragma once
// The outermost layer of every route: server-wide bounds on how many
// requests are handled at once and how fast new ones are accepted, with a
// tighter pool of its own for file transfers. A request over the limits is
// refused at once with an empty 503 (no permit) or 429 (no token); nothing
// ever waits here. Which pools a request draws on is its route's rate class.
// A request that reads a body takes its tokens on arrival and its permits
// only once the body is in.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/semaphore.hpp"
#include "edge/http_server.hpp"
#include "edge/route.hpp"

namespace tw {

// The web origins the server accepts, compared byte for byte.
inline constexpr std::array<std::string_view, 2> kAllowedOrigins{"tessellwind://app", "http://127.0.0.1:5173"};

// The first "origin" value when it holds only visible ASCII or tabs; none
// otherwise.
std::optional<std::string_view> request_origin(const HttpHeaders& headers);
bool is_allowed_origin(std::string_view origin);

inline constexpr std::size_t kGlobalPermits = 32;
inline constexpr double kGlobalBucketCapacity = 200.0;
inline constexpr double kGlobalRefillPerSecond = 100.0;
inline constexpr std::size_t kFilePermits = 8;
inline constexpr double kFileBucketCapacity = 64.0;
inline constexpr double kFileRefillPerSecond = 48.0;
inline constexpr std::string_view kLimitRetryAfter = "1";

// Tokens that refill continuously up to a capacity; capacity and rate belong
// to the caller.
struct TokenBucket {
    double tokens = 0.0;
    SteadyTime last_refill{};
};

struct LockedTokenBucket {
    std::mutex mutex;
    TokenBucket bucket;
};

// Refills the bucket up to the clock's present and takes one token when
// there is one.
bool take_token(LockedTokenBucket& bucket, double capacity, double refill_per_second, const MonotonicClock& clock);

// The state of the layer, shared by every request.
struct RequestLimits {
    std::shared_ptr<TrySemaphore> global_permits;
    std::shared_ptr<LockedTokenBucket> global_bucket;
    std::shared_ptr<TrySemaphore> file_permits;
    std::shared_ptr<LockedTokenBucket> file_bucket;
    const MonotonicClock* clock = &steady_monotonic_clock();
};

// Both pools and both buckets full, refilled as of now.
RequestLimits make_request_limits(const MonotonicClock& clock = steady_monotonic_clock());

// The empty refusal with "retry-after" 1 and "cache-control" "no-store",
// stamped with the security headers and, for an allowed origin, the
// cross-origin ones that let the client read it (edge/reply_headers.hpp).
HttpResponse limit_rejection_response(unsigned status, const HttpHeaders& request_headers);

// Admits the request by its route's rate class and runs `inner` while
// holding its permits, or refuses.
boost::asio::awaitable<HttpResponse> enforce_request_limits(const RequestLimits& limits,
                                                            RequestRateClass rate_class, HttpRequest& request,
                                                            const HttpHandler& inner);

// The permits of a request that reads a body: it takes them only once its
// body is in, so bodies still arriving (bounded by the account's own body
// slots and the body deadline) never hold the server-wide permits. Given
// back in the layer's order when the request's handler has answered.
class RequestPermits {
public:
    RequestPermits(RequestLimits limits, RequestRateClass rate_class)
        : limits_(std::move(limits)), rate_class_(rate_class) {}

    // Takes the file permit (file transfers) and then a global one; the
    // layer's 503 when one is missing, with nothing held.
    std::optional<HttpResponse> take(const HttpHeaders& request_headers);

private:
    RequestLimits limits_;
    RequestRateClass rate_class_;
    // Declared in taking order, so the global permit goes back first.
    std::optional<SemaphorePermit> file_permit_;
    std::optional<SemaphorePermit> global_permit_;
};

using BodyFirstHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&, RequestPermits&)>;

// The same layer for a request that reads a body: its tokens are taken on
// arrival (429 when one is missing), its permits by `inner` through
// `RequestPermits::take` once the body is in. A request refused before
// then holds no permit at all.
boost::asio::awaitable<HttpResponse> enforce_request_limits(const RequestLimits& limits,
                                                            RequestRateClass rate_class, HttpRequest& request,
                                                            const BodyFirstHandler& inner);

}  // namespace tw
