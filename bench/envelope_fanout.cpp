// Room events end to end over real sockets: the server binary, 500 WebSocket
// sessions (125 members, four sessions each) read by this one client on
// epoll loops (during the rate phases, every session on reader threads
// apart from the main thread: the thread that reads an answer times it and
// sends that sender's next envelope, and this client's CPU time is printed
// with the rates, so a client short of CPU shows), and envelopes sent by
// some of those same sessions. Prints:
//   1. fan-out: one envelope pushed to all 500 sessions, one at a time; the
//      server's CPU per delivered message and the send-to-first and
//      send-to-last receiver p50/p99; then, in the same run, a minimal writer
//      (a child process that writes one ready-made frame of the same size to
//      the same number of loopback sockets) measured the same way; this
//      client's CPU for both;
//   2. acknowledged envelopes a second: one sender (each envelope sent when
//      the previous one is acknowledged) in a room of 60 sessions, eight
//      such senders in eight rooms at once, with the ack p50/p99;
//      and, in the same run, the floor of the one-sender figure: a minimal
//      durable acknowledger (a child process that reads each envelope from
//      one loopback socket, seals it as the store seals its rows, writes it
//      as one row in one durable transaction of the store's events table,
//      on the same disk, and answers), writing each envelope to the room's
//      other 59 sessions on a second thread that keeps up (the next answer
//      waits for the previous envelope's writes), then alone. Its answers
//      are read as the server's are, by the reader thread that sends the
//      next envelope, among the pushes. One sender, eight senders and the
//      floor with pushes take turns in slices of their phases, so that a
//      disk and CPUs that others share meet them alike;
//   3. the server's resident memory with the 500 sessions idle;
//   4. the gates, each with PASS or FAILED: the server's CPU per delivered
//      message at most 2.5 times the minimal writer's, its send-to-last p99
//      at most twice the writer's (read from at least 1,000 rounds), one
//      sender at least 0.8 of the minimal acknowledger with pushes, eight
//      senders in eight rooms at least 3 times one sender. Exits 1 when one
//      is missed.
// A member's envelope budget is 200 at once and 20 a second, so a "sender"
// sends each envelope through the next of 13 members of its room in turn:
// the server sees one envelope in flight per sender, as from one member.
//
// Usage: bench_envelope_fanout [rounds]   (fan-out rounds, default 1,000)
// TW_BENCH_SERVER=path measures another server binary (say, an older build).
// Takes about a minute.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "dev_issuer/tickets.hpp"
#include "platform/file_lock.hpp"
#include "startup/config.hpp"
#include "store/sealed.hpp"
#include "store/store.hpp"
#include "community_config.hpp"
#include "gates.hpp"
#include "loopback.hpp"
#include "process_probe.hpp"
#include "store_bench_support.hpp"

namespace {

namespace dev = tw::dev_issuer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr int kAccounts = 125;
constexpr int kSessionsPerAccount = 4;
constexpr int kSessions = kAccounts * kSessionsPerAccount;
// Rooms 0..8 of 15 members (60 sessions) each; the first 13 of each room's
// members send in it, and no member sends in two rooms.
constexpr int kGroupRooms = 9;
constexpr int kSendersPerRoom = 13;
constexpr int kMembersPerRoom = 15;
// The members who send in the room everyone views.
constexpr int kFanoutSenderFirst = kGroupRooms * kSendersPerRoom;
constexpr int kFanoutSenders = kAccounts - kFanoutSenderFirst;
// Below each member's budget of 200 envelopes and 240 socket messages.
constexpr int kBudgetPerAccount = 180;
constexpr auto kRatePhase = 2500ms;
// A rate phase is run in this many slices, the phases compared taking turns
// slice by slice: a disk and CPUs that others share change pace within a
// run, and each phase then meets the same moments of them.
constexpr int kRateSlices = 5;
// Threads that read the sessions during a rate phase.
constexpr int kReaderThreads = 4;
// A p99 is read from at least this many samples.
constexpr int kP99Samples = 1000;
constexpr int kDataChars = 320;
// The server takes at most 100 requests a second after a burst of 200, and
// an upgrade is a request: sessions are opened below that pace.
constexpr auto kConnectPace = 12ms;

pid_t server_pid = -1;
pid_t writer_pid = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_envelope_fanout: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    if (writer_pid > 0) ::kill(writer_pid, SIGKILL);
    std::exit(1);
}

using twbench::free_port;
using twbench::member_ticket;
using twbench::spawn_server;
using twbench::rss_bytes;
using twbench::cpu_seconds;

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A client frame: masked with a zero key, which leaves the payload as it is.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
    }
    frame.append(4, '\0');
    frame.append(payload);
    return frame;
}

