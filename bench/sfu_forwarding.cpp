// The relay's SFU at its cap: 128 peers in two rooms of 64, 16 speakers in
// each room sending 50 Opus-sized packets a second, every peer a DTLS-SRTP
// client driven by this program over loopback. Printed: forwarded packets
// per CPU-second of the relay process, the p50 and p99 time from a packet's
// arrival at the relay to its last copy leaving it (taken as the send time
// and the kernel's receive timestamp of the last of the 63 copies, so
// loopback delivery is included), the packets short of their 63 copies, and
// the relay's resident memory. In the same run a forwarder of the same
// packets that does the SFU's cryptography with libsrtp (this program in
// another process: each packet authenticated and decrypted with its
// sender's session, each copy protected with its receiver's own session;
// same sockets per peer, same header rewrite) is measured as the baseline:
// on as many threads as the SFU forwards on (TESSELLWIND_RELAY_THREADS, else
// one per processor), each socket read by one of them, so that neither is
// saturated and their latencies compare. The two take turns in windows of
// two seconds, so that the machine's other load falls on both alike. Gates,
// each printed with PASS or FAILED: at least 80% of the baseline's packets
// per CPU-second, p99 at most twice the baseline's and under 5 ms.
//
// Usage: bench_sfu_forwarding [seconds [relay binary]]   (defaults 10,
// measured for each of the two, and the built relay; another binary shows an
// earlier build's figures). Exit status 0 when every gate holds, 1
// otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "relay/config.hpp"
#include "relay/dtls_srtp.hpp"
#include "relay/sfu_client.hpp"
#include "gates.hpp"
#include "sfu_relay.hpp"

