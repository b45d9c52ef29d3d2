// Loading a TLS pair: our own PEM scanning and the messages a host sees, and
// what the loaded configuration offers clients (checked with openssl
// s_client against a live listener).

#include <gtest/gtest.h>

#include <fstream>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "edge/http_server.hpp"
#include "startup/tls.hpp"
#include "support/net.hpp"

namespace {

std::string read(const std::filesystem::path& p) { return twtest::read_text(p); }

void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string message_of(const tw::Result<tw::TlsServerConfig>& r) { return r ? "ok" : r.error().message; }

TEST(Pem, ScansSectionsAndRefusesBrokenOnes) {
    auto sections = tw::scan_pem("junk\n-----BEGIN A-----\nQUJD\nREVG\n-----END A-----\r\nmore\n-----BEGIN B-----\n-----END B-----\n");
    ASSERT_TRUE(sections.has_value());
    ASSERT_EQ(sections->size(), 2u);
    EXPECT_EQ((*sections)[0].label, "A");
    EXPECT_EQ((*sections)[0].der, "ABCDEF");
    EXPECT_EQ((*sections)[1].der, "");

    for (std::string broken : {"-----BEGIN A-----\nQUJD\n", "-----BEGIN A-----\nQU*D\n-----END A-----\n",
                               "-----BEGIN A-----\nQUJD\n-----END B-----\n"}) {
        auto r = tw::scan_pem(broken);
        ASSERT_FALSE(r.has_value()) << broken;
        EXPECT_EQ(r.error().message, "failed to parse PEM");
    }
}

TEST(TlsConfig, LoadsGoodPairsAndNamesWhatIsWrong) {
    twtest::TempDir dir;
    auto ec = twtest::make_tls_files(dir.path(), "ec", "ec");
    auto rsa = twtest::make_tls_files(dir.path(), "rsa", "rsa");
    const auto d = dir.path();
    write(d / "both-keys.pem", read(ec.key) + read(rsa.key));
    write(d / "key-after-junk.pem", "-----BEGIN CERTIFICATE REQUEST-----\nQUJD\n-----END CERTIFICATE REQUEST-----\n" +
                                        read(ec.key));
    write(d / "bad-cert.pem", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
    write(d / "bad-key.pem", "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n");
    write(d / "chain.pem", read(ec.cert) + read(rsa.cert));
    twtest::run_tool("openssl", {"ecparam", "-name", "secp521r1", "-genkey", "-noout", "-out", (d / "p521.pem").string()});

    struct Case {
        std::filesystem::path cert, key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {ec.cert, ec.key, "ok"},
        {rsa.cert, rsa.key, "ok"},
        {ec.cert, d / "key-after-junk.pem", "ok"},
        {d / "chain.pem", ec.key, "ok"},
        {ec.key, ec.cert, "The private key file contained no keys"},
        {ec.cert, d / "both-keys.pem", "The private key file containsed multiple keys (it must only contain one)"},
        {d / "bad-cert.pem", ec.key, "failed to parse certificate"},
        {ec.cert, d / "bad-key.pem", "unknown or invalid key format"},
        {ec.cert, d / "p521.pem", "unknown or invalid key format"},
        {ec.cert, rsa.key, "The private key does not match the certificate"},
        {ec.key, ec.key, "The certificate file contained no certificates"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(tw::load_tls_config_blocking(c.cert, c.key)), c.expected)
            << c.cert.filename() << " " << c.key.filename();
}

TEST(TlsConfig, FileErrorsNameThePathAndCarryTheSystemError) {
    twtest::TempDir dir;
    auto files = twtest::make_tls_files(dir.path());
    const auto missing = dir.path() / "missing.pem";
    auto r = tw::load_tls_config_blocking(missing, files.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to open file `" + missing.string() + "`");
    EXPECT_EQ(r.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});

    r = tw::load_tls_config_blocking(files.cert, dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to read from file `" + dir.path().string() + "`");
    EXPECT_EQ(r.error().causes, std::vector<std::string>{"Is a directory (os error 21)"});
}

// The library is prepared once; a later call reports that same outcome, and
// what the preparation loaded stays usable: the library's reason texts, and
// a pair loads as before.
TEST(TlsConfig, InstallingTheProviderTwiceIsHarmless) {
    EXPECT_TRUE(tw::install_tls_provider());
    EXPECT_TRUE(tw::install_tls_provider());
    EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_SHARED_CIPHER)), "no shared cipher");
    twtest::TempDir dir;
    auto ec = twtest::make_tls_files(dir.path(), "ec", "ec");
    EXPECT_EQ(message_of(tw::load_tls_config_blocking(ec.cert, ec.key)), "ok");
}

// A handshake with s_client; true when it completed.
twtest::ProcessResult s_client(std::uint16_t port, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief"};
    args.insert(args.end(), options.begin(), options.end());
    return twtest::run_tool("openssl", args, std::chrono::seconds(10), "");
}

bool handshake_ok(const twtest::ProcessResult& r) { return r.err.find("CONNECTION ESTABLISHED") != std::string::npos; }

TEST(TlsConfig, ClientsSeeOnlyTheChosenVersionsSuitesGroupsAndProtocols) {
    twtest::TempDir dir;
    auto ec = twtest::make_tls_files(dir.path(), "ec", "ec");
    auto rsa = twtest::make_tls_files(dir.path(), "rsa", "rsa");
    auto runtime = std::move(*tw::Runtime::build(2));
    auto handler = [](tw::HttpRequest&) -> boost::asio::awaitable<tw::HttpResponse> { co_return tw::HttpResponse{}; };
    auto ec_server = std::move(*tw::HttpServer::bind(*runtime, boost::asio::ip::make_address("127.0.0.1"), 0,
                                                     *tw::load_tls_config_blocking(ec.cert, ec.key), handler));
    auto rsa_server = std::move(*tw::HttpServer::bind(*runtime, boost::asio::ip::make_address("127.0.0.1"), 0,
                                                      *tw::load_tls_config_blocking(rsa.cert, rsa.key), handler));
    boost::asio::co_spawn(runtime->io(), ec_server->serve(), boost::asio::detached);
    boost::asio::co_spawn(runtime->io(), rsa_server->serve(), boost::asio::detached);
    const auto ec_port = ec_server->local_port();
    const auto rsa_port = rsa_server->local_port();

    for (std::string old : {"-tls1", "-tls1_1"}) EXPECT_FALSE(handshake_ok(s_client(ec_port, {old, "-cipher", "ALL:@SECLEVEL=0"}))) << old;
    EXPECT_TRUE(handshake_ok(s_client(ec_port, {"-tls1_2"})));
    EXPECT_TRUE(handshake_ok(s_client(ec_port, {"-tls1_3"})));

    // TLS 1.3: the three suites, each alone; nothing else exists there.
    for (std::string suite : {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"})
        EXPECT_TRUE(handshake_ok(s_client(ec_port, {"-tls1_3", "-ciphersuites", suite}))) << suite;
    EXPECT_FALSE(handshake_ok(s_client(ec_port, {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"})));

    // TLS 1.2: ECDHE with AES-GCM or ChaCha20 only, by the key's kind.
    for (std::string suite : {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
                              "ECDHE-ECDSA-CHACHA20-POLY1305"})
        EXPECT_TRUE(handshake_ok(s_client(ec_port, {"-tls1_2", "-cipher", suite}))) << suite;
    for (std::string suite : {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256",
                              "ECDHE-RSA-CHACHA20-POLY1305"})
        EXPECT_TRUE(handshake_ok(s_client(rsa_port, {"-tls1_2", "-cipher", suite}))) << suite;
    for (std::string suite : {"ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA", "AES128-GCM-SHA256",
                              "DHE-RSA-AES128-GCM-SHA256"})
        EXPECT_FALSE(handshake_ok(s_client(rsa_port, {"-tls1_2", "-cipher", suite})) ||
                     handshake_ok(s_client(ec_port, {"-tls1_2", "-cipher", suite})))
            << suite;

    for (std::string group : {"X25519", "P-256", "P-384"})
        EXPECT_TRUE(handshake_ok(s_client(ec_port, {"-tls1_3", "-groups", group}))) << group;
    for (std::string group : {"P-521", "X448", "ffdhe2048"})
        EXPECT_FALSE(handshake_ok(s_client(ec_port, {"-tls1_3", "-groups", group}))) << group;

    // The full report names the protocol ALPN chose.
    auto alpn = [&](const std::string& offer) {
        return twtest::run_tool("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(ec_port), "-alpn", offer},
                                std::chrono::seconds(10), "")
            .out;
    };
    EXPECT_NE(alpn("http/1.1,h2").find("ALPN protocol: h2\n"), std::string::npos);
    EXPECT_NE(alpn("http/1.1").find("ALPN protocol: http/1.1\n"), std::string::npos);
    EXPECT_FALSE(handshake_ok(s_client(ec_port, {"-alpn", "spdy/3"})));
    EXPECT_TRUE(handshake_ok(s_client(ec_port, {})));

    ec_server->shutdown(std::chrono::seconds(0));
    rsa_server->shutdown(std::chrono::seconds(0));
    runtime->shutdown();
}

}  // namespace
