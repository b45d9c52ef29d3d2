// `setup` against the development issuer and against issuers that
// misbehave. Every test here owns 127.0.0.1:8787 while it runs.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "support/fake_http.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using twtest::ChildProcess;
using twtest::FakeHttpServer;
using twtest::read_text;
using twtest::run_server;
using twtest::TempDir;

const std::string kIssuer = "http://127.0.0.1:8787";
constexpr unsigned short kIssuerPort = 8787;

// No proxy may stand between the tests and the loopback issuer.
const twtest::EnvChanges kNoProxy = {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                                     {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt}};

twtest::ProcessResult setup(const fs::path& config, const std::string& name, const std::string& issuer = kIssuer) {
    return run_server({"setup", "--config", config.string(), "--name", name, "--issuer", issuer}, kNoProxy);
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string key_set_with(const tw::Json& keys) { return tw::Json{{"keys", keys}}.dump(); }

const tw::Json kGoodKey = {{"kty", "EC"}, {"crv", "P-256"}, {"x", "AAAA"}, {"y", "BBBB"}, {"kid", "k1"}};

class DevIssuer {
public:
    explicit DevIssuer(const fs::path& dir)
        : child_({TW_DEV_ISSUER_BIN, "--key-file", (dir / "issuer-key.pem").string()}) {
        ready_ = child_.wait_for_stdout("listening", std::chrono::seconds(10)).has_value();
    }
    bool ready() const { return ready_; }

private:
    ChildProcess child_;
    bool ready_ = false;
};

TEST(Setup, CreatesBothFilesAgainstTheDevelopmentIssuer) {
    TempDir dir;
    DevIssuer issuer(dir.path());
    ASSERT_TRUE(issuer.ready());
    const fs::path config = dir.path() / "nested" / "server.json";
    const std::string name = "Caf\xc3\xa9 \"quoted\" place";
    auto r = setup(config, name);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path code_file = dir.path() / "nested" / "setup-code.txt";
    EXPECT_EQ(r.out.rfind("Community ", 0), 0u);
    EXPECT_NE(r.out.find(" configured. Owner code file: " + code_file.string() + "\n"), std::string::npos) << r.out;

    const std::string text = read_text(config);
    EXPECT_EQ(text.back(), '}');
    auto parsed = tw::parse_json(text);
    ASSERT_TRUE(parsed);
    const tw::Json& c = *parsed;
    EXPECT_EQ(text, tw::json_file_text(c));  // two-space layout, keys in byte order
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "issuer", "name", "publicJwk", "relay", "setupHash", "storageKey"}));
    EXPECT_NE(text.find("Caf\xc3\xa9"), std::string::npos);  // UTF-8, not an escape
    EXPECT_EQ(c["name"], name);
    EXPECT_EQ(c["issuer"], kIssuer);
    EXPECT_EQ(c["relay"], (tw::Json{{"enabled", true}}));
    EXPECT_EQ(c["publicJwk"]["kty"], "EC");
    EXPECT_FALSE(c["publicJwk"].contains("d"));
    EXPECT_NE(r.out.find(c["id"].get<std::string>()), std::string::npos);
    auto key = tw::base64_decode(c["storageKey"].get<std::string>());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(c["storageKey"].get<std::string>().size(), 44u);

    const std::string code = read_text(code_file);
    ASSERT_EQ(code.size(), 33u);
    EXPECT_EQ(code.back(), '\n');
    EXPECT_EQ(c["setupHash"], tw::sha256_hex(code.substr(0, 32)));
    EXPECT_TRUE(tw::base64url_decode(code.substr(0, 32)));
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(code_file), 0600u);
    // Neither secret is printed.
    EXPECT_EQ(r.out.find(code.substr(0, 32)), std::string::npos);
    EXPECT_EQ(r.out.find(c["storageKey"].get<std::string>()), std::string::npos);

    auto again = setup(config, "Another name");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Existing configuration preserved\n");
    EXPECT_EQ(read_text(config), text);
    EXPECT_EQ(read_text(code_file), code);
}