namespace {

using namespace std::chrono_literals;
using twbench::Child;
using twbench::die;

constexpr int kRooms = 2;
constexpr int kPeersPerRoom = 64;
constexpr int kPeers = kRooms * kPeersPerRoom;
constexpr int kSpeakersPerRoom = 16;
constexpr int kSpeakers = kRooms * kSpeakersPerRoom;
constexpr int kPacketsPerSecond = 50;
constexpr std::size_t kPayload = 160;
constexpr int kReceivers = 2;
constexpr int kWindowSeconds = 2;

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::int64_t realtime_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The bytes of an SRTP master key: 16 of key, 14 of salt. The forwarder
// reads its peers' keys as hexadecimal text.
constexpr std::size_t kMasterKey = 30;

std::unique_ptr<tw::relay::SrtpSession> srtp_session(std::string_view hex_key, bool inbound) {
    const auto key = tw::hex_decode(hex_key);
    if (!key) die("an SRTP key is not hexadecimal");
    auto session = tw::relay::SrtpSession::create(*key, inbound);
    if (!session) die(session.error().message);
    return std::move(*session);
}

// The baseline: one socket per peer, and the cryptography the SFU's work
// needs done with libsrtp. Each packet is authenticated and decrypted with
// its sender's session, then, for every other latched peer of its room,
// written into the sender's slot with a rewritten header and protected with
// that receiver's own session (srtp_protect per copy) before it is sent. A
// receiver's session is taken by one thread at a time. Peers are latched
// from their first datagram, before the load starts. Each socket is read by
// one of `threads` threads, so one sender's packets go out in order. Reads
// each peer's two master keys (what it sends, what it receives) from a line
// of its standard input, prints its ports, then runs until its standard
// input closes.
int run_forwarder(unsigned threads) {
    struct Socket {
        int fd;
        sockaddr_in peer{};
        std::atomic<bool> latched{false};
        std::uint16_t sequence = 0;
        std::unique_ptr<tw::relay::SrtpSession> from_peer;
        std::mutex to_peer_mutex;
        std::unique_ptr<tw::relay::SrtpSession> to_peer;
    };
    std::vector<Socket> sockets(kPeers);
    std::vector<int> pollers;
    for (unsigned t = 0; t < threads; ++t) pollers.push_back(::epoll_create1(0));
    std::string ports;
    for (int i = 0; i < kPeers; ++i) {
        std::string keys;
        for (char c; ::read(0, &c, 1) == 1 && c != '\n';) keys += c;
        if (keys.size() != 4 * kMasterKey + 1) return 1;
        sockets[i].from_peer = srtp_session(keys.substr(0, 2 * kMasterKey), true);
        sockets[i].to_peer = srtp_session(keys.substr(2 * kMasterKey + 1), false);
        sockets[i].fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(sockets[i].fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(sockets[i].fd, reinterpret_cast<sockaddr*>(&a), &len);
        ports += std::to_string(ntohs(a.sin_port)) + " ";
        epoll_event e{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
        ::epoll_ctl(pollers[static_cast<unsigned>(i) % threads], EPOLL_CTL_ADD, sockets[i].fd, &e);
    }
    ports += "\n";
    if (::write(1, ports.data(), ports.size()) < 0) return 1;

    const auto serve = [&](int poller) {
        std::uint8_t buffer[2048];
        std::uint8_t out[2048];
        for (;;) {
            epoll_event events[64];
            const int n = ::epoll_wait(poller, events, 64, -1);
            for (int k = 0; k < n; ++k) {
                const int index = static_cast<int>(events[k].data.u32);
                Socket& from = sockets[index];
                for (;;) {
                    sockaddr_in source{};
                    socklen_t len = sizeof source;
                    const auto got = ::recvfrom(from.fd, buffer, sizeof buffer - tw::relay::SrtpSession::kTrailer, 0,
                                                reinterpret_cast<sockaddr*>(&source), &len);
                    if (got < 0) break;
                    if (!from.latched.load(std::memory_order_acquire)) {
                        from.peer = source;
                        from.latched.store(true, std::memory_order_release);
                    }
                    auto length = static_cast<std::size_t>(got);
                    if (length < 12 || !from.from_peer->unprotect(buffer, length)) continue;
                    const int room = index / kPeersPerRoom;
                    const auto sequence = ++from.sequence;
                    // Each sender's copies start after its own place in the
                    // room, so that threads fanning out in one room at once
                    // seldom want the same receiver's session.
                    for (int step = 1; step < kPeersPerRoom; ++step) {
                        const int j = room * kPeersPerRoom + (index + step) % kPeersPerRoom;
                        Socket& to = sockets[j];
                        if (!to.latched.load(std::memory_order_acquire)) continue;
                        out[0] = 0x80;
                        out[1] = buffer[1];
                        out[2] = static_cast<std::uint8_t>(sequence >> 8);
                        out[3] = static_cast<std::uint8_t>(sequence);
                        std::memcpy(out + 4, buffer + 4, 4);
                        const std::uint32_t ssrc = htonl(static_cast<std::uint32_t>(index));
                        std::memcpy(out + 8, &ssrc, 4);
                        // Each copy is encrypted in place, so each starts from the clear payload.
                        std::memcpy(out + 12, buffer + 12, length - 12);
                        std::size_t sealed = length;
                        {
                            std::lock_guard lock(to.to_peer_mutex);
                            if (!to.to_peer->protect(out, sealed)) continue;
                        }
                        ::sendto(to.fd, out, sealed, 0, reinterpret_cast<const sockaddr*>(&to.peer), sizeof to.peer);
                    }
                }
            }
        }
    };
    for (const int poller : pollers) std::thread(serve, poller).detach();
    // Ends with its standard input.
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

struct Peer {
    int fd = -1;
    std::unique_ptr<twtest::SfuClient> client;  // none for the baseline
    // The baseline's peer: its sessions for what it sends and receives.
    std::unique_ptr<tw::relay::SrtpSession> sending;
    std::unique_ptr<tw::relay::SrtpSession> receiving;
    // Per slot, outgoing timestamp minus the sender's: learnt from the first
    // packet decrypted, so later copies are told apart by their clear
    // headers and the receivers do not compete with the relay for the CPU.
    std::array<std::int64_t, kPeersPerRoom> offset{};
    std::array<bool, kPeersPerRoom> known{};
};

// What one setup did over the windows it was measured in.
struct Figures {
    std::vector<double> latencies_ms;
    // To the first copy: how long the packet waited before its fan-out began.
    std::vector<double> first_ms;
    // From the first copy to the last: the fan-out itself.
    std::vector<double> spread_ms;
    std::size_t forwarded = 0;
    std::size_t incomplete = 0;
    double cpu = 0;

    double packets_per_cpu_second() const { return cpu > 0 ? static_cast<double>(forwarded) / cpu : 0; }
    double percentile(int p) { return percentile_of(latencies_ms, p); }
    static double percentile_of(std::vector<double>& values, int p) {
        if (values.empty()) return 0;
        std::ranges::sort(values);
        return values[values.size() * static_cast<std::size_t>(p) / 100];
    }
};

// A server under test (the relay or the forwarder) with its peers; packet
// ids go on from one window to the next, and with them the timestamps that
// the SFU's receivers tell the packets apart by.
struct Setup {
    Child server;
    std::vector<Peer> peers;
    std::size_t next_id = 0;
    Figures figures;
};

// Sends the speakers' next packets on schedule for `warmup` and then
// `seconds` more seconds, reads every copy, and adds the measured part to
// the setup's figures.
void drive(Setup& setup, int warmup, int seconds) {
    auto& peers = setup.peers;
    const pid_t server = setup.server.pid;
    const std::size_t first = setup.next_id;
    const std::size_t measured_from = first + static_cast<std::size_t>(kSpeakers * kPacketsPerSecond * warmup);
    const std::size_t measured_to = measured_from + static_cast<std::size_t>(kSpeakers * kPacketsPerSecond * seconds);
    setup.next_id = measured_to;
    const std::size_t span = measured_to - first;
    std::vector<std::int64_t> sent_at(span, 0);
    struct Seen {
        std::vector<std::int64_t> last;
        std::vector<std::int64_t> first;
        std::vector<std::uint16_t> copies;
    };
    std::vector<Seen> seen(kReceivers, Seen{std::vector<std::int64_t>(span, 0), std::vector<std::int64_t>(span, INT64_MAX),
                                            std::vector<std::uint16_t>(span, 0)});
    std::atomic<bool> running{true};

    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&, r] {
            const int poller = ::epoll_create1(0);
            for (int i = r; i < kPeers; i += kReceivers) {
                const int on = 1;
                ::setsockopt(peers[i].fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
                epoll_event e{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
                ::epoll_ctl(poller, EPOLL_CTL_ADD, peers[i].fd, &e);
            }
            std::uint8_t buffer[2048];
            alignas(cmsghdr) char control[256];
            while (running.load(std::memory_order_relaxed)) {
                epoll_event events[64];
                const int n = ::epoll_wait(poller, events, 64, 100);
                for (int k = 0; k < n; ++k) {
                    Peer& peer = peers[events[k].data.u32];
                    for (;;) {
                        iovec io{buffer, sizeof buffer};
                        msghdr m{};
                        m.msg_iov = &io;
                        m.msg_iovlen = 1;
                        m.msg_control = control;
                        m.msg_controllen = sizeof control;
                        const auto got = ::recvmsg(peer.fd, &m, MSG_DONTWAIT);
                        if (got < 0) break;
                        std::int64_t at = 0;
                        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                                timespec t;
                                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                                at = std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
                            }
                        }
                        if (got < 12 || buffer[0] < 128 || buffer[0] > 191 || (buffer[1] >= 192 && buffer[1] <= 223)) continue;
                        const std::uint32_t ssrc = (std::uint32_t{buffer[8]} << 24) | (std::uint32_t{buffer[9]} << 16) |
                                                   (std::uint32_t{buffer[10]} << 8) | buffer[11];
                        const int room = static_cast<int>(events[k].data.u32) / kPeersPerRoom;
                        // The baseline names a source by its sender's peer number.
                        const int slot = peer.client                                   ? peer.client->slot_of(ssrc)
                                         : static_cast<int>(ssrc) / kPeersPerRoom == room ? static_cast<int>(ssrc % kPeersPerRoom)
                                                                                      : -1;
                        if (slot < 0 || slot >= kSpeakersPerRoom) continue;
                        const std::int64_t timestamp = (std::uint32_t{buffer[4]} << 24) | (std::uint32_t{buffer[5]} << 16) |
                                                       (std::uint32_t{buffer[6]} << 8) | buffer[7];
                        const int speaker = room * kSpeakersPerRoom + slot;
                        std::uint32_t id = 0;
                        if (!peer.known[slot]) {
                            auto length = static_cast<std::size_t>(got);
                            const bool opened = peer.client ? peer.client->open(buffer, length).has_value()
                                                            : peer.receiving->unprotect(buffer, length);
                            if (!opened || length < 16) continue;
                            std::memcpy(&id, buffer + 12, 4);
                            peer.offset[slot] = (timestamp - std::int64_t{id / kSpeakers} * 960) & 0xffffffff;
                            peer.known[slot] = true;
                        } else {
                            const std::int64_t round = ((timestamp - peer.offset[slot]) & 0xffffffff) / 960;
                            id = static_cast<std::uint32_t>(round * kSpeakers + speaker);
                        }
                        if (id < first || id >= measured_to) continue;
                        seen[r].copies[id - first]++;
                        seen[r].last[id - first] = std::max(seen[r].last[id - first], at);
                        seen[r].first[id - first] = std::min(seen[r].first[id - first], at);
                    }
                }
            }
            ::close(poller);
        });
    }

    // One packet every 1/(32 x 50) s, the speakers in turn.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / (kSpeakers * kPacketsPerSecond));
    double cpu_start = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> payload(kPayload, 0x5a);
    std::vector<std::uint8_t> datagram(12 + kPayload + tw::relay::SrtpSession::kTrailer);
    for (std::size_t id = first; id < measured_to; ++id) {
        std::this_thread::sleep_until(start + interval * (id - first));
        if (id == measured_from) cpu_start = twbench::thread_cpu_seconds(server);
        const int speaker = static_cast<int>(id % kSpeakers);
        Peer& peer = peers[(speaker / kSpeakersPerRoom) * kPeersPerRoom + speaker % kSpeakersPerRoom];
        const auto round = static_cast<std::uint32_t>(id / kSpeakers);
        const auto id32 = static_cast<std::uint32_t>(id);
        std::memcpy(payload.data(), &id32, 4);
        // Consent checks keep the connections alive through long runs.
        if (peer.client && round % 250 == 0) {
            for (int i = speaker; i < kPeers; i += kSpeakers) {
                if (peers[i].client) peers[i].client->check(false);
            }
        }
        if (peer.client) {
            const auto sealed = peer.client->protect(static_cast<std::uint16_t>(round), round * 960, payload);
            sent_at[id - first] = realtime_ns();
            ::send(peer.fd, sealed.data(), sealed.size(), 0);
        } else {
            // The same packet as the SFU's client builds.
            datagram[0] = 0x80;
            datagram[1] = 111;
            datagram[2] = static_cast<std::uint8_t>(round >> 8);
            datagram[3] = static_cast<std::uint8_t>(round);
            const std::uint32_t timestamp = htonl(round * 960);
            const std::uint32_t ssrc = htonl(twtest::SfuClient::kSsrc);
            std::memcpy(datagram.data() + 4, &timestamp, 4);
            std::memcpy(datagram.data() + 8, &ssrc, 4);
            std::memcpy(datagram.data() + 12, payload.data(), kPayload);
            std::size_t length = 12 + kPayload;
            if (!peer.sending->protect(datagram.data(), length)) die("the baseline's client could not protect");
            sent_at[id - first] = realtime_ns();
            ::send(peer.fd, datagram.data(), length, 0);
        }
    }
    std::this_thread::sleep_for(300ms);
    Figures& f = setup.figures;
    f.cpu += twbench::thread_cpu_seconds(server) - cpu_start;
    running = false;
    for (auto& t : receivers) t.join();

    for (std::size_t id = measured_from; id < measured_to; ++id) {
        std::size_t copies = 0;
        std::int64_t last = 0;
        std::int64_t earliest = INT64_MAX;
        for (const auto& s : seen) {
            copies += s.copies[id - first];
            last = std::max(last, s.last[id - first]);
            earliest = std::min(earliest, s.first[id - first]);
        }
        f.forwarded += copies;
        if (copies == kPeersPerRoom - 1) {
            f.latencies_ms.push_back(static_cast<double>(last - sent_at[id - first]) / 1e6);
            f.first_ms.push_back(static_cast<double>(earliest - sent_at[id - first]) / 1e6);
            f.spread_ms.push_back(static_cast<double>(last - earliest) / 1e6);
        } else {
            ++f.incomplete;
        }
    }
}

Setup start_sfu(const std::string& relay) {
    Setup setup{twbench::start_sfu_relay(relay), std::vector<Peer>(kPeers), 0, {}};
    auto identity = tw::relay::DtlsIdentity::create();
    if (!identity) die("no certificate");
    for (int i = 0; i < kPeers; ++i) {
        Peer& peer = setup.peers[i];
        peer.client = std::make_unique<twtest::SfuClient>(*identity);
        peer.fd = peer.client->fd();
        twbench::join(setup.server, *peer.client, i, i / kPeersPerRoom, i % kPeersPerRoom, peer.client->offer());
        const int flags = ::fcntl(peer.fd, F_GETFL);
        ::fcntl(peer.fd, F_SETFL, flags | O_NONBLOCK);
    }
    return setup;
}

Setup start_baseline(unsigned threads) {
    Setup setup{twbench::spawn({"/proc/self/exe", "--forwarder", std::to_string(threads)}), std::vector<Peer>(kPeers), 0,
                {}};
    // Each peer's master keys, what it sends and what it receives, as a
    // DTLS handshake would have left them on both sides.
    std::string keys;
    for (auto& peer : setup.peers) {
        const auto up = tw::hex_encode(tw::random_bytes(kMasterKey));
        const auto down = tw::hex_encode(tw::random_bytes(kMasterKey));
        peer.sending = srtp_session(up, false);
        peer.receiving = srtp_session(down, true);
        keys += up + " " + down + "\n";
    }
    setup.server.write(keys);
    const auto ports = setup.server.line();
    std::size_t at = 0;
    for (int i = 0; i < kPeers; ++i) {
        const auto next = ports.find(' ', at);
        if (next == std::string::npos) die("the forwarder did not start");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ports.substr(at, next - at))));
        at = next + 1;
        Peer& peer = setup.peers[i];
        peer.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(peer.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        const int size = 1 << 20;
        ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::connect(peer.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Latches the peer's address at the forwarder.
        const std::uint8_t hello[12] = {0x80, 13};
        ::send(peer.fd, hello, sizeof hello, 0);
    }
    std::this_thread::sleep_for(200ms);
    return setup;
}

