// The local community of scripts/serve: created by `setup` against the
// development issuer, its relay put on the loopback address by the same
// script scripts/serve runs, then served on 127.0.0.1. The test owns
// 127.0.0.1:8787 while it runs.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRelayScript = std::string(TW_SOURCE_DIR) + "/scripts/relay-on-loopback";

// No proxy may stand between the tests and the loopback servers, and a relay
// that looked for its public address would ask a loopback port, not the
// default STUN server out there.
const twtest::EnvChanges kLocalOnly = {{"HTTP_PROXY", std::nullopt},
                                       {"http_proxy", std::nullopt},
                                       {"ALL_PROXY", std::nullopt},
                                       {"all_proxy", std::nullopt},
                                       {"TESSELLWIND_RELAY_PROBE_ADDRESS", "127.0.0.1"},
                                       {"TESSELLWIND_RELAY_STUN_SERVER", "127.0.0.1:9"}};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(LocalCommunity, ServesWithARelayReadyOnLoopback) {
    twtest::TempDir dir;
    const fs::path config = dir.path() / "server.json";
    {
        twtest::ChildProcess issuer({TW_DEV_ISSUER_BIN, "--key-file", (dir.path() / "issuer-key.pem").string()});
        ASSERT_TRUE(issuer.wait_for_stdout("listening", 10s));
        const auto created = twtest::run_server({"setup", "--config", config.string(), "--name", "Local community",
                                                 "--issuer", "http://127.0.0.1:8787"},
                                                kLocalOnly);
        ASSERT_EQ(created.status, 0) << created.err;
    }

    ASSERT_EQ(twtest::run_process({kRelayScript, config.string()}).status, 0);
    const std::string written = twtest::read_text(config);
    const auto parsed = tw::parse_json(written);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["relay"], (tw::Json{{"bind", "127.0.0.1"}, {"enabled", true}, {"publicIP", "127.0.0.1"}}));
    EXPECT_EQ(written, tw::json_file_text(*parsed));
    EXPECT_EQ(mode_of(config), 0600u);
    // A relay address the host chose is theirs: the script leaves it alone.
    ASSERT_EQ(twtest::run_process({kRelayScript, config.string()}).status, 0);
    EXPECT_EQ(twtest::read_text(config), written);

    // The relay port is the listen port plus one; another process may hold
    // that one, so a start whose relay could not listen is tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t port = twtest::free_port();
        twtest::ChildProcess server({TW_SERVER_BIN, "serve", "--config", config.string(), "--host", "127.0.0.1",
                                     "--port", std::to_string(port)},
                                    kLocalOnly);
        ASSERT_TRUE(server.wait_for_stdout("ready at", 20s)) << server.err();
        if (server.err().find("already in use") != std::string::npos) continue;
        EXPECT_EQ(server.err(), "");
        EXPECT_EQ(server.out().substr(0, server.out().find("Tessellwind")),
                  "Voice relay: UDP/TCP " + std::to_string(port + 1) +
                      ", UDP 40000\u201349999\n"
                      "Community voice relay is running. Allow its listening port and UDP relay range through the "
                      "host firewall and router.\n");
        const auto health = twtest::curl({"--noproxy", "*", "http://127.0.0.1:" + std::to_string(port) + "/health"});
        ASSERT_EQ(health.status, 0) << health.err;
        const auto info = tw::parse_json(health.out);
        ASSERT_TRUE(info) << health.out;
        EXPECT_EQ((*info)["voiceRelay"],
                  (tw::Json{{"message", "Ready; external reachability depends on the host firewall and router"},
                            {"mode", "automatic"},
                            {"status", "ready"}}));
        return;
    }
    FAIL() << "no free relay port";
}

}  // namespace
