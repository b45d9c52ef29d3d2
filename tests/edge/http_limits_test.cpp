// The request-limit layer: permits held while handlers run, tokens that
// refill with time, the file pool in front of the global one, and the
// refusal's exact headers. A fixed clock makes the refills exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "edge/http_limits.hpp"
#include "support/manual_clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RequestLimits, BucketsRefillContinuouslyUpToTheirCapacity) {
    twtest::ManualClock clock;
    auto limits = tw::make_request_limits(clock);
    auto take = [&] { return tw::take_token(*limits.global_bucket, 200, 100, clock); };
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(take()) << i;
    EXPECT_FALSE(take());
    clock.advance(9ms);
    EXPECT_FALSE(take());
    clock.advance(2ms);
    EXPECT_TRUE(take());
    EXPECT_FALSE(take());
    clock.advance(1h);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(take()) << i;
    EXPECT_FALSE(take());
    // A clock reading from before the last refill adds nothing.
    limits.global_bucket->bucket.last_refill = clock.now() + 1s;
    EXPECT_FALSE(take());
}

TEST(RequestLimits, RefusalsAreEmptyWithRetryAfterAndCorsOnlyForAllowedOrigins) {
    tw::HttpHeaders app;
    app.add("Origin", "tessellwind://app");
    auto r = tw::limit_rejection_response(429, app);
    EXPECT_EQ(r.status, 429u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.get("retry-after"), "1");
    EXPECT_EQ(r.headers.get("cache-control"), "no-store");
    EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.headers.get("access-control-allow-origin"), "tessellwind://app");
    EXPECT_EQ(r.headers.get("vary"), "Origin");
    EXPECT_EQ(r.headers.get("access-control-expose-headers"), "Retry-After");
    EXPECT_EQ(r.headers.size(), 6u);

    for (std::string origin : {"tessellwind://app/", "http://127.0.0.1:5174", "TESSELLWIND://APP", "tessellwind://app\x7f"}) {
        tw::HttpHeaders other;
        other.add("origin", origin);
        auto refused = tw::limit_rejection_response(503, other);
        EXPECT_EQ(refused.status, 503u);
        EXPECT_EQ(refused.headers.size(), 3u) << origin;
    }
    EXPECT_EQ(tw::limit_rejection_response(503, {}).headers.size(), 3u);
}

// Requests whose handlers stay inside until released.
struct Harness {
    twtest::ManualClock clock;
    tw::RequestLimits limits = tw::make_request_limits(clock);
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(1));
    asio::steady_timer gate{runtime->io(), asio::steady_timer::time_point::max()};
    int inside = 0;
    tw::HttpHandler held = [this](tw::HttpRequest&) -> asio::awaitable<tw::HttpResponse> {
        return hold();
    };

    asio::awaitable<tw::HttpResponse> hold() {
        ++inside;
        boost::system::error_code ec;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        --inside;
        co_return tw::HttpResponse::with_status(200);
    }

    // Starts a request of the rate class that stays in its handler; the
    // status it was refused with, or 0 while it is inside.
    std::shared_ptr<unsigned> start(tw::RequestRateClass rate_class) {
        auto status = std::make_shared<unsigned>(0);
        asio::co_spawn(runtime->io(), run(rate_class, status), asio::detached);
        settle();
        return status;
    }
    asio::awaitable<void> run(tw::RequestRateClass rate_class, std::shared_ptr<unsigned> status) {
        tw::HttpRequest request;
        request.method = "GET";
        request.target = "/";
        auto response = co_await tw::enforce_request_limits(limits, rate_class, request, held);
        *status = response.status;
    }
    void settle() {
        runtime->block_on([]() -> asio::awaitable<tw::Result<void>> { co_return tw::Result<void>{}; });
    }
    void release_all() {
        asio::post(runtime->io(), [this] { gate.cancel(); });
        settle();
        settle();
    }
};

constexpr auto kFileTransfer = tw::RequestRateClass::files;
constexpr auto kGeneral = tw::RequestRateClass::general;