TEST(Setup, ChecksComeInOrderAndLeaveNoFiles) {
    TempDir dir;
    const fs::path config = dir.path() / "server.json";
    struct Case {
        std::string name;
        std::string issuer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Place", kIssuer + "/", "Unsupported platform issuer"},
        {"   ", "http://127.0.0.1:8788", "Unsupported platform issuer"},
        {"", kIssuer, "Invalid community name"},
        {" \t\xc2\xa0", kIssuer, "Invalid community name"},
        {std::string(61, 'a'), kIssuer, "Invalid community name"},
    };
    for (const auto& c : cases) {
        auto r = setup(config, c.name, c.issuer);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // The name is tested before an existing configuration is noticed.
    fs::create_directory(dir.path() / "existing");
    EXPECT_EQ(setup(dir.path() / "existing", "").err, "Error: Invalid community name\n");
    auto kept = setup(dir.path() / "existing", "Fine");
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.out, "Existing configuration preserved\n");
}

TEST(Setup, NamesAreCountedInCharacters) {
    TempDir dir;
    DevIssuer issuer(dir.path());
    ASSERT_TRUE(issuer.ready());
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "\xc3\xa9";
    EXPECT_EQ(setup(dir.path() / "a" / "server.json", sixty).status, 0);
    auto padded = setup(dir.path() / "b" / "server.json", "  spaced  ");
    ASSERT_EQ(padded.status, 0) << padded.err;
    EXPECT_EQ((*tw::parse_json(read_text(dir.path() / "b" / "server.json")))["name"], "  spaced  ");
}

TEST(Setup, RefusesBadKeySetsAndLeavesNoFiles) {
    struct Case {
        std::string what;
        std::string response;
        std::string message;
    };
    tw::Json private_key = kGoodKey;
    private_key["d"] = "secret";
    tw::Json rsa = kGoodKey;
    rsa["kty"] = "RSA";
    const std::vector<Case> cases = {
        {"two keys", FakeHttpServer::response(200, key_set_with(tw::Json::array({kGoodKey, kGoodKey}))), "Unexpected platform key"},
        {"no keys", FakeHttpServer::response(200, key_set_with(tw::Json::array())), "Unexpected platform key"},
        {"rsa", FakeHttpServer::response(200, key_set_with(tw::Json::array({rsa}))), "Unexpected platform key"},
        {"private", FakeHttpServer::response(200, key_set_with(tw::Json::array({private_key}))), "Unexpected platform key"},
        {"keys object", FakeHttpServer::response(200, tw::Json{{"keys", kGoodKey}}.dump()),
         "Invalid platform verification keys"},
        {"not an object", FakeHttpServer::response(200, "[1]"), "Invalid platform verification keys"},
        {"redirect",
         FakeHttpServer::response(302, "", "Location: http://127.0.0.1:8787/elsewhere\r\n"), "Download failed"},
        {"not found", FakeHttpServer::response(404, "{}"), "Download failed"},
        {"oversized", FakeHttpServer::response(200, std::string(16385, ' ')), "Download exceeds limit"},
        {"oversized chunked", FakeHttpServer::chunked_response(200, std::string(16385, ' ')), "Download exceeds limit"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeHttpServer issuer(kIssuerPort, c.response);
        auto r = setup(dir.path() / "server.json", "Place");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "Error: " + c.message + "\n") << c.what;
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.what;
    }
    {
        TempDir dir;
        FakeHttpServer issuer(kIssuerPort, FakeHttpServer::response(200, "{not json"));
        auto r = setup(dir.path() / "server.json", "Place");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("parse error"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(Setup, AnExistingOwnerCodeFileStopsTheRun) {
    TempDir dir;
    FakeHttpServer issuer(kIssuerPort, FakeHttpServer::response(200, key_set_with(tw::Json::array({kGoodKey}))));
    const fs::path code_file = dir.path() / "setup-code.txt";
    { std::ofstream(code_file) << "old"; }
    auto r = setup(dir.path() / "server.json", "Place");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "server.json"));
    EXPECT_EQ(read_text(code_file), "old");
}

TEST(Setup, UnreachableIssuerReportsTheTransportError) {
    TempDir dir;
    auto r = setup(dir.path() / "server.json", "Place");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
