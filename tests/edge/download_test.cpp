/*
 * Checks tw::download_with_limit and tw::proxy_settings against local fake servers that give
 * canned answers. A test builds a server, points the URL or a proxy variable at its port, and
 * compares the returned body or the exact error message. The messages tell the causes apart: one
 * text for a body over the limit, another for a refused status, and neither for a transport
 * failure. Environment variables arrive through a lookup function, so each test decides which
 * proxy settings the download sees.
 */
#include "edge/download.hpp"

#include <gtest/gtest.h>

#include <map>

#include "edge/http_client.hpp"
#include "support/fake_http.hpp"

namespace {

using twtest::FakeHttpServer;

tw::EnvLookup no_env() {
    return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// The lookup holds its own copy of the map, so it stays valid after the temporary passed in is
// gone. A missing name gives nullopt, while a name set to "" gives an empty string.
tw::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

tw::Result<std::string> fetch(const FakeHttpServer& server, std::uint64_t limit) {
    return tw::download_with_limit(
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/doc", limit, std::chrono::seconds(10)}, no_env());
}

TEST(Download, BodiesUpToTheLimitAreReturnedWhole) {
    const std::string body(5000, 'x');
    FakeHttpServer declared(0, FakeHttpServer::response(200, body));
    EXPECT_EQ(fetch(declared, 5000).value(), body);
    FakeHttpServer chunked(0, FakeHttpServer::chunked_response(200, body));
    EXPECT_EQ(fetch(chunked, 5000).value(), body);
    // A limit of 0 is a real limit, not "unlimited": an empty body passes here, and the next test
    // refuses a single byte under it.
    FakeHttpServer empty(0, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(fetch(empty, 0).value(), "");
}

TEST(Download, BodiesOverTheLimitAreRefused) {
    const std::string body(5001, 'x');
    FakeHttpServer declared(0, FakeHttpServer::response(200, body));
    EXPECT_EQ(fetch(declared, 5000).error().message, "Download exceeds limit");
    // Chunked answers declare no total length up front, so the excess shows only as the body
    // arrives.
    FakeHttpServer chunked(0, FakeHttpServer::chunked_response(200, body));
    EXPECT_EQ(fetch(chunked, 5000).error().message, "Download exceeds limit");
    // A declared length over the limit is refused even when fewer bytes follow.
    FakeHttpServer liar(0, "HTTP/1.1 200 OK\r\nContent-Length: 5001\r\nConnection: close\r\n\r\nshort");
    EXPECT_EQ(fetch(liar, 5000).error().message, "Download exceeds limit");
    FakeHttpServer one_byte(0, FakeHttpServer::response(200, "x"));
    EXPECT_EQ(fetch(one_byte, 0).error().message, "Download exceeds limit");
}

TEST(Download, StatusesOutsideSuccessFailAndRedirectsAreNotFollowed) {
    FakeHttpServer target(0, FakeHttpServer::response(200, "{}"));
    // 300 is the first status past the success range. The 4-byte body is well under the limit of
    // 100, so only the status can cause the refusal.
    for (int status : {300, 301, 302, 404, 500}) {
        FakeHttpServer server(0, FakeHttpServer::response(
                                     status, "body", "Location: http://127.0.0.1:" + std::to_string(target.port()) + "/\r\n"));
        EXPECT_EQ(fetch(server, 100).error().message, "Download failed") << status;
    }
    EXPECT_EQ(target.requests(), 0);
}

TEST(Download, TransportFailuresCarryTheClientMessage) {
    int port;
    {
        // The inner block destroys the server before the download starts, leaving just its port
        // number to connect to.
        FakeHttpServer closed(0, "");
        port = closed.port();
    }
    auto r = tw::download_with_limit({"http://127.0.0.1:" + std::to_string(port) + "/", 100, std::chrono::seconds(5)},
                                     no_env());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_NE(r.error().message, "Download failed");
}

TEST(Download, ProxyVariablesAreHonouredIncludingUpperCase) {
    struct Case {
        std::string url;
        std::map<std::string, std::string> env;
        std::string proxy;
    };
    // A lower-case name wins over its upper-case twin, HTTP_PROXY does not apply to https URLs,
    // and an empty value counts as unset, so the last case falls through to all_proxy.
    const std::vector<Case> cases = {
        {"http://a/", {{"HTTP_PROXY", "http://up:1"}}, "http://up:1"},
        {"http://a/", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, "http://low:1"},
        {"https://a/", {{"HTTP_PROXY", "http://up:1"}}, ""},
        {"https://a/", {{"HTTPS_PROXY", "http://s:1"}}, "http://s:1"},
        {"https://a/", {{"ALL_PROXY", "socks5://all:1"}}, "socks5://all:1"},
        {"http://a/", {{"HTTP_PROXY", ""}, {"all_proxy", "http://all:1"}}, "http://all:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::proxy_settings(c.url, env_of(c.env)).proxy, c.proxy) << c.url;
    EXPECT_EQ(tw::proxy_settings("http://a/", env_of({{"NO_PROXY", "a,b"}})).no_proxy, "a,b");

    // The request really goes through an upper-case HTTP_PROXY.
    FakeHttpServer proxy(0, FakeHttpServer::response(200, "via proxy"));
    // Names under .invalid never resolve, so the body can only come through the proxy.
    auto r = tw::download_with_limit({"http://issuer.invalid/.well-known/jwks.json", 100, std::chrono::seconds(5)},
                                     env_of({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "via proxy");
    EXPECT_EQ(proxy.requests(), 1);
}

TEST(Download, TheProxysTunnelAnswerIsNotTakenForTheResponse) {
    // The proxy opens the tunnel and then hangs up: the download fails in the
    // transport, not on the status of the proxy's own answer.
    FakeHttpServer proxy(0, "HTTP/1.1 200 Connection established\r\n\r\n");
    auto r = tw::download_with_limit({"https://issuer.invalid/.well-known/jwks.json", 100, std::chrono::seconds(5)},
                                     env_of({{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}}));
    ASSERT_FALSE(r);
    // One request shows that the proxy was reached, so the failure came after the tunnel was asked
    // for.
    EXPECT_EQ(proxy.requests(), 1);
    EXPECT_NE(r.error().message, "Download failed");
    EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
