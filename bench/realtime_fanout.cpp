// Fan-out and memory of realtime sessions, measured against the real server
// over loopback: 500 WebSocket sessions receive every snapshot broadcast
// that one more member's arrival or departure causes; and the server's
// resident memory idle, then with 512 idle sessions. Prints its figures.
//
// Usage: bench_realtime_fanout [rounds]   (default 40; each round is two
// broadcasts). Takes about half a minute.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "dev_issuer/tickets.hpp"
#include "community_config.hpp"
#include "process_probe.hpp"

namespace {

namespace dev = tw::dev_issuer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The same community id and issuer go into the server's configuration and into each ticket, so
// both must change together.
constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
// Sessions share tickets in fours: 500 sessions use tickets 0 to 124, and the 12 more that make
// 512 use tickets 125 to 127.
constexpr int kFanoutSessions = 500;
constexpr int kIdleSessions = 512;

// Stays -1 until the server is spawned. The check in die() matters, because kill() with -1 would
// signal every process this user may signal.
pid_t server_pid = -1;

// Ends the run from any depth. The orderly shutdown at the end of main is not reached this way, so
// the server is killed here.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_realtime_fanout: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

// The server takes at most 100 requests a second after a burst of 200, and
// an upgrade is a request: sessions are opened below that pace.
constexpr auto kConnectPace = 12ms;

using twbench::free_port;
using twbench::member_ticket;
using twbench::spawn_server;
using twbench::rss_bytes;
using twbench::cpu_seconds;

// The server's resident memory and CPU time so far, from /proc.
// One WebSocket client socket that counts the text messages it receives.
struct Client {
    int fd = -1;
    // Bytes received but not yet consumed: first the handshake reply, later the start of a frame
    // whose rest has not arrived. After each drain it begins at a frame boundary.
    std::string pending;
    std::size_t messages = 0;
    // Stamped with the time the caller passes to drain(), so clients read in one pass share the
    // same value.
    Clock::time_point last_message;

    // Connects and upgrades with blocking calls, so a constructed client is already an open
    // session. The socket turns non-blocking only at the end, which drain() depends on.
    Client(std::uint16_t port, const std::string& ticket) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
        // The ticket travels as the second offered subprotocol, after the protocol's own name.
        const std::string request = "GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Protocol: tessellwind, " + ticket + "\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        // The reply may come in pieces, so reading goes on until the blank line that ends the
        // headers.
        while (pending.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) die("handshake failed");
            pending.append(buf, static_cast<std::size_t>(n));
        }
        if (!pending.starts_with("HTTP/1.1 101")) die("refused: " + pending.substr(0, pending.find("\r\n")));
        // Only the headers are removed. Frames that arrived in the same read stay in pending and
        // are counted by the first drain().
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    // Closing the socket is how a session leaves; no WebSocket close frame is sent first.
    ~Client() {
        if (fd >= 0) ::close(fd);
    }

    // Reads what is there and counts the complete frames.
    void drain(Clock::time_point now) {
        char buf[65536];
        // Empties the socket. On a non-blocking socket recv gives -1 when nothing is left and 0
        // when the peer has closed, and both end the loop.
        while (true) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t at = 0;
        // A frame header is at least two bytes: flags and opcode, then the length.
        while (pending.size() - at >= 2) {
            // The top bit of this byte is the mask flag. Servers send unmasked frames, so no
            // masking key has to be skipped.
            std::uint64_t len = static_cast<std::uint8_t>(pending[at + 1]) & 0x7F;
            std::size_t head = 2;
            // Length 126 means the real length follows in 2 bytes, 127 in 8 bytes, most
            // significant first. For example 126, 0x01, 0x2C gives 1 * 256 + 44 = 300, with a
            // header of 4 bytes and a frame of 304.
            if (len >= 126) {
                const std::size_t bytes = len == 126 ? 2 : 8;
                if (pending.size() - at < 2 + bytes) break;
                len = 0;
                for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<std::uint8_t>(pending[at + 2 + i]);
                head += bytes;
            }
            // The payload is not complete yet. The frame stays in pending from its header on and
            // is parsed again at the next drain.
            if (pending.size() - at - head < len) break;
            // Opcode 1 is a text frame. Control frames such as pings are stepped over without
            // counting, and a fragmented message counts once, at its first frame.
            if ((pending[at] & 0x0F) == 0x1) {
                ++messages;
                last_message = now;
            }
            at += head + len;
        }
        // Consumed frames are removed in one go after the loop, which avoids shifting the buffer
        // for each frame.
        pending.erase(0, at);
    }
};

