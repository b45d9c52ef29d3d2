// A running server as clients meet it: the same "/health" over HTTP/1.1,
// HTTP/2 with prior knowledge and HTTP/2 over TLS, the router's refusals,
// the request-limit layer under a burst, and the TLS offer.

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "serve_support.hpp"

namespace {

using twtest::Community;
using twtest::Server;
using twtest::ServeOptions;

// Status code and headers of each response in curl's "-D" dump.
std::map<std::string, std::string> last_headers(const std::string& dump) {
    std::map<std::string, std::string> headers;
    std::istringstream in(dump.substr(dump.rfind("HTTP/")));
    std::string line;
    std::getline(in, line);
    headers[":status"] = line.substr(line.find(' ') + 1, 3);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        headers[name] = line.substr(colon + 2);
    }
    return headers;
}

TEST(ServeHttp, HealthIsTheSameOverEveryProtocol) {
    Community community;
    community.config["region"] = "eu-west";
    community.rewrite();
    auto tls_files = twtest::make_tls_files(community.dir.path());
    Server plain(community);
    ASSERT_TRUE(plain.start()) << plain.process().err();

    const std::string expected =
        R"({"branding":{"banner":null,"icon":null},"development":true,"id":")" + std::string(twtest::kCommunityId) +
        R"(","implementation":"cpp","issuer":"http://127.0.0.1:8787","name":"Harbour","onlineCount":0,)"
        R"("passwordAccess":1,"passwordProtected":false,"protocol":1,"region":"eu-west",)"
        R"("service":"Tessellwind community","status":"ok","version":"0.2.0-rc.32",)"
        R"("voiceRelay":{"mode":"external","status":"disabled"}})";

    auto h1 = twtest::curl({"--http1.1", "-D", "-", plain.url("/health")});
    EXPECT_EQ(h1.out.substr(h1.out.find("\r\n\r\n") + 4), expected);
    auto headers = last_headers(h1.out);
    EXPECT_EQ(headers["content-type"], "application/json");
    EXPECT_EQ(headers["content-length"], std::to_string(expected.size()));
    EXPECT_EQ(twtest::curl({"--http2-prior-knowledge", plain.url("/health")}).out, expected);
    // nghttp2's own client, with prior knowledge.
    auto nghttp = twtest::run_tool("nghttp", {plain.url("/health")});
    EXPECT_EQ(nghttp.out, expected) << nghttp.err;
    EXPECT_EQ(plain.interrupt(), 0);

    ServeOptions options;
    options.tls = tls_files;
    Server tls(community, options);
    ASSERT_TRUE(tls.start()) << tls.process().err();
    auto h2 = twtest::curl({"-k", "--http2", "-w", "\n%{http_version}", tls.url("/health")});
    EXPECT_EQ(h2.out, expected + "\n2");
    auto h1tls = twtest::curl({"-k", "--http1.1", "-w", "\n%{http_version}", tls.url("/health")});
    EXPECT_EQ(h1tls.out, expected + "\n1.1");
    EXPECT_EQ(tls.interrupt(), 0);
}

