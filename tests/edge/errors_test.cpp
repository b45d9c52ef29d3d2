/*
 * Checks the wording of errors that carry a delay and how errors turn into HTTP replies. The error
 * keeps its delay in milliseconds, while its message and the Retry-After header give whole
 * seconds. Of the errors tried here, throttling alone keeps its own status and text; the others
 * collapse into one generic 400.
 */
#include "edge/errors.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(RetryErrors, DelaysDisplayAsWholeSecondsRoundedUp) {
    struct Case {
        std::uint64_t ms;
        const char* seconds;
    };
    // Rounding goes up, so 1001 ms reads as 2 seconds, while 0 stays 0. The largest value guards
    // against overflow: adding 999 before dividing by 1000 would wrap to 998 and display 0.
    for (const Case& c : {Case{0, "0"}, Case{1, "1"}, Case{999, "1"}, Case{1000, "1"}, Case{1001, "2"},
                          Case{30000, "30"}, Case{std::numeric_limits<std::uint64_t>::max(), "18446744073709552"}}) {
        SCOPED_TRACE(c.ms);
        auto throttled = tw::throttled_error(c.ms);
        EXPECT_EQ(throttled.kind, tw::ErrorKind::throttled);
        EXPECT_EQ(throttled.retry_after_ms, c.ms);
        EXPECT_EQ(throttled.message,
                  std::string("Too many requests from your account. Try again in ") + c.seconds + " seconds.");
        auto slow = tw::slow_mode_error(c.ms);
        EXPECT_EQ(slow.kind, tw::ErrorKind::slow_mode);
        EXPECT_EQ(slow.retry_after_ms, c.ms);
        EXPECT_EQ(slow.message, std::string("Slow mode: wait ") + c.seconds + " seconds before sending another message");
    }
}

TEST(RetryErrors, ThrottledReachesHttpAs429WithItsDelay) {
    auto reply = tw::http_error_reply(tw::throttled_error(1500));
    EXPECT_EQ(reply.status, 429u);
    EXPECT_EQ(reply.retry_after, 2u);
    EXPECT_EQ(tw::json_compact(reply.body),
              R"({"code":"rate_limited","error":"Too many requests from your account. Try again in 2 seconds.","retryAfterMs":1500})");
    // As a route's failure reaches the client.
    auto response = tw::http_error_response(tw::throttled_error(1500));
    EXPECT_EQ(response.status, 429u);
    EXPECT_EQ(response.headers.get("retry-after"), "2");
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    EXPECT_EQ(response.body, tw::json_compact(reply.body));
}

TEST(RetryErrors, EveryOtherErrorReachesHttpAsTheGenericRejection) {
    // The slow-mode error has a delay and a message of its own, yet neither may show in the reply.
    for (const tw::Error& error : {tw::slow_mode_error(5000), tw::Error("Room not found")}) {
        auto reply = tw::http_error_reply(error);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_FALSE(reply.retry_after.has_value());
        EXPECT_EQ(tw::json_compact(reply.body), R"({"error":"Request rejected. Check access and request details."})");
    }
}

}  // namespace