// A server frame as the minimal writer sends it: unmasked text.
std::string server_frame(std::string_view payload) {
    std::string frame(1, static_cast<char>(0x81));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(payload.size()));
    } else {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    frame.append(payload);
    return frame;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) die("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int connect_loopback(std::uint16_t port) {
    const int fd = twbench::connect_loopback(port);
    if (fd < 0) die("connect failed");
    return fd;
}

// One socket this client reads: a session of the server or one of the
// minimal writer's.
struct Conn {
    int fd = -1;
    int account = -1;
    std::string in;
    std::size_t envelopes = 0;
    Clock::time_point last_envelope;
    std::size_t last_payload_size = 0;
    std::size_t acks = 0;

    explicit Conn(int socket, int of_account = -1) : fd(socket), account(of_account) {}
};

class Client {
public:
    Client() : epoll_(::epoll_create1(0)) {}

    std::size_t add(Conn conn) {
        ::fcntl(conn.fd, F_SETFL, O_NONBLOCK);
        conns_.push_back(std::make_unique<Conn>(std::move(conn)));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = conns_.size() - 1;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, conns_.back()->fd, &ev);
        return conns_.size() - 1;
    }
    Conn& at(std::size_t i) { return *conns_[i]; }
    // Stops reading connection i and closes it.
    void remove(std::size_t i) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conns_[i]->fd, nullptr);
        ::close(conns_[i]->fd);
        conns_[i]->fd = -1;
    }

    // Reads what arrives for up to `wait`; calls `on_ack(i)` for each
    // "success" answer on connection i.
    template <class OnAck>
    void pump(std::chrono::milliseconds wait, OnAck&& on_ack) {
        pump_on(epoll_, wait, on_ack);
    }
    void pump(std::chrono::milliseconds wait) {
        pump(wait, [](std::size_t) {});
    }

    // Moves connection i from the epoll set it is in to `to` (this client's
    // own set when `to` is -1).
    void move(std::size_t i, int from, int to) {
        if (from < 0) from = epoll_;
        if (to < 0) to = epoll_;
        ::epoll_ctl(from, EPOLL_CTL_DEL, conns_[i]->fd, nullptr);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(to, EPOLL_CTL_ADD, conns_[i]->fd, &ev);
    }

    // As pump(), over another epoll set of this client's connections; each
    // connection is read by one thread at a time.
    template <class OnAck>
    void pump_on(int epoll, std::chrono::milliseconds wait, OnAck&& on_ack) {
        epoll_event events[256];
        const int n = ::epoll_wait(epoll, events, 256, static_cast<int>(wait.count()));
        const auto now = Clock::now();
        for (int e = 0; e < n; ++e) read_and_parse(events[e].data.u64, now, on_ack);
    }

private:
    template <class OnAck>
    void read_and_parse(std::size_t i, Clock::time_point now, OnAck& on_ack) {
        Conn& c = *conns_[i];
        char buf[65536];
        while (true) {
            const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got == 0) die("a session was closed by the server");
            if (got < 0) break;
            c.in.append(buf, static_cast<std::size_t>(got));
        }
        parse(i, c, now, on_ack);
    }

    template <class OnAck>
    void parse(std::size_t i, Conn& c, Clock::time_point now, OnAck& on_ack) {
        std::size_t at = 0;
        while (c.in.size() - at >= 2) {
            std::uint64_t len = static_cast<std::uint8_t>(c.in[at + 1]) & 0x7F;
            std::size_t head = 2;
            if (len >= 126) {
                const std::size_t bytes = len == 126 ? 2 : 8;
                if (c.in.size() - at < 2 + bytes) break;
                len = 0;
                for (std::size_t b = 0; b < bytes; ++b) len = (len << 8) | static_cast<std::uint8_t>(c.in[at + 2 + b]);
                head += bytes;
            }
            if (c.in.size() - at - head < len) break;
            const std::string_view payload(c.in.data() + at + head, len);
            const int opcode = c.in[at] & 0x0F;
            if (opcode == 0x9) send_all(c.fd, client_frame(0xA, payload));
            if (opcode == 0x8) die("the server closed a session");
            if (opcode == 0x1) {
                if (payload.ends_with(R"("type":"envelope"})")) {
                    ++c.envelopes;
                    c.last_envelope = now;
                    c.last_payload_size = payload.size();
                } else if (payload.find(R"("type":"success")") != std::string_view::npos) {
                    ++c.acks;
                    on_ack(i);
                } else if (payload.find(R"("type":"error")") != std::string_view::npos) {
                    die("the server answered: " + std::string(payload));
                }
            }
            at += head + len;
        }
        c.in.erase(0, at);
    }

    int epoll_;
    std::vector<std::unique_ptr<Conn>> conns_;
};

