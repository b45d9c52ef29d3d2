/*
 * Admission is a chain of immediate checks, each of which passes or yields the finished refusal. A
 * request of the files class meets the file semaphore and bucket before the global ones, so file
 * traffic over its own bounds uses up no global permit or token. One overload holds its permits
 * across the handler; the other takes tokens only and leaves the permits to RequestPermits::take,
 * called from the handler. All requests share the semaphores and buckets through the pointers set
 * up by make_request_limits, and take_token changes a bucket only under its mutex.
 */
#include "edge/http_limits.hpp"

#include <algorithm>
#include <chrono>

#include "edge/reply_headers.hpp"

namespace tw {

std::optional<std::string_view> request_origin(const HttpHeaders& headers) {
    auto origin = headers.get("origin");
    if (!origin) return std::nullopt;
    // One byte outside tab and 0x20 to 0x7e discards the whole value, so an origin with raw UTF-8
    // counts as none. The returned view points into the headers.
    for (unsigned char c : *origin)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return origin;
}

bool is_allowed_origin(std::string_view origin) {
    return std::find(kAllowedOrigins.begin(), kAllowedOrigins.end(), origin) != kAllowedOrigins.end();
}

bool take_token(LockedTokenBucket& locked, double capacity, double refill_per_second, const MonotonicClock& clock) {
    std::lock_guard lock(locked.mutex);
    const SteadyTime now = clock.now();
    TokenBucket& bucket = locked.bucket;
    const double elapsed =
        now > bucket.last_refill ? std::chrono::duration<double>(now - bucket.last_refill).count() : 0.0;
    // With capacity 64 and 48 tokens a second, an empty bucket holds 12 after 0.25 s; after 2 s
    // the 96 earned are cut to 64.
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * refill_per_second);
    // Moves on a refusal too, without losing time: the fraction earned stays in tokens and counts
    // towards the next call.
    bucket.last_refill = now;
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

RequestLimits make_request_limits(const MonotonicClock& clock) {
    RequestLimits limits;
    limits.global_permits = std::make_shared<TrySemaphore>(kGlobalPermits);
    limits.global_bucket = std::make_shared<LockedTokenBucket>();
    limits.global_bucket->bucket = {kGlobalBucketCapacity, clock.now()};
    limits.file_permits = std::make_shared<TrySemaphore>(kFilePermits);
    limits.file_bucket = std::make_shared<LockedTokenBucket>();
    limits.file_bucket->bucket = {kFileBucketCapacity, clock.now()};
    // Only the address is kept, so the clock must outlive every copy of the limits.
    limits.clock = &clock;
    return limits;
}

HttpResponse limit_rejection_response(unsigned status, const HttpHeaders& request_headers) {
    HttpResponse response = HttpResponse::with_status(status);
    response.headers.set("retry-after", kLimitRetryAfter);
    response.headers.set("cache-control", "no-store");
    stamp_reply_headers(response.headers, request_origin(request_headers), CrossOriginGrant::read);
    return response;
}

boost::asio::awaitable<HttpResponse> enforce_request_limits(const RequestLimits& shared_limits,
                                                            RequestRateClass rate_class, HttpRequest& request,
                                                            const HttpHandler& inner) {
    // The request holds its own handles while it passes the layer.
    const RequestLimits limits = shared_limits;
    std::optional<SemaphorePermit> file_permit;
    if (rate_class == RequestRateClass::files) {
        // The permit comes before the token, so a request refused with 503 here costs no file
        // token.
        file_permit = limits.file_permits->try_acquire();
        if (!file_permit) co_return limit_rejection_response(503, request.headers);
        if (!take_token(*limits.file_bucket, kFileBucketCapacity, kFileRefillPerSecond, *limits.clock)) {
            file_permit.reset();
            co_return limit_rejection_response(429, request.headers);
        }
    }
    std::optional<SemaphorePermit> global_permit = limits.global_permits->try_acquire();
    if (!global_permit) {
        // The file permit goes back before the refusal is built; the file token stays spent.
        file_permit.reset();
        co_return limit_rejection_response(503, request.headers);
    }
    if (!take_token(*limits.global_bucket, kGlobalBucketCapacity, kGlobalRefillPerSecond, *limits.clock)) {
        global_permit.reset();
        file_permit.reset();
        co_return limit_rejection_response(429, request.headers);
    }
    HttpResponse response = co_await inner(request);
    // Reverse order of taking. If the handler throws, the destructors release both in the same
    // order.
    global_permit.reset();
    file_permit.reset();
    co_return response;
}

std::optional<HttpResponse> RequestPermits::take(const HttpHeaders& request_headers) {
    // The global permit is taken last, so holding it means the request has all it needs; a
    // repeated call takes nothing more.
    if (global_permit_) return std::nullopt;
    if (rate_class_ == RequestRateClass::files) {
        file_permit_ = limits_.file_permits->try_acquire();
        if (!file_permit_) return limit_rejection_response(503, request_headers);
    }
    global_permit_ = limits_.global_permits->try_acquire();
    if (!global_permit_) {
        file_permit_.reset();
        return limit_rejection_response(503, request_headers);
    }
    return std::nullopt;
}

boost::asio::awaitable<HttpResponse> enforce_request_limits(const RequestLimits& shared_limits,
                                                            RequestRateClass rate_class, HttpRequest& request,
                                                            const BodyFirstHandler& inner) {
    // The request's permits hold their own handles to the layer's state.
    RequestPermits permits(shared_limits, rate_class);
    const RequestLimits& limits = shared_limits;
    // File token first, then the global one, as for every other request.
    if (rate_class == RequestRateClass::files &&
        !take_token(*limits.file_bucket, kFileBucketCapacity, kFileRefillPerSecond, *limits.clock))
        co_return limit_rejection_response(429, request.headers);
    if (!take_token(*limits.global_bucket, kGlobalBucketCapacity, kGlobalRefillPerSecond, *limits.clock))
        co_return limit_rejection_response(429, request.headers);
    co_return co_await inner(request, permits);
}

}  // namespace tw
