// stage-update against a release host over real TLS, trusted through a test
// certificate authority.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "canned_host.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

struct Release {
    std::string target = "x86_64-unknown-linux-gnu";
    std::uint64_t sequence = 42;
    std::int64_t expires_at = 4102444800;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;

    std::string json() const {
        return R"({"schema":1,"version":"2.0.1","target":")" + target + R"(","store_format":2,"sequence":)" +
               std::to_string(sequence) + R"(,"expires_at":)" + std::to_string(expires_at) + R"(,"url":")" + url +
               R"(","sha256":")" + sha256 + R"(","size":)" + std::to_string(size) + "}";
    }
};

// One canned reply of the release host.
class Route {
public:
    explicit Route(int status = 200, std::string body = {}) : status_(status), body_(std::move(body)) {}
    Route& chunked() {
        chunked_ = true;
        return *this;
    }
    // A Content-Length header that differs from the body sent.
    Route& declared_length(std::size_t length) {
        length_ = length;
        return *this;
    }
    Route& location(std::string url) {
        location_ = std::move(url);
        return *this;
    }

    std::string json() const {
        std::string out = "{\"status\":" + std::to_string(status_) + ",\"body_b64\":\"" + tw::base64_encode(body_) +
                          "\",\"chunked\":" + (chunked_ ? "true" : "false");
        if (length_) out += ",\"length\":" + std::to_string(*length_);
        if (!location_.empty()) out += ",\"headers\":[[\"Location\",\"" + location_ + "\"]]";
        return out + "}";
    }

private:
    int status_;
    std::string body_;
    bool chunked_ = false;
    std::optional<std::size_t> length_;
    std::string location_;
};

class StageUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        unsigned char seed[crypto_sign_SEEDBYTES] = {3};
        crypto_sign_seed_keypair(pk_, sk_, seed);
        write(dir_.path() / "key.hex", tw::hex_encode(pk_, sizeof pk_) + "\n");
        Bytes identity(32, 0);
        identity[0] = 1;
        write(dir_.path() / "small.hex", tw::hex_encode(identity));
        twtest::write_test_ca(dir_.path());
    }

    using Bytes = tw::Bytes;

    // The manifest signed, or with a signature over `signed_bytes` instead.
    std::string envelope(const std::string& manifest, std::optional<std::string> signed_bytes = std::nullopt) const {
        const std::string& message = signed_bytes ? *signed_bytes : manifest;
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_);
        return R"({"payload":")" + tw::base64_encode(manifest) + R"(","signature":")" +
               tw::base64_encode(sig, sizeof sig) + "\"}";
    }

    // Starts the host, which reads its routes anew for every request;
    // returns its base URL.
    std::string start_host() {
        write(routes_file(), "{}");
        std::string base = twtest::start_canned_host(dir_.path(), routes_file(), host_);
        EXPECT_FALSE(base.empty());
        return base.empty() ? "https://127.0.0.1:1" : base;
    }

    void serve(const std::map<std::string, Route>& routes) const {
        std::string json;
        for (const auto& [path, route] : routes) json += (json.empty() ? "{\"" : ",\"") + path + "\":" + route.json();
        write(routes_file(), json + "}");
    }

    fs::path routes_file() const { return dir_.path() / "routes.json"; }

    twtest::ProcessResult stage(const std::string& manifest_url, const std::string& key, const fs::path& dest,
                                std::uint64_t minimum = 41) {
        return twtest::run_server({"stage-update", "--manifest-url", manifest_url, "--key", (dir_.path() / key).string(),
                                   "--target", "x86_64-unknown-linux-gnu", "--minimum-sequence",
                                   std::to_string(minimum), "--destination", dest.string()},
                                  {{"SSL_CERT_FILE", (dir_.path() / "ca.pem").string()},
                                   {"https_proxy", std::nullopt},
                                   {"HTTPS_PROXY", std::nullopt},
                                   {"all_proxy", std::nullopt},
                                   {"ALL_PROXY", std::nullopt}});
    }

    twtest::TempDir dir_;
    unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk_[crypto_sign_SECRETKEYBYTES];
    std::unique_ptr<twtest::ChildProcess> host_;
};