// While it lives, the given connections are read on threads of their own,
// which call `on_ack(i)` for each answer on connection i; then they go back
// to the client's set.
class BackgroundReaders {
public:
    BackgroundReaders(Client& client, std::vector<std::size_t> conns, int threads,
                      std::function<void(std::size_t)> on_ack = [](std::size_t) {})
        : client_(client), on_ack_(std::move(on_ack)) {
        for (int t = 0; t < threads; ++t) sets_.push_back(::epoll_create1(0));
        for (std::size_t k = 0; k < conns.size(); ++k) {
            const int set = sets_[k % sets_.size()];
            client_.move(conns[k], -1, set);
            moved_.emplace_back(conns[k], set);
        }
        for (int set : sets_)
            threads_.emplace_back([this, set] {
                while (!stop_.load(std::memory_order_relaxed)) client_.pump_on(set, 5ms, on_ack_);
            });
    }
    ~BackgroundReaders() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (auto [conn, set] : moved_) client_.move(conn, set, -1);
        for (int set : sets_) ::close(set);
    }
    BackgroundReaders(const BackgroundReaders&) = delete;
    BackgroundReaders& operator=(const BackgroundReaders&) = delete;

private:
    Client& client_;
    std::function<void(std::size_t)> on_ack_;
    std::vector<int> sets_;
    std::vector<std::pair<std::size_t, int>> moved_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::string member_envelope(const std::string& room) {
    return tw::json_compact({{"type", "envelope"},
                             {"kind", "message"},
                             {"id", tw::new_uuid_v4()},
                             {"roomId", room},
                             {"requestId", tw::new_uuid_v4()},
                             {"data", std::string(kDataChars, 'Q')}});
}

// The stored room events that make `senders` members of the room's
// encryption group, which `owner` started.
std::vector<tw::Json> encryption_group(const std::string& room, const std::string& owner,
                                       const std::vector<std::string>& senders) {
    const std::string now = tw::format_rfc3339(tw::system_wall_clock().now());
    std::uint64_t sequence = 0;
    auto event = [&](const std::string& kind, const std::string& sender) {
        return tw::Json{{"type", "envelope"}, {"id", tw::new_uuid_v4()}, {"roomId", room},  {"kind", kind},
                        {"data", "ZGF0YQ=="}, {"senderId", sender},      {"sequence", ++sequence}, {"createdAt", now}};
    };
    std::vector<tw::Json> events{event("init", owner)};
    for (const auto& sender : senders) {
        events.push_back(event("join", sender));
        tw::Json commit = event("commit", owner);
        commit["targetId"] = sender;
        commit["welcome"] = "d2VsY29tZQ==";
        events.push_back(std::move(commit));
    }
    return events;
}

struct Percentiles {
    double p50, p99;
};

// One sender: each envelope goes out through the next of its members'
// sessions when the previous one is answered. The reader thread that reads
// an answer times it and sends the next envelope, under the sender's mutex.
// The floor's sender sends through its one socket in the minimal
// acknowledger's framing (a 4-byte length first), without a budget.
struct Sender {
    std::string room;
    std::vector<std::size_t> sessions;
    std::vector<int> sent;
    int budget = kBudgetPerAccount;
    bool length_framed = false;
    std::size_t next = 0;
    std::size_t in_flight = SIZE_MAX;
    Clock::time_point sent_at;
    std::size_t acked = 0;
    Clock::time_point last_ack;
    std::vector<double> latency_ms;
    std::mutex mutex;

    bool send_next(Client& client, Clock::time_point end) {
        if (Clock::now() >= end) return false;
        for (std::size_t tried = 0; tried < sessions.size(); ++tried, next = (next + 1) % sessions.size()) {
            if (sent[next] >= budget) continue;
            ++sent[next];
            in_flight = sessions[next];
            next = (next + 1) % sessions.size();
            std::string bytes = client_frame(0x1, member_envelope(room));
            if (length_framed) {
                const auto size = static_cast<std::uint32_t>(bytes.size());
                bytes.insert(0, reinterpret_cast<const char*>(&size), sizeof size);
            }
            sent_at = Clock::now();
            send_all(client.at(in_flight).fd, bytes);
            return true;
        }
        return false;
    }
};