// Keeps every client read until each has `target[i]` messages or `limit`
// passes; the time the last one completed.
Clock::time_point drain_until(std::vector<std::unique_ptr<Client>>& clients, const std::vector<std::size_t>& target,
                              Clock::duration limit) {
    const auto end = Clock::now() + limit;
    std::vector<pollfd> fds(clients.size());
    while (Clock::now() < end) {
        // The counts are checked before polling, so targets already met return without another
        // read.
        bool done = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            fds[i] = {clients[i]->fd, POLLIN, 0};
            done = done && clients[i]->messages >= target[i];
        }
        if (done) break;
        ::poll(fds.data(), fds.size(), 10);
        // One timestamp serves the whole pass, so differences between clients are only as fine as
        // the passes.
        const auto now = Clock::now();
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (fds[i].revents != 0) clients[i]->drain(now);
    }
    // Also reached when the limit passes; the result is then the latest arrival seen so far, or
    // the clock's epoch if no client has had a message.
    Clock::time_point last{};
    for (const auto& c : clients) last = std::max(last, c->last_message);
    return last;
}

// One look at every client: reads what has arrived. Clients must keep
// reading, or their queues fill and the server closes them.
void drain_ready(std::vector<std::unique_ptr<Client>>& clients) {
    std::vector<pollfd> fds;
    for (const auto& c : clients) fds.push_back({c->fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i)
        if (fds[i].revents != 0) clients[i]->drain(now);
}

// Must be called before the change that causes the broadcast, or a message already counted would
// raise the target by one too many.
std::vector<std::size_t> counts_plus_one(const std::vector<std::unique_ptr<Client>>& clients) {
    std::vector<std::size_t> out;
    for (const auto& c : clients) out.push_back(c->messages + 1);
    return out;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

// The order of steps decides what each figure means: idle memory is read before any client
// connects, CPU time covers only the rounds, and the last 12 sessions open after that, just for
// the memory figure.
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    ::signal(SIGPIPE, SIG_IGN);
    const auto dir = std::filesystem::temp_directory_path() / ("tw-fanout-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // This key signs the tickets, and its public half goes into the configuration for the server
    // to check them with.
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    const tw::Json config = {{"id", kCommunityId},
                             {"issuer", kIssuer},
                             {"name", "Bench"},
                             {"publicJwk", *dev::public_jwk_from_pem(key_pem)},
                             {"setupHash", std::string(64, 'a')},
                             {"storageKey", tw::base64_encode(storage_key.data(), storage_key.size())}};
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the server starts.
    std::ofstream(dir / "server.json") << config.dump(2);
    const std::uint16_t port = free_port();
    const pid_t server = spawn_server(TW_SERVER_BIN, dir / "server.json", port);
    server_pid = server;
    auto ticket = [&](const dev::SigningKeyPair& account) {
        return member_ticket(key_pem, kIssuer, kCommunityId, account);
    };
    // Four sessions per account, the most one account may hold.
    std::vector<std::string> tickets;
    for (int i = 0; i < kIdleSessions / 4; ++i) tickets.push_back(ticket(dev::new_signing_key_pair()));

    std::this_thread::sleep_for(1500ms);
    // The server gives freed memory back every five seconds.
    std::this_thread::sleep_for(5500ms);
    const long idle_rss = rss_bytes(server);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kFanoutSessions; ++i) {
        clients.push_back(std::make_unique<Client>(port, tickets[static_cast<std::size_t>(i / 4)]));
        // Each arrival causes messages to the sessions already open, so they are read between
        // connects.
        drain_ready(clients);
        std::this_thread::sleep_for(kConnectPace);
    }
    // Let the arrivals settle: everyone has the latest picture.
    drain_until(clients, std::vector<std::size_t>(clients.size(), SIZE_MAX), 2s);

    std::vector<double> to_last_ms;
    std::vector<double> spread_ms;
    std::size_t delivered = 0;
    // Read after all 500 sessions are connected, which keeps their handshakes out of the CPU
    // figure.
    const double cpu_before = cpu_seconds(server);
    for (int round = 0; round < rounds; ++round) {
        // One more member arrives, then leaves: two broadcasts to all.
        const auto visitor_keys = dev::new_signing_key_pair();
        // A new key pair each round makes the visitor a new member rather than a further session
        // of a known one.
        const std::string visitor_ticket = ticket(visitor_keys);
        for (int step = 0; step < 2; ++step) {
            const auto target = counts_plus_one(clients);
            std::unique_ptr<Client> visitor;
            // For the arrival the clock starts before the connect, so the visitor's handshake is
            // part of the measured time.
            const auto start = Clock::now();
            if (step == 0) visitor = std::make_unique<Client>(port, visitor_ticket);
            const auto last = drain_until(clients, target, 5s);
            // Starts from the latest time and is lowered to the earliest, so the spread is zero
            // when one pass read every client.
            Clock::time_point first = last;
            for (const auto& c : clients) first = std::min(first, c->last_message);
            to_last_ms.push_back(std::chrono::duration<double, std::milli>(last - start).count());
            spread_ms.push_back(std::chrono::duration<double, std::milli>(last - first).count());
            // One message per client and step: 40 rounds of 2 steps to 500 clients make 40000.
            delivered += clients.size();
            if (step == 0) {
                visitor->drain(Clock::now());
                visitor.reset();
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    const double cpu = cpu_seconds(server) - cpu_before;

    for (int i = kFanoutSessions; i < kIdleSessions; ++i) {
        clients.push_back(std::make_unique<Client>(port, tickets[static_cast<std::size_t>(i / 4)]));
        drain_ready(clients);
        std::this_thread::sleep_for(kConnectPace);
    }
    // Idle: nothing changes for long enough that freed memory is given back.
    drain_until(clients, std::vector<std::size_t>(clients.size(), SIZE_MAX), 7500ms);
    // The SIZE_MAX targets cannot be reached, so the drain above lasts its full 7.5 s while the
    // clients keep reading.
    const long sessions_rss = rss_bytes(server);

    std::printf("fan-out to %d sessions, %zu broadcasts (one snapshot each, per viewer):\n", kFanoutSessions,
                to_last_ms.size());
    std::printf("  change to last client:  p50 %.1f ms  p99 %.1f ms  (includes the wait for the 75 ms tick)\n",
                percentile(to_last_ms, 0.5), percentile(to_last_ms, 0.99));
    std::printf("  first to last client:   p50 %.1f ms  p99 %.1f ms\n", percentile(spread_ms, 0.5),
                percentile(spread_ms, 0.99));
    // Seconds to microseconds per message: 2 s of CPU over 40000 messages would print 50.0 us.
    std::printf("  server CPU per delivered message: %.1f us (%.2f s for %zu messages)\n",
                cpu * 1e6 / static_cast<double>(delivered), cpu, delivered);
    // The per-session figure is the growth over idle, shared among all 512: 16 MiB more would be
    // 32 KiB each.
    std::printf("memory: idle %.1f MiB, with %d idle sessions %.1f MiB: %.1f KiB per session (ratio %.2f)\n",
                static_cast<double>(idle_rss) / 1048576.0, kIdleSessions,
                static_cast<double>(sessions_rss) / 1048576.0,
                static_cast<double>(sessions_rss - idle_rss) / kIdleSessions / 1024.0,
                static_cast<double>(sessions_rss) / static_cast<double>(idle_rss));

    clients.clear();
    ::kill(server, SIGINT);
    // Waits for the server to exit before its directory is removed.
    int status = 0;
    ::waitpid(server, &status, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
