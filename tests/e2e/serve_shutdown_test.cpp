// Stopping a running server: Ctrl-C and SIGTERM take the graceful road and
// end with status 0, open idle connections do not hold the process up, the
// port and the store are free for the next start at once, the store's log is
// checkpointed into its database file, and a second signal ends the process
// on the spot.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "serve_support.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using twtest::Community;
using twtest::Server;
using twtest::ServeOptions;

// A keep-alive connection that has had one answer and then sits idle.
int idle_connection(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    char buf[2048];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    return fd;
}

constexpr std::uint64_t kTerminationSignals = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));

// Which of SIGINT and SIGTERM the process catches, as the kernel shows it.
// The server catches both from before its ready line until it has heard the
// first one; then both have their default action back and the settle delay
// has begun.
std::uint64_t caught_termination_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16) & kTerminationSignals;
    return 0;
}

// Signals a server that catches both and waits until it has heard the
// signal; false when it did not catch them or never heard it.
bool heard_after_signal(twtest::ChildProcess& server, int signal) {
    if (caught_termination_signals(server.pid()) != kTerminationSignals) return false;
    server.signal(signal);
    return twtest::eventually([&] { return caught_termination_signals(server.pid()) == 0; });
}

TEST(ServeShutdown, InterruptEndsCleanlyAndFreesPortAndStore) {
    Community community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const int idle = idle_connection(server.port());
    const std::string out_before = server.process().out();
    const std::string err_before = server.process().err();
    // The idle connection does not hold the process up.
    EXPECT_EQ(server.interrupt(5s), 0);
    // Nothing is printed on the way out.
    EXPECT_EQ(server.process().out(), out_before);
    EXPECT_EQ(server.process().err(), err_before);
    ::close(idle);

    // The store was left whole and passes its check.
    auto check = twtest::run_server({"check-store", "--config", community.config_path().string()});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "Store authentication and identity verified\n");
}

TEST(ServeShutdown, RestartBindsTheSamePortAtOnce) {
    Community community;
    Server first(community);
    ASSERT_TRUE(first.start());
    // Leave a connection in TIME_WAIT on the server's side.
    ASSERT_EQ(twtest::curl({"--http1.1", first.url("/health")}).status, 0);
    const int idle = idle_connection(first.port());
    EXPECT_EQ(first.interrupt(), 0);
    ::close(idle);

    twtest::ChildProcess second({TW_SERVER_BIN, "serve", "--config", community.config_path().string(), "--port",
                                 std::to_string(first.port())});
    EXPECT_TRUE(second.wait_for_stdout("ready at", 20s)) << second.err();
    auto health = twtest::curl({"--http2-prior-knowledge", first.url("/health")});
    EXPECT_EQ(health.status, 0);
    second.signal(SIGINT);
    EXPECT_EQ(second.wait(15s), 0);
}

TEST(ServeShutdown, ListenerServesUntilTheSettleDelayEnds) {
    Community community;
    ServeOptions options;
    options.tls = twtest::make_tls_files(community.dir.path());
    Server server(community, options);
    ASSERT_TRUE(server.start());
    // The client is started beforehand and waits for its request on a pipe:
    // starting it could take longer than the settle delay on a loaded
    // machine.
    const auto request = community.dir.path() / "request";
    ASSERT_EQ(::mkfifo(request.c_str(), 0600), 0);
    twtest::ChildProcess during({"/usr/bin/curl", "-s", "-S", "-k", "--http2", "-o", "/dev/null", "-w",
                                 "%{http_code}", "-K", request.string()});
    ASSERT_TRUE(heard_after_signal(server.process(), SIGTERM)) << server.process().err();
    // Within the settle delay new requests are still answered.
    {
        std::ofstream config(request);
        config << "url = \"" << server.url("/health") << "\"\n";
    }
    EXPECT_EQ(during.wait(15s), 0) << during.err();
    EXPECT_EQ(during.out(), "200");
    EXPECT_EQ(server.process().wait(15s), 0);
}

// A host who backs up the database file alone after a clean stop has the
// whole community, whatever the requests served before it kept alive.
TEST(ServeShutdown, TerminationLeavesTheCommunityInTheDatabaseFile) {
    namespace fs = std::filesystem;
    Community community;
    Server server(community);
    ASSERT_TRUE(server.start());
    // The first start wrote the community's rows; requests over both
    // protocols share the state that holds the store.
    for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"})
        ASSERT_EQ(twtest::curl({protocol, server.url("/health")}).status, 0) << protocol;
    server.process().signal(SIGTERM);
    ASSERT_EQ(server.process().wait(15s), 0);

    const auto dir = community.dir.path();
    const auto wal = dir / "community.sqlite3-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    // The database file and the configuration, without the log.
    twtest::TempDir backup;
    fs::copy_file(dir / "community.sqlite3", backup.path() / "community.sqlite3");
    fs::copy_file(community.config_path(), backup.path() / "server.json");
    auto rows = twtest::run_tool("sqlite3", {(backup.path() / "community.sqlite3").string(),
                                             "SELECT name FROM sqlite_master WHERE type='table' AND name IN "
                                             "('state','events','audit') ORDER BY name; SELECT count(*) FROM state"});
    EXPECT_EQ(rows.out, "audit\nevents\nstate\n1\n") << rows.err;
    auto check = twtest::run_server({"check-store", "--config", (backup.path() / "server.json").string()});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "Store authentication and identity verified\n");
}

// A reader holding the log open keeps the checkpoint from finishing; the
// stop still succeeds, since every commit is in the log, and says so.
TEST(ServeShutdown, ACheckpointHeldUpByAReaderIsReportedAndTheStopSucceeds) {
    Community community;
    Server server(community);
    ASSERT_TRUE(server.start());
    const std::string err_before = server.process().err();
    twtest::ChildProcess reader({"/usr/bin/python3", "-c",
                                 "import sqlite3, sys, time\n"
                                 "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                 "c.execute('BEGIN')\n"
                                 "c.execute('SELECT count(*) FROM state').fetchall()\n"
                                 "print('reading', flush=True)\n"
                                 "time.sleep(30)\n",
                                 (community.dir.path() / "community.sqlite3").string()});
    ASSERT_TRUE(reader.wait_for_stdout("reading", 10s)) << reader.err();
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait(15s), 0);
    EXPECT_EQ(server.process().err(), err_before + "Store checkpoint failed: database is locked\n");
}

TEST(ServeShutdown, SecondSignalEndsTheProcessAtOnce) {
    for (int second : {SIGINT, SIGTERM}) {
        Community community;
        Server server(community);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(heard_after_signal(server.process(), SIGINT)) << server.process().err();
        server.process().signal(second);
        EXPECT_EQ(server.process().wait(5s), 128 + second);
    }
}

}  // namespace