struct RateFigures {
    double per_second;
    std::size_t acked;
    Percentiles ack_ms;
    // This client's CPU time over the phase, its reader threads' included.
    double client_cpu_seconds = 0;
};

// A rate phase's slices added up: the answers, the time from each slice's
// start to its last answer, and this client's CPU time.
struct RateTally {
    std::size_t acked = 0;
    double seconds = 0;
    double client_cpu_seconds = 0;

    RateFigures figures(const std::vector<std::unique_ptr<Sender>>& senders) const {
        std::vector<double> latency;
        for (const auto& s : senders) latency.insert(latency.end(), s->latency_ms.begin(), s->latency_ms.end());
        return {static_cast<double>(acked) / seconds, acked,
                {percentile(latency, 0.5), percentile(latency, 0.99)}, client_cpu_seconds};
    }
};

// One slice of a rate phase: `senders` send, each envelope once the last is
// answered, for a slice's length, while the connections `read` are read on
// the reader threads; then the answers still under way come in.
void run_slice(Client& client, const std::vector<std::size_t>& read, std::vector<std::unique_ptr<Sender>>& senders,
               RateTally& tally) {
    std::vector<Sender*> sender_of(read.empty() ? 0 : *std::max_element(read.begin(), read.end()) + 1, nullptr);
    std::size_t acked_before = 0;
    for (auto& s : senders) {
        for (auto i : s->sessions) sender_of[i] = s.get();
        acked_before += s->acked;
    }
    std::atomic<std::size_t> active{senders.size()};
    const double cpu_before = own_cpu_seconds();
    const auto start = Clock::now();
    const auto end = start + kRatePhase / kRateSlices;
    {
        // Every session is read on the reader threads: the senders' sessions
        // get their rooms' pushes too, and reading those on the thread that
        // times the answers would make eight senders wait on one thread.
        BackgroundReaders readers(client, read, kReaderThreads, [&](std::size_t i) {
            Sender* s = i < sender_of.size() ? sender_of[i] : nullptr;
            if (s == nullptr) return;
            std::lock_guard lock(s->mutex);
            if (s->in_flight != i) return;
            const auto now = Clock::now();
            s->latency_ms.push_back(ms(now - s->sent_at));
            ++s->acked;
            s->last_ack = now;
            s->in_flight = SIZE_MAX;
            if (!s->send_next(client, end)) --active;
        });
        for (auto& s : senders) {
            std::lock_guard lock(s->mutex);
            if (!s->send_next(client, end)) --active;
        }
        while (active.load() > 0) {
            std::this_thread::sleep_for(5ms);
            if (Clock::now() - start > kRatePhase + 10s) die("envelopes were not acknowledged");
        }
    }
    Clock::time_point last = start;
    std::size_t acked = 0;
    for (const auto& s : senders) {
        acked += s->acked;
        last = std::max(last, s->last_ack);
    }
    tally.acked += acked - acked_before;
    tally.seconds += std::chrono::duration<double>(last - start).count();
    tally.client_cpu_seconds += own_cpu_seconds() - cpu_before;
}

struct FanoutFigures {
    Percentiles first_ms, last_ms;
    double cpu_us_per_delivery;
    double client_cpu_us_per_delivery;
};

// Runs `rounds` messages to `receivers`: `send(round)` starts one, and the
// next starts once every receiver has it (and `settled()` holds).
template <class Send, class Settled>
FanoutFigures fan_out(Client& client, const std::vector<std::size_t>& receivers, int rounds, pid_t sender_process,
                      Send&& send, Settled&& settled) {
    std::vector<double> first_ms, last_ms;
    const double cpu_before = cpu_seconds(sender_process);
    const double own_before = own_cpu_seconds();
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::size_t> target;
        for (auto i : receivers) target.push_back(client.at(i).envelopes + 1);
        const auto start = Clock::now();
        send(round);
        auto done = [&] {
            for (std::size_t r = 0; r < receivers.size(); ++r)
                if (client.at(receivers[r]).envelopes < target[r]) return false;
            return true;
        };
        while (!done() || !settled()) {
            client.pump(5ms);
            if (Clock::now() - start > 10s) die("a message did not reach every receiver");
        }
        Clock::time_point first = Clock::time_point::max(), last{};
        for (auto i : receivers) {
            first = std::min(first, client.at(i).last_envelope);
            last = std::max(last, client.at(i).last_envelope);
        }
        first_ms.push_back(ms(first - start));
        last_ms.push_back(ms(last - start));
    }
    const double delivered = static_cast<double>(rounds) * static_cast<double>(receivers.size());
    return {{percentile(first_ms, 0.5), percentile(first_ms, 0.99)},
            {percentile(last_ms, 0.5), percentile(last_ms, 0.99)},
            (cpu_seconds(sender_process) - cpu_before) * 1e6 / delivered,
            (own_cpu_seconds() - own_before) * 1e6 / delivered};
}