TEST(ServeHttp, MethodsAndPathsOfTheRouter) {
    Community community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    for (std::string flag : {"--http1.1", "--http2-prior-knowledge"}) {
        auto head = twtest::curl({flag, "-I", server.url("/health")});
        auto headers = last_headers(head.out);
        EXPECT_EQ(headers[":status"], "200");
        EXPECT_NE(headers["content-length"], "0");
        EXPECT_TRUE(head.out.ends_with("\r\n\r\n"));

        for (std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
            for (std::string path : {"/health", "/socket"}) {
                auto r = twtest::curl({flag, "-X", method, "-D", "-", "-o", "/dev/null", server.url(path)});
                auto h = last_headers(r.out);
                EXPECT_EQ(h[":status"], "405") << method << " " << path;
                EXPECT_EQ(h["allow"], "GET,HEAD");
                EXPECT_EQ(h["content-length"], "0");
            }
        }
        auto unknown = twtest::curl({flag, "-D", "-", server.url("/health/")});
        EXPECT_EQ(last_headers(unknown.out)[":status"], "404");
        auto api = twtest::curl({flag, server.url("/files/limits")});
        EXPECT_EQ(api.out, R"({"error":"Request rejected. Check access and request details."})");
    }
    auto socket_h2 = twtest::curl({"--http2-prior-knowledge", server.url("/socket")});
    EXPECT_EQ(socket_h2.out, "Request method must be `CONNECT`");
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(ServeHttp, BurstsMeetTheRequestLimits) {
    Community community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    // A fast HTTP/2 client drains the bucket of 200 tokens (refilled at 100
    // a second); a plain HTTP/1.1 client, while it still does, is turned
    // away. The drain has made two thousand requests when the other starts,
    // and keeps going for many more, however fast a loaded machine runs
    // either; it stays below the requests served together, so neither meets
    // a full house. A few rounds are allowed all the same.
    const std::string report = "%{http_code} %{size_download} %header{retry-after}\n";
    std::vector<std::string> args = {"--http1.1", "-w", report};
    for (int i = 0; i < 50; ++i) args.insert(args.end(), {"-o", "/dev/null", server.url("/health")});
    bool limited = false;
    for (int round = 0; round < 5 && !limited; ++round) {
        twtest::ChildProcess drain({"/usr/bin/h2load", "-n", "20000", "-c", "4", "-m", "4", server.url("/health")});
        ASSERT_TRUE(drain.wait_for_stdout("progress: 10% done", std::chrono::seconds(60))) << drain.err();
        auto burst = twtest::curl(args, std::chrono::seconds(60));
        ASSERT_TRUE(drain.wait(std::chrono::seconds(120)).has_value());
        EXPECT_NE(drain.out().find("status codes: "), std::string::npos) << drain.out();
        std::istringstream lines(burst.out);
        int answered = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("200 ") || line == "429 0 1") ++answered;
            if (line == "429 0 1") limited = true;
        }
        EXPECT_EQ(answered, 50) << burst.out;
    }
    EXPECT_TRUE(limited);

    // A hundred clients at once: more than 32 requests are in their handlers
    // together, and the rest are turned away at once. They ask for the public
    // events, whose handler waits for the server lock and a pool thread
    // ("/health" waits for nothing, so its requests hardly overlap). How many
    // meet a full house depends on scheduling, so a few rounds are allowed.
    std::vector<std::string> parallel = {"--http1.1", "-Z", "--parallel-max", "100", "-w", report};
    for (int i = 0; i < 150; ++i) parallel.insert(parallel.end(), {"-o", "/dev/null", server.url("/events/public")});
    bool turned_away = false;
    for (int round = 0; round < 5 && !turned_away; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the bucket refills
        turned_away = twtest::curl(parallel, std::chrono::seconds(60)).out.find("503 0 1\n") != std::string::npos;
    }
    EXPECT_TRUE(turned_away);
    // HTTP/2 clients meet the same limits.
    auto load = twtest::run_tool("h2load", {"-n", "3000", "-c", "50", "-m", "20", server.url("/health")},
                                 std::chrono::seconds(60));
    EXPECT_NE(load.out.find("status codes: "), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find(" 0 failed"), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find(" 0 succeeded"), std::string::npos) << load.out;
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(ServeHttp, TlsOffersOnlyTheChosenVersions) {
    Community community;
    ServeOptions options;
    options.tls = twtest::make_tls_files(community.dir.path());
    Server server(community, options);
    ASSERT_TRUE(server.start()) << server.process().err();
    auto handshake = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-brief"};
        args.insert(args.end(), extra.begin(), extra.end());
        return twtest::run_tool("openssl", args, std::chrono::seconds(10), "").err.find("CONNECTION ESTABLISHED") !=
               std::string::npos;
    };
    EXPECT_FALSE(handshake({"-tls1", "-cipher", "ALL:@SECLEVEL=0"}));
    EXPECT_FALSE(handshake({"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}));
    EXPECT_TRUE(handshake({"-tls1_2"}));
    EXPECT_TRUE(handshake({"-tls1_3"}));
    EXPECT_FALSE(handshake({"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"}));
    EXPECT_FALSE(handshake({"-tls1_3", "-groups", "P-521"}));
    auto alpn = twtest::run_tool("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                                             "-alpn", "http/1.1,h2"},
                                 std::chrono::seconds(10), "");
    EXPECT_NE(alpn.out.find("ALPN protocol: h2\n"), std::string::npos);
    EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
