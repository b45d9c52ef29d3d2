// `serve` with the companion relay: written out under the data directory,
// verified, launched, supervised, and reported on "/health", over real pipes
// and sockets on the loopback address.

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "e2e/serve_support.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using twtest::Community;
using twtest::Server;
using twtest::ServeOptions;

// The tests start a real server on a community with the relay enabled and compare what it prints
// and what "/health" answers with exact text. They find the relay itself through /proc, as a child
// of the server process. Child pids have to be collected while the server runs, because its /proc
// entry goes away with it; the saved pid then shows whether the relay was reaped. The three tests
// cover a relay that comes up, one that cannot start, and one that dies later, and in the last two
// the server must keep answering.
constexpr const char* kStopped = "The voice relay stopped. Restart the community server to recover it.\n";
constexpr const char* kRunning =
    "Community voice relay is running. Allow its listening port and UDP relay range through the host firewall and "
    "router.\n";

// A community whose relay can come up inside a loopback-only network.
struct RelayCommunity : Community {
    // Initialised after the Community base and before the constructor body, so the port is already
    // chosen when the body puts it into the configuration.
    std::uint16_t relay_port = twtest::free_port_pair();
    RelayCommunity() {
        config["relay"] = {{"enabled", true}, {"publicIP", "127.0.0.1"}, {"bind", "127.0.0.1"}, {"port", relay_port}};
        // The server reads the configuration from disk, so a change to config has no effect on it
        // until it is written out again.
        rewrite();
    }
    fs::path digest_dir() const {
        // The directory is named after the SHA-256 of the relay binary's bytes, so a relay with
        // other contents would get a directory of its own.
        return dir.path() / "relay-runtime" / tw::sha256_hex(twtest::read_text(TW_RELAY_BIN));
    }
};

nlohmann::json health(const Server& server) {
    // Output that is not JSON throws here and fails the test. An object without the key gives
    // null, which is unequal to the objects the tests expect.
    return nlohmann::json::parse(twtest::curl({server.url("/health")}).out)["voiceRelay"];
}

std::string relay_lines(std::uint16_t port) {
    return "Voice relay: UDP/TCP " + std::to_string(port) + ", UDP 40000\u201349999\n" + kRunning;
}

// The server's children, from every one of its threads.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    // The kernel lists under a task only the children which that thread created, so reading the
    // main thread alone could miss a relay launched from another one. The iterator throws if the
    // process no longer exists.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        std::ifstream in(task.path() / "children");
        // The pids are separated by spaces. An empty file, or one whose thread has just ended,
        // fails the first read and adds nothing.
        for (pid_t pid; in >> pid;) found.push_back(pid);
    }
    return found;
}

// Whether the process ends and is reaped: a zombie keeps its entry.
bool gone(pid_t pid) {
    return twtest::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); });
}

mode_t mode_of(const fs::path& path) {
    // Zeroed, so that a failed stat yields mode 0 and fails the comparison with 0700 instead of
    // returning garbage.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a directory
    // with st_mode 040700 gives 0700.
    return st.st_mode & 07777;
}

TEST(ServeRelay, StartsReadyAndIsReusedByTheNextStart) {
    RelayCommunity community;
    const fs::path executable = community.digest_dir() / "tessellwind-relay.exe";
    ino_t first_inode = 0;
    // Both passes use the same data directory. The first has to write the relay out, the second
    // finds it there and must come up in the same way.
    for (int start = 0; start < 2; ++start) {
        ServeOptions options;
        // The server's TURN secrets never reach the relay's environment.
        options.env["TESSELLWIND_TURN_SECRET"] = "server-only";
        // The counterpart to the secret: finding this mark shows that the relay does inherit the
        // environment, so the secret's absence is not merely due to an empty one.
        options.env["TWTEST_MARK"] = "inherited";
        Server server(community, options);
        ASSERT_TRUE(server.start()) << server.process().err();
        EXPECT_EQ(server.process().out(), relay_lines(community.relay_port) +
                                              "Tessellwind native community ready at " + server.url("") + "\n");
        EXPECT_EQ(server.process().err(), "");
        EXPECT_EQ(health(server), (nlohmann::json{{"message", "Ready; external reachability depends on the host "
                                                              "firewall and router"},
                                                  {"mode", "automatic"},
                                                  {"status", "ready"}}));

        const auto relays = children_of(server.process().pid());
        // Stops the test here if there is no relay, since relays[0] is used below.
        ASSERT_EQ(relays.size(), 1u);
        const std::string environment = twtest::read_text("/proc/" + std::to_string(relays[0]) + "/environ");
        EXPECT_NE(environment.find("TWTEST_MARK=inherited"), std::string::npos);
        EXPECT_EQ(environment.find("TESSELLWIND_TURN_SECRET"), std::string::npos);

        EXPECT_EQ(mode_of(community.dir.path() / "relay-runtime"), 0700u);
        EXPECT_EQ(mode_of(community.digest_dir()), 0700u);
        EXPECT_EQ(mode_of(executable), 0700u);
        EXPECT_EQ(twtest::read_text(executable), twtest::read_text(TW_RELAY_BIN));
        struct stat st {};
        ::stat(executable.c_str(), &st);
        // The first pass records the inode, so its comparison passes trivially. The second pass is
        // the real check: a deleted and recreated file would normally have another inode.
        if (start == 0) first_inode = st.st_ino;
        EXPECT_EQ(st.st_ino, first_inode) << "rewritten on the second start";

        EXPECT_EQ(server.interrupt(), 0);
        // Shutting down takes the relay with it, reaped.
        EXPECT_TRUE(gone(relays[0]));
        EXPECT_EQ(server.process().err(), "");
    }
    // After two runs the executable must be the sole entry, so nothing else written there while
    // starting or running may stay behind.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(community.digest_dir())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"tessellwind-relay.exe"});
}