// The limit: a process that writes one ready-made frame to `count` accepted
// loopback sockets each time a byte arrives on its pipe.
std::pair<pid_t, int> start_minimal_writer(int listener, int count, const std::string& frame) {
    int trigger[2];
    if (::pipe(trigger) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(trigger[1]);
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) std::_Exit(1);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fds.push_back(fd);
        }
        char byte;
        while (::read(trigger[0], &byte, 1) == 1)
            for (int fd : fds)
                if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
                    std::_Exit(1);
        std::_Exit(0);
    }
    ::close(trigger[0]);
    return {pid, trigger[1]};
}

// The floor of one sender's acknowledged envelopes: a process that reads
// each envelope (a 4-byte length, then the frame) from the first socket it
// accepts, seals it as the store seals its rows (AES-256-GCM, a fresh nonce
// each), writes it as one row of `room` in one durable transaction of the
// store's events table (write-ahead log, synchronous=FULL) at `db`, sends
// `answer`, and then `push` to each of the `pushes` sockets it accepted
// after the first (the room's other sessions) on a second thread, which must
// have written the previous envelope's pushes before the next answer goes.
pid_t start_minimal_acknowledger(int listener, const std::filesystem::path& db, const std::string& room,
                                 const std::string& answer, const std::string& push, int pushes) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<int> fds;
        for (int i = 0; i <= pushes; ++i) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) std::_Exit(1);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fds.push_back(fd);
        }
        twbench::RawTable table(db,
                                "CREATE TABLE t (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
                                "room TEXT NOT NULL, sequence INTEGER NOT NULL, payload BLOB NOT NULL, "
                                "UNIQUE(room,sequence))");
        const tw::Bytes key = tw::random_bytes(tw::kStorageKeyLen);
        std::uint64_t sequence = 0;
        // The pushes of one envelope are written by a thread of their own
        // while the next envelope is read and written; that envelope is
        // answered once they are all written, so the pushes keep up.
        std::mutex mutex;
        std::condition_variable wake;
        bool pushing = false;
        std::thread pusher([&] {
            std::unique_lock lock(mutex);
            for (;;) {
                wake.wait(lock, [&] { return pushing; });
                lock.unlock();
                // The receivers close when the measurement ends: so does
                // this process, without touching the server (as `die` would).
                for (std::size_t i = 1; i < fds.size(); ++i)
                    if (::send(fds[i], push.data(), push.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(push.size()))
                        std::_Exit(0);
                lock.lock();
                pushing = false;
                wake.notify_all();
            }
        });
        std::string frame;
        std::uint32_t size = 0;
        while (::recv(fds[0], &size, sizeof size, MSG_WAITALL) == sizeof size) {
            frame.resize(size);
            if (::recv(fds[0], frame.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) std::_Exit(1);
            const auto sealed = tw::seal_text(frame, key);
            if (!sealed) std::_Exit(1);
            table.write_row(tw::new_uuid_v4(), room, ++sequence, *sealed);
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return !pushing; });
            send_all(fds[0], answer);
            if (fds.size() > 1) {
                pushing = true;
                wake.notify_all();
            }
        }
        std::_Exit(0);
    }
    return pid;
}

// A minimal acknowledger on a new table at `db`, its connections read by
// `client` as the server's sessions are: the sender's answers come to one of
// the reader threads, among the pushes, and that thread sends the next.
class MinimalAcknowledger {
public:
    MinimalAcknowledger(Client& client, int listener, std::uint16_t port, const std::filesystem::path& db,
                        const std::string& room, const std::string& push, int pushes)
        : client_(client),
          pid_(start_minimal_acknowledger(listener, db, room,
                                          server_frame(R"({"requestId":")" + tw::new_uuid_v4() +
                                                       R"(","type":"success"})"),
                                          push, pushes)) {
        const std::size_t answers = client.add(Conn(connect_loopback(port)));
        read_.push_back(answers);
        for (int i = 0; i < pushes; ++i) read_.push_back(client.add(Conn(connect_loopback(port))));
        auto sender = std::make_unique<Sender>();
        sender->room = room;
        sender->sessions = {answers};
        sender->sent = {0};
        sender->budget = INT_MAX;
        sender->length_framed = true;
        senders_.push_back(std::move(sender));
    }
    ~MinimalAcknowledger() {
        // The receivers stop reading first: the acknowledger's end closes them.
        for (auto i : read_) client_.remove(i);
        ::waitpid(pid_, nullptr, 0);
    }
    MinimalAcknowledger(const MinimalAcknowledger&) = delete;
    MinimalAcknowledger& operator=(const MinimalAcknowledger&) = delete;

    void run_slice(RateTally& tally) { ::run_slice(client_, read_, senders_, tally); }
    RateFigures figures(const RateTally& tally) const { return tally.figures(senders_); }

