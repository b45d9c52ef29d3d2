/*
 * Sends requests through the complete router, limit layer included, and checks the status, headers
 * and body that come back. One helper builds each request and runs the router's coroutine to its
 * end on a one-thread runtime. The checks share one router and one set of limits on a clock that
 * never moves, so their order matters: the last part uses up the tokens, and any check placed
 * after it would be answered 429.
 */
#include "startup/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::Json;
using twtest::make_context;
using twtest::run_on;

TEST(Router, RoutesLimitsAndRefusals) {
    twtest::ManualClock clock;
    auto runtime = std::move(*tw::Runtime::build(1));
    twtest::TempDir dir;
    auto router = tw::build_router(make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>()),
                                   tw::make_request_limits(clock));
    // The helper never sets can_take_over on the request, so a socket request gets no further than
    // the refusal for a connection that cannot be upgraded.
    auto call = [&](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                    tw::HttpVersion version = tw::HttpVersion::http1_1) {
        tw::HttpRequest request;
        request.method = method;
        request.target = target;
        request.version = version;
        for (auto& [k, v] : headers) request.headers.add(k, v);
        // The handler refers to the local request, so the coroutine has to finish before this
        // function returns.
        return run_on<tw::HttpResponse>(*runtime, [&] { return router(request); });
    };

    EXPECT_EQ(call("GET", "/health?x=1").status, 200u);
    EXPECT_EQ(call("HEAD", "/health").status, 200u);
    for (std::string path : {"/health", "/socket"}) {
        // Methods are case-sensitive, so a lower-case "get" is refused like any other unknown
        // method.
        for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
            auto r = call(method, path);
            EXPECT_EQ(r.status, 405u) << method << path;
            EXPECT_EQ(r.headers.get("allow"), "GET,HEAD");
            EXPECT_TRUE(r.body.empty());
        }
    }
    // Everything else reaches the fallback.
    auto unknown = call("GET", "/health/");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_TRUE(unknown.body.empty());
    EXPECT_EQ(unknown.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(unknown.headers.get("cache-control"), "no-store");
    // Carries no ticket, hence the generic refusal; the CORS headers must be there all the same,
    // or a browser would hide the answer from the page.
    auto api = call("POST", "/access", {{"Origin", "tessellwind://app"}});
    EXPECT_EQ(api.status, 400u);
    EXPECT_EQ(api.body, R"({"error":"Request rejected. Check access and request details."})");
    EXPECT_EQ(api.headers.get("access-control-allow-origin"), "tessellwind://app");
    EXPECT_EQ(api.headers.get("access-control-allow-methods"), "GET, PUT, POST, DELETE");
    EXPECT_EQ(call("GET", "/files/abc").status, 400u);
    // A trailing slash makes another path, which no route takes.
    EXPECT_EQ(call("GET", "/access/").status, 404u);

    // A complete HTTP/1.1 handshake; the cases below each spoil one part of it. Connection is a
    // list and Upgrade has mixed case, so both have to be matched by token and without regard to
    // case.
    const std::vector<std::pair<std::string, std::string>> upgrade = {
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "WebSocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"}};
    struct SocketCase {
        std::string method;
        tw::HttpVersion version;
        std::string drop;
        unsigned status;
        std::string body;
    };
    // HEAD passes the route's own method check, as the Allow header above says, and is refused by
    // the upgrade itself. The last case has nothing wrong in its headers and fails only for want
    // of a connection to take over.
    const std::vector<SocketCase> socket_cases = {
        {"GET", tw::HttpVersion::http2, "", 405, "Request method must be `CONNECT`"},
        {"HEAD", tw::HttpVersion::http1_1, "", 405, "Request method must be `GET`"},
        {"GET", tw::HttpVersion::http1_1, "Connection", 400, "Connection header did not include 'upgrade'"},
        {"GET", tw::HttpVersion::http1_1, "Upgrade", 400, "`Upgrade` header did not include 'websocket'"},
        {"GET", tw::HttpVersion::http1_1, "Sec-WebSocket-Key", 400, "`Sec-WebSocket-Key` header missing"},
        {"GET", tw::HttpVersion::http1_1, "Sec-WebSocket-Version", 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", tw::HttpVersion::http1_1, "", 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
    };
    for (const auto& c : socket_cases) {
        auto headers = upgrade;
        // A case whose drop names none of the headers keeps all four.
        std::erase_if(headers, [&](auto& h) { return h.first == c.drop; });
        auto r = call(c.method, "/socket", headers, c.version);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
    }

    // Every route passes the limit layer: once the tokens are gone, all of
    // them are refused alike.
    // The limits' clock stands still, so no token comes back meanwhile.
    int refused = 0;
    // The 23 calls above passed the same layer with no refill, so they must fit within the tokens
    // it starts with.
    for (int i = 0; i < 250; ++i) refused += call("GET", "/nope").status == 429 ? 1 : 0;
    EXPECT_GT(refused, 0);
    EXPECT_EQ(call("GET", "/health").status, 429u);
    // This was 405 before: the limit is applied ahead of the method check.
    EXPECT_EQ(call("POST", "/health").status, 429u);
}

}  // namespace