TEST(RequestLimits, PermitsAreHeldWhileHandlersRun) {
    Harness h;
    std::vector<std::shared_ptr<unsigned>> running;
    for (int i = 0; i < 8; ++i) running.push_back(h.start(kFileTransfer));
    EXPECT_EQ(h.inside, 8);
    // The file pool is full; others still pass.
    EXPECT_EQ(*h.start(kFileTransfer), 503u);
    for (int i = 0; i < 24; ++i) running.push_back(h.start(kGeneral));
    EXPECT_EQ(h.inside, 32);
    EXPECT_EQ(*h.start(kGeneral), 503u);
    h.release_all();
    EXPECT_EQ(h.inside, 0);
    for (auto& s : running) EXPECT_EQ(*s, 200u);
    // Admitted again once the handlers have answered.
    auto again = h.start(kGeneral);
    EXPECT_EQ(h.inside, 1);
    h.release_all();
    EXPECT_EQ(*again, 200u);
}

TEST(RequestLimits, TokensRunOutAndFileRequestsSpendTheirTokenFirst) {
    Harness h;
    int admitted = 0;
    for (int i = 0; i < 250; ++i) {
        auto s = h.start(kGeneral);
        if (*s == 0) {
            ++admitted;
            h.release_all();
        } else {
            EXPECT_EQ(*s, 429u);
        }
    }
    EXPECT_EQ(admitted, 200);
    // With the global bucket empty, a file request is refused there, yet it
    // has spent its file token.
    EXPECT_EQ(*h.start(kFileTransfer), 429u);
    EXPECT_EQ(h.limits.file_bucket->bucket.tokens, 63.0);
    h.clock.advance(1s);
    int files = 0;
    for (int i = 0; i < 70; ++i) {
        auto s = h.start(kFileTransfer);
        if (*s == 0) {
            ++files;
            h.release_all();
        }
    }
    EXPECT_EQ(files, 64);
}

// Requests that read a body hold no permit while it arrives: they take
// theirs once it is in, and a full house then turns them away.
TEST(RequestLimits, BodiesTakeTheirPermitsOnlyOnceTheyAreIn) {
    Harness h;
    int waiting = 0;
    std::vector<unsigned> taken;
    asio::steady_timer body_in{h.runtime->io(), asio::steady_timer::time_point::max()};
    const tw::BodyFirstHandler arriving = [&](tw::HttpRequest& request,
                                              tw::RequestPermits& permits) -> asio::awaitable<tw::HttpResponse> {
        ++waiting;
        boost::system::error_code ec;
        co_await body_in.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        --waiting;
        auto refused = permits.take(request.headers);
        taken.push_back(refused ? refused->status : 200);
        if (!refused) co_await h.hold();
        co_return tw::HttpResponse::with_status(200);
    };
    auto start_body = [&] {
        asio::co_spawn(
            h.runtime->io(),
            [&]() -> asio::awaitable<void> {
                tw::HttpRequest request;
                request.method = "POST";
                request.target = "/";
                co_await tw::enforce_request_limits(h.limits, kGeneral, request, arriving);
            },
            asio::detached);
        h.settle();
    };
    for (int i = 0; i < 40; ++i) start_body();
    EXPECT_EQ(waiting, 40);
    // Forty bodies on their way leave every permit free.
    auto other = h.start(kGeneral);
    EXPECT_EQ(*other, 0u);
    EXPECT_EQ(h.inside, 1);
    // Once the bodies are in, 31 permits are left for them.
    asio::post(h.runtime->io(), [&] { body_in.cancel(); });
    h.settle();
    h.settle();
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 200u), 31);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 503u), 9);
    EXPECT_EQ(h.inside, 32);
    h.release_all();
    EXPECT_EQ(h.inside, 0);
    // Every permit came back.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(*h.start(kGeneral), 0u) << i;
    EXPECT_EQ(*h.start(kGeneral), 503u);
    h.release_all();
}

}  // namespace