TEST(ServeRelay, AFailedStartIsReportedAndTheServerServes) {
    // Declared before the socket that uses it, so it is destroyed after that socket.
    asio::io_context io;
    struct Case {
        const char* name;
        std::function<void(RelayCommunity&)> arrange;
        std::string reason;
    };
    // Outlives the arrange call, so the port stays occupied while the server starts.
    std::optional<asio::ip::udp::socket> taken;
    const std::vector<Case> cases = {
        {"tampered runtime file",
         [](RelayCommunity& c) {
             // Puts a file with other contents under the very name the server will look for, so
             // the name matches the digest and the bytes do not.
             fs::create_directories(c.digest_dir());
             std::ofstream(c.digest_dir() / "tessellwind-relay.exe") << "#!/bin/sh\n";
         },
         "Relay helper integrity check failed"},
        {"port taken",
         [&](RelayCommunity& c) {
             // A UDP socket on the relay's own address and port is enough; TCP on that port stays
             // free.
             taken.emplace(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), c.relay_port));
         },
         "The voice relay port is already in use"},
        {"bad host name",
         [](RelayCommunity& c) {
             // An underscore is not allowed in a host name.
             c.config["relay"]["hostname"] = "relay_one.example";
             c.rewrite();
         },
         "Invalid relay hostname"},
        {"port out of range",
         [](RelayCommunity& c) {
             // One above the highest port the message allows.
             c.config["relay"]["port"] = 65534;
             c.rewrite();
         },
         "Choose a relay port between 1024 and 65533"},
        {"relay refuses its configuration",
         [](RelayCommunity& c) {
             c.config["relay"]["maxMbps"] = 0;
             c.rewrite();
         },
         "Invalid relay configuration"},
        {"relay cannot read its configuration",
         [](RelayCommunity& c) {
             // 70000 does not fit a 16-bit port number. Unlike the zero maxMbps above, it ends in
             // the general message and not in one about the configuration.
             c.config["relay"]["minPort"] = 70000;
             c.rewrite();
         },
         "The bundled relay could not start"},
    };
    for (const Case& c : cases) {
        RelayCommunity community;
        // Runs before the server is constructed, as the cases change files, the configuration or
        // the port that the start will meet.
        c.arrange(community);
        Server server(community);
        ASSERT_TRUE(server.start()) << c.name << "\n" << server.process().err();
        // The relay's two lines must be missing from the output, while the ready line still
        // appears.
        EXPECT_EQ(server.process().out(), "Tessellwind native community ready at " + server.url("") + "\n") << c.name;
        EXPECT_EQ(server.process().err(), "Voice relay unavailable: " + c.reason + "\n") << c.name;
        EXPECT_EQ(health(server), (nlohmann::json{{"message", c.reason}, {"mode", "automatic"}, {"status", "unavailable"}}))
            << c.name;
        // Also holds for the cases in which a relay was launched and gave up: it must have been
        // reaped by now.
        EXPECT_TRUE(children_of(server.process().pid()).empty()) << c.name;
        EXPECT_EQ(server.interrupt(), 0) << c.name;
        // Frees the port after the server has stopped. For the cases that took no port this does
        // nothing.
        taken.reset();
    }
}

TEST(ServeRelay, AKilledRelayIsReportedOnceAndReaped) {
    RelayCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const auto relays = children_of(server.process().pid());
    ASSERT_EQ(relays.size(), 1u);
    ::kill(relays[0], SIGKILL);
    EXPECT_TRUE(server.process().wait_for_stderr("The voice relay stopped", 5s));
    // Reaped, not left as a zombie.
    EXPECT_TRUE(gone(relays[0]));
    // The status changes to unavailable while the message keeps its text from the successful
    // start.
    EXPECT_EQ(health(server), (nlohmann::json{{"message", "Ready; external reachability depends on the host firewall "
                                                          "and router"},
                                              {"mode", "automatic"},
                                              {"status", "unavailable"}}));
    EXPECT_EQ(server.interrupt(), 0);
    // Compared after the shutdown and in full, so a second report, or one caused by stopping the
    // server, would fail here.
    EXPECT_EQ(server.process().err(), kStopped);
}

}  // namespace