private:
    Client& client_;
    pid_t pid_;
    std::vector<std::size_t> read_;
    std::vector<std::unique_ptr<Sender>> senders_;
};

void print_fanout(const char* name, const FanoutFigures& f) {
    std::printf("  %-15s CPU per delivered message %6.2f us   send-to-first p50 %6.2f ms p99 %6.2f ms   "
                "send-to-last p50 %6.2f ms p99 %6.2f ms   (client CPU %.2f us per message)\n",
                name, f.cpu_us_per_delivery, f.first_ms.p50, f.first_ms.p99, f.last_ms.p50, f.last_ms.p99,
                f.client_cpu_us_per_delivery);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::min(argc > 1 ? std::atoi(argv[1]) : kP99Samples, kFanoutSenders * kBudgetPerAccount);
    ::signal(SIGPIPE, SIG_IGN);
    const auto dir = std::filesystem::temp_directory_path() / ("tw-envelope-fanout-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto config_path = dir / "server.json";
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    const tw::Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    std::ofstream(config_path) << config.dump(2);

    // The community: the owner (never connected), 125 members, the nine
    // rooms of 15 and the room everyone views, each room's senders already
    // in its encryption group.
    const auto owner_keys = dev::new_signing_key_pair();
    const std::string owner = dev::key_id(owner_keys);
    std::vector<dev::SigningKeyPair> keys;
    std::vector<std::string> ids;
    for (int a = 0; a < kAccounts; ++a) {
        keys.push_back(dev::new_signing_key_pair());
        ids.push_back(dev::key_id(keys.back()));
    }
    std::vector<std::string> rooms;
    for (int r = 0; r <= kGroupRooms; ++r) rooms.push_back(tw::new_uuid_v4());
    const std::string& everyone_room = rooms[kGroupRooms];
    auto room_member = [](int room, int i) { return (room * kSendersPerRoom + i) % kAccounts; };
    {
        auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
        if (!lock) die(lock.error().message);
        auto store = tw::open_store(tw::legacy_store_path(config_path), tw::Bytes(storage_key.begin(), storage_key.end()),
                                    tw::first_start_document(config), std::move(*lock));
        if (!store) die(store.error().message);
        tw::CommunityDocument next = store->document();
        tw::Json& state = next.state;
        state["ownerId"] = owner;
        state["setupHash"] = nullptr;
        state["members"] = tw::Json::array({{{"id", owner}, {"roleIds", tw::Json::array()}}});
        for (const auto& id : ids) state["members"].push_back({{"id", id}, {"roleIds", tw::Json::array()}});
        state["rooms"] = tw::Json::array();
        for (int r = 0; r <= kGroupRooms; ++r) {
            tw::Json room{{"id", rooms[r]}, {"name", "room"}, {"type", "chat"}, {"position", r}, {"creatorId", owner}};
            if (r < kGroupRooms) {
                room["overwrites"] = tw::Json::array({{{"type", "role"},
                                                       {"targetId", tw::kEveryoneRoleId},
                                                       {"allow", tw::Json::array()},
                                                       {"deny", {"viewChannel"}}}});
                for (int i = 0; i < kMembersPerRoom; ++i)
                    room["overwrites"].push_back({{"type", "member"},
                                                  {"targetId", ids[room_member(r, i)]},
                                                  {"allow", {"viewChannel"}},
                                                  {"deny", tw::Json::array()}});
            }
            state["rooms"].push_back(std::move(room));
        }
        if (auto committed = tw::commit_change(*store, next); !committed) die(committed.error().message);
        for (int r = 0; r <= kGroupRooms; ++r) {
            std::vector<std::string> senders;
            if (r < kGroupRooms)
                for (int i = 0; i < kSendersPerRoom; ++i) senders.push_back(ids[room_member(r, i)]);
            else
                for (int a = kFanoutSenderFirst; a < kAccounts; ++a) senders.push_back(ids[a]);
            for (auto& event : encryption_group(rooms[r], owner, senders))
                if (auto appended = twbench::store_event(*store, std::move(event)); !appended)
                    die(appended.error().message);
        }
        if (auto closed = store->close(); !closed) die(closed.error().message);
    }

    const std::uint16_t port = free_port();
    const char* other_server = std::getenv("TW_BENCH_SERVER");
    server_pid = spawn_server(other_server != nullptr ? other_server : TW_SERVER_BIN, config_path, port);
    std::vector<std::string> tickets;
    for (const auto& k : keys) tickets.push_back(member_ticket(key_pem, kIssuer, kCommunityId, k));
    std::this_thread::sleep_for(1500ms);

    // 500 sessions; each account's first is the one it sends through.
    Client client;
    std::vector<std::size_t> sessions;
    std::vector<std::size_t> first_session(kAccounts);
    for (int s = 0; s < kSessions; ++s) {
        const int account = s / kSessionsPerAccount;
        Conn conn(connect_loopback(port), account);
        const std::string request = "GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Protocol: tessellwind, " + tickets[account] +
                                    ", tessellwind-permissions-v2\r\n\r\n";
        send_all(conn.fd, request);
        char buf[4096];
        while (conn.in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
            if (n <= 0) die("handshake failed");
            conn.in.append(buf, static_cast<std::size_t>(n));
        }
        if (!conn.in.starts_with("HTTP/1.1 101")) die("refused: " + conn.in.substr(0, conn.in.find("\r\n")));
        conn.in.erase(0, conn.in.find("\r\n\r\n") + 4);
        sessions.push_back(client.add(std::move(conn)));
        if (s % kSessionsPerAccount == 0) first_session[static_cast<std::size_t>(account)] = sessions.back();
        client.pump(0ms);
        std::this_thread::sleep_for(kConnectPace);
    }
    // Idle long enough that the server gives freed memory back (every five
    // seconds).
    for (const auto until = Clock::now() + 7500ms; Clock::now() < until;) client.pump(50ms);
    const long idle_rss = rss_bytes(server_pid);

    // Fan-out through the server.
    Sender fanout_sender;
    fanout_sender.room = everyone_room;
    for (int a = kFanoutSenderFirst; a < kAccounts; ++a) fanout_sender.sessions.push_back(first_session[a]);
    fanout_sender.sent.assign(fanout_sender.sessions.size(), 0);
    std::size_t acks_expected = 0;
    auto acked = [&] {
        std::size_t got = 0;
        for (auto i : fanout_sender.sessions) got += client.at(i).acks;
        return got >= acks_expected;
    };
    const FanoutFigures server = fan_out(
        client, sessions, rounds, server_pid,
        [&](int) {
            ++acks_expected;
            if (!fanout_sender.send_next(client, Clock::time_point::max())) die("out of envelope budget");
        },
        acked);
    const std::size_t payload_size = client.at(sessions[0]).last_payload_size;

    // The same fan-out from the minimal writer, of a frame of the same size.
    std::string payload = R"({"event":{"data":")";
    const std::string tail = R"("},"type":"envelope"})";
    payload += std::string(payload_size - payload.size() - tail.size(), 'Q') + tail;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, kSessions);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const auto [pid, trigger] = start_minimal_writer(listener, kSessions, server_frame(payload));
    writer_pid = pid;
    std::vector<std::size_t> writer_sockets;
    for (int s = 0; s < kSessions; ++s) writer_sockets.push_back(client.add(Conn(connect_loopback(ntohs(a.sin_port)))));
    const FanoutFigures writer = fan_out(
        client, writer_sockets, rounds, writer_pid,
        [&](int) {
            if (::write(trigger, "x", 1) != 1) die("writer gone");
        },
        [] { return true; });

    // Acknowledged envelopes: one sender in room 0, then eight in rooms 1..8.
    auto sender_of_room = [&](int r) {
        auto s = std::make_unique<Sender>();
        s->room = rooms[r];
        for (int i = 0; i < kSendersPerRoom; ++i) s->sessions.push_back(first_session[room_member(r, i)]);
        s->sent.assign(s->sessions.size(), 0);
        return s;
    };
    std::vector<std::unique_ptr<Sender>> one;
    one.push_back(sender_of_room(0));
    std::vector<std::unique_ptr<Sender>> eight;
    for (int r = 1; r <= 8; ++r) eight.push_back(sender_of_room(r));
    // The one-sender floor on this machine and disk, with the pushes to the
    // room's other 59 sessions, takes turns with the two, slice by slice;
    // then the floor alone.
    const std::uint16_t floor_port = ntohs(a.sin_port);
    const std::string push_frame = server_frame(payload);
    RateTally single_tally, together_tally, pushes_tally, alone_tally;
    RateFigures floor_with_pushes{}, floor{};
    {
        MinimalAcknowledger acknowledger(client, listener, floor_port, dir / "floor-pushes.sqlite3", rooms[0],
                                         push_frame, kMembersPerRoom * kSessionsPerAccount - 1);
        for (int slice = 0; slice < kRateSlices; ++slice) {
            run_slice(client, sessions, one, single_tally);
            run_slice(client, sessions, eight, together_tally);
            acknowledger.run_slice(pushes_tally);
        }
        floor_with_pushes = acknowledger.figures(pushes_tally);
    }
    {
        MinimalAcknowledger acknowledger(client, listener, floor_port, dir / "floor.sqlite3", rooms[0], push_frame, 0);
        for (int slice = 0; slice < kRateSlices; ++slice) acknowledger.run_slice(alone_tally);
        floor = acknowledger.figures(alone_tally);
    }
    const RateFigures single = single_tally.figures(one);
    const RateFigures together = together_tally.figures(eight);

    twbench::Gates gates;
    std::printf("fan-out of one envelope (%zu-byte message) to %d sessions, %d rounds:\n", payload_size, kSessions,
                rounds);
    print_fanout("server", server);
    print_fanout("minimal writer", writer);
    const double cpu_ratio = server.cpu_us_per_delivery / writer.cpu_us_per_delivery;
    const double last_ratio = server.last_ms.p99 / writer.last_ms.p99;
    std::printf("  CPU per delivered message %.2fx the writer's (gate <= 2.5) %s\n", cpu_ratio,
                gates.mark("fan-out CPU per delivered message", cpu_ratio <= 2.5));
    std::printf("  send-to-last p99 %.2fx the writer's, from %d rounds (gate <= 2, from at least %d) %s\n", last_ratio,
                rounds, kP99Samples, gates.mark("fan-out send-to-last p99", last_ratio <= 2.0 && rounds >= kP99Samples));
    std::printf("acknowledged envelopes, rooms of %d sessions, %d sessions connected, read on %d threads, the phases "
                "taking turns in %d slices:\n",
                kMembersPerRoom * kSessionsPerAccount, kSessions, kReaderThreads, kRateSlices);
    std::printf("  one sender:                %7.0f a second (%zu acked; ack p50 %.2f ms p99 %.2f ms; this client's "
                "CPU %.2f s in %.1f s)\n",
                single.per_second, single.acked, single.ack_ms.p50, single.ack_ms.p99, single.client_cpu_seconds,
                std::chrono::duration<double>(kRatePhase).count());
    std::printf("  minimal durable acknowledger: %5.0f a second (ack p50 %.2f ms p99 %.2f ms); one sender reaches "
                "%.2f of it\n",
                floor.per_second, floor.ack_ms.p50, floor.ack_ms.p99, single.per_second / floor.per_second);
    const double single_share = single.per_second / floor_with_pushes.per_second;
    std::printf("  the same, writing each envelope to the room's other %d sessions on a second thread, keeping up: "
                "%5.0f a second (ack p50 %.2f ms p99 %.2f ms; this client's CPU %.2f s); one sender reaches %.2f of "
                "it (gate >= 0.8) %s\n",
                kMembersPerRoom * kSessionsPerAccount - 1, floor_with_pushes.per_second, floor_with_pushes.ack_ms.p50,
                floor_with_pushes.ack_ms.p99, floor_with_pushes.client_cpu_seconds, single_share,
                gates.mark("one sender against the acknowledger with pushes", single_share >= 0.8));
    const double eight_share = together.per_second / single.per_second;
    std::printf("  eight senders, eight rooms: %7.0f a second (%zu acked; ack p50 %.2f ms p99 %.2f ms; this client's "
                "CPU %.2f s), %.2fx one sender (gate >= 3) %s\n",
                together.per_second, together.acked, together.ack_ms.p50, together.ack_ms.p99,
                together.client_cpu_seconds, eight_share, gates.mark("eight senders against one", eight_share >= 3.0));
    std::printf("server resident memory with %d idle sessions: %.1f MiB\n", kSessions,
                static_cast<double>(idle_rss) / 1048576.0);

    ::close(trigger);
    ::waitpid(writer_pid, nullptr, 0);
    writer_pid = -1;
    ::kill(server_pid, SIGINT);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
    std::filesystem::remove_all(dir);
    return gates.finish();
}