void print(const char* name, Figures& f) {
    std::printf("%-9s forwarded %zu copies, %.3f CPU-s: %.0f packets/CPU-s; latency p50 %.3f ms, p99 %.3f ms; "
                "%zu packets short of 63 copies\n",
                name, f.forwarded, f.cpu, f.packets_per_cpu_second(), f.percentile(50), f.percentile(99), f.incomplete);
    std::printf("%-9s to the first copy: p50 %.3f ms, p99 %.3f ms; first to last copy: p50 %.3f ms, p99 %.3f ms\n", "",
                Figures::percentile_of(f.first_ms, 50), Figures::percentile_of(f.first_ms, 99),
                Figures::percentile_of(f.spread_ms, 50), Figures::percentile_of(f.spread_ms, 99));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--forwarder") {
        return run_forwarder(static_cast<unsigned>(std::max(1, std::atoi(argv[2]))));
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const auto threads = tw::relay::relay_threads();
    if (!threads) die(threads.error().message);
    // The two setups take turns in windows of two seconds (in the order
    // ABBA...), so that both meet the machine's other load alike.
    Setup sfu = start_sfu(argc > 2 ? argv[2] : TW_RELAY_BIN);
    Setup baseline = start_baseline(*threads);
    const int windows = std::max(1, seconds / kWindowSeconds);
    for (int w = 0; w < windows; ++w) {
        const int warmup = w == 0 ? 1 : 0;
        if (w % 2 == 0) {
            drive(sfu, warmup, kWindowSeconds);
            drive(baseline, warmup, kWindowSeconds);
        } else {
            drive(baseline, warmup, kWindowSeconds);
            drive(sfu, warmup, kWindowSeconds);
        }
    }
    const long rss_kib = twbench::status_kib(sfu.server.pid, "VmRSS");
    sfu.server.stop();
    baseline.server.stop();
    for (auto& p : baseline.peers) ::close(p.fd);

    std::printf("both on %u threads, %d windows of %d s each\n", *threads, windows, kWindowSeconds);
    print("sfu", sfu.figures);
    print("baseline", baseline.figures);
    const double share = ratio(sfu.figures.packets_per_cpu_second(), baseline.figures.packets_per_cpu_second());
    const double p99 = sfu.figures.percentile(99);
    const double latency = ratio(p99, baseline.figures.percentile(99));
    twbench::Gates gates;
    const bool forwarded = sfu.figures.forwarded > 0 && baseline.figures.forwarded > 0;
    std::printf("relay RSS %ld KiB\n", rss_kib);
    std::printf("SFU at %.0f%% of the baseline's packets per CPU-second (gate >= 80%%) %s\n", share * 100,
                gates.mark("packets per CPU-second", forwarded && share >= 0.80));
    std::printf("SFU p99 %.3f ms, %.2f times the baseline's (gate <= 2) %s, under 5 ms %s\n", p99, latency,
                gates.mark("p99 against the baseline's", forwarded && latency <= 2.0),
                gates.mark("p99 under 5 ms", forwarded && p99 < 5.0));
    return gates.finish();
}