TEST_F(StageUpdate, GoodReleasesStageAndEveryRefusalLeavesNothingBehind) {
    const std::string binary(70000, 'B');
    const std::string base = start_host();
    const auto release = [&](const std::string& bin_path, auto change) {
        Release r;
        r.url = base + bin_path;
        r.sha256 = tw::sha256_hex(binary);
        r.size = binary.size();
        change(r);
        return r.json();
    };
    const auto same = [](Release&) {};
    // The same address as the URL rules read it: backslashes for slashes.
    const auto forgiving = [](std::string url) {
        for (char& c : url)
            if (c == '/') c = '\\';
        return url;
    };
    struct Case {
        Case(std::string name, std::string envelope, std::string message = {}, std::string key = "key.hex",
             std::uint64_t minimum = 41)
            : name(std::move(name)), envelope(std::move(envelope)), message(std::move(message)), key(std::move(key)),
              minimum(minimum) {}
        std::string name;
        std::string envelope;  // served at /m/<name>
        std::string message;   // empty: success
        std::string key;
        std::uint64_t minimum;
    };
    const std::vector<Case> cases{
        {"good", envelope(release("/bin/good", same))},
        {"upper-chunked", envelope(release("/bin/chunked", [](Release& r) {
             for (auto& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }))},
        // A signature over other bytes than the payload's.
        {"bad-signature", envelope(release("/bin/good", same), "other bytes"), "Release signature invalid"},
        {"small-order-key", envelope(release("/bin/good", same)), "Release signature invalid", "small.hex"},
        {"stale", envelope(release("/bin/good", same)), "Release is not newer than the installed release", "key.hex",
         42},
        {"expired", envelope(release("/bin/good", [](Release& r) { r.expires_at = 1000; })), "Release manifest expired"},
        {"target", envelope(release("/bin/good", [](Release& r) { r.target = "aarch64-unknown-linux-gnu"; })),
         "Release architecture mismatch"},
        {"length", envelope(release("/bin/declared-short", same)), "Binary length mismatch"},
        {"longer", envelope(release("/bin/one-more", same)), "Binary exceeds signed size"},
        {"digest", envelope(release("/bin/bad-digest", same)), "Binary checksum mismatch"},
        {"redirect", envelope(release("/bin/redirect", same)), "Binary length mismatch"},
        {"status", envelope(release("/bin/gone", same)), "HTTP status client error (404)"},
        // The binary's address without the slashes the URL rules supply.
        {"forgiving", envelope(release("/bin/good", [](Release& r) { r.url = "HTTPS:" + r.url.substr(8); }))},
    };
    std::map<std::string, Route> routes{
        {"/bin/good", Route(200, binary)},
        {"/bin/chunked", Route(200, binary).chunked()},
        {"/bin/declared-short", Route(200, binary).declared_length(binary.size() - 1)},
        {"/bin/one-more", Route(200, binary + "x").chunked()},
        {"/bin/bad-digest", Route(200, std::string(binary.size(), 'C'))},
        {"/bin/redirect", Route(302).location(base + "/bin/good")},
        {"/bin/gone", Route(404, "nope")},
        {"/m/oversize", Route(200, std::string(32769, ' '))},
        {"/m/moved", Route(302).location(base + "/m/good")},
    };
    for (const auto& c : cases) routes.emplace("/m/" + c.name, Route(200, c.envelope));
    routes.emplace("/m/key-later", routes.at("/m/good"));
    serve(routes);

    for (const auto& c : cases) {
        const fs::path dest = dir_.path() / ("stage-" + c.name);
        auto r = stage(base + "/m/" + c.name, c.key, dest, c.minimum);
        if (c.message.empty()) {
            ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_EQ(r.out, "Verified release 2.0.1 staged at " + dest.string() + "\n");
            std::set<std::string> entries;
            for (const auto& e : fs::directory_iterator(dest)) entries.insert(e.path().filename().string());
            EXPECT_EQ(entries, (std::set<std::string>{"tessellwind-server", "release.json", "manifest.json"}));
            EXPECT_EQ(twtest::read_text(dest / "tessellwind-server"), binary);
            EXPECT_EQ(twtest::read_text(dest / "manifest.json"), c.envelope);
            EXPECT_NE(twtest::read_text(dest / "release.json").find("\n  \"sequence\": 42,\n"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err.rfind("Error: " + c.message, 0), 0u) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(dest)) << c.name;
    }

    // The client fetches the manifest URL as the rules read it.
    const auto read_alike = stage("  " + forgiving(base + "/m/forgiving") + "#x ", "key.hex", dir_.path() / "alike");
    EXPECT_EQ(read_alike.status, 0) << read_alike.err;
    EXPECT_TRUE(fs::exists(dir_.path() / "alike" / "tessellwind-server"));

    struct Plain {
        std::string url;
        std::string message;
    };
    for (const auto& p : std::vector<Plain>{{"http://127.0.0.1:1/m/good", "Manifest must use HTTPS"},
                                            {base + "/m/oversize", "Download exceeds limit"},
                                            {base + "/m/moved", "Download failed"}}) {
        auto r = stage(p.url, "key.hex", dir_.path() / "plain");
        EXPECT_EQ(r.err, "Error: " + p.message + "\n") << p.url;
        EXPECT_FALSE(fs::exists(dir_.path() / "plain"));
    }

    // An existing destination, even an empty directory, is left untouched,
    // and a missing key file is reported only after the manifest arrived.
    fs::create_directory(dir_.path() / "taken");
    EXPECT_EQ(stage(base + "/m/good", "key.hex", dir_.path() / "taken").err,
              "Error: Staging destination already exists\n");
    EXPECT_TRUE(fs::is_empty(dir_.path() / "taken"));
    auto missing = stage(base + "/m/key-later", "missing.hex", dir_.path() / "none");
    EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_TRUE(host_->wait_for_stdout("served /m/key-later", std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(dir_.path() / "none"));

    // Exactly one level is created: a missing parent is the file system's
    // error, and nothing appears.
    EXPECT_EQ(stage(base + "/m/good", "key.hex", dir_.path() / "no-parent" / "d").err,
              "Error: No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "no-parent"));
}

TEST_F(StageUpdate, CredentialsInTheManifestUrlNeverReachTheErrorText) {
    // Nothing listens on port 1: the connection fails, and its message must
    // not repeat the user name or password.
    auto r = stage("https://release-user:s3cret-pass@127.0.0.1:1/m", "key.hex", dir_.path() / "d");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("s3cret-pass"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("release-user"), std::string::npos) << r.err;
}

}  // namespace
