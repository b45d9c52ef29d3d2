// Voice joins in a crowd, end to end against the real server binary over
// TLS WebSockets: a community of 2,100 members and 10 mesh call rooms of 10
// places. 100 members, 10 to a room, send "voiceJoin" at once, first with
// nobody else connected (the baseline), then, after they have all left,
// again while the crowd of other members is connected and reading what it
// is sent. A join's time runs from its send to the member's own
// "voiceState", which the server sends once the join's relay access has
// been issued; a join refused for a moment is sent again after the delay
// the refusal names, as a client does, and that wait counts. The server runs
// its companion relay, so every join is given relay access.
//
// Prints p50/p99 of both rounds, their ratio, the server's and the clients'
// CPU over each round (the clients must not be the bottleneck), the
// machine's load average, and the gate (crowded p99 within 100 ms) with PASS
// or FAILED, then the verdict; exits 1 when the gate is missed or a member
// was refused or cut off.
//
// Usage: bench_voice_joins_crowded [crowd]   (default 412)
//   TW_BENCH_SERVER   another server binary to measure (say, an older build)
// The server admits 512 WebSocket connections in all, so the default crowd
// is what is left of them beside the 100 in the calls. Takes a few minutes:
// every arrival sends each connected member a snapshot of the community.

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "community/roles.hpp"
#include "dev_issuer/tickets.hpp"
#include "platform/file_lock.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"
#include "acknowledging_member.hpp"
#include "community_config.hpp"
#include "fixture_ids.hpp"
#include "gates.hpp"
#include "process_probe.hpp"
#include "raw_websocket.hpp"

namespace {

namespace dev = tw::dev_issuer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tw::Json;

constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr int kCommunityMembers = 2100;
constexpr int kRooms = 10;
constexpr int kPerRoom = 10;
constexpr int kJoiners = kRooms * kPerRoom;
constexpr int kDefaultCrowd = 512 - kJoiners;
constexpr int kClientThreads = 8;
constexpr double kTargetP99Ms = 100;
// Upgrades are requests, which the server takes at 100 a second after a burst.
constexpr auto kConnectPace = 12ms;
// Long enough for the snapshots and presence that arrivals and leaves cause
// to have been read.
constexpr auto kSettle = 3s;
constexpr auto kPatience = 60s;

pid_t server_pid = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_voice_joins_crowded: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// CPU time in seconds, all threads: of the server through its CPU clock, of
// this process through its own.
double cpu_seconds_of(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string room_id(int r) { return twbench::uuid(0x3e5, r); }

// The community: the connecting accounts first, then members who stay away,
// one role that lets everyone see and join the calls, and the call rooms.
void seed(const std::filesystem::path& config_path, const Json& config, const std::vector<std::string>& connecting) {
    auto key = tw::base64_decode_checked(config["storageKey"].get<std::string>());
    auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
    if (!lock) die("no lock");
    auto store = tw::open_store(tw::legacy_store_path(config_path), std::move(*key), tw::first_start_document(config),
                                std::move(*lock));
    if (!store) die("store: " + store.error().message);
    tw::CommunityDocument next = store->document();
    next.state["ownerId"] = connecting.front();
    next.state["setupHash"] = nullptr;
    next.state["roles"] = Json::array(
        {{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "connect", "sendMessages"}}}});
    Json members = Json::array();
    std::uint64_t ids = 11;
    for (int m = 0; m < kCommunityMembers; ++m) {
        const std::string id = static_cast<std::size_t>(m) < connecting.size() ? connecting[static_cast<std::size_t>(m)]
                                                                              : twbench::member_id(ids);
        members.push_back({{"id", id}, {"name", "Member " + std::to_string(m)}, {"roleIds", Json::array()}});
    }
    next.state["members"] = std::move(members);
    Json rooms = Json::array();
    for (int r = 0; r < kRooms; ++r)
        rooms.push_back({{"id", room_id(r)}, {"name", "call " + std::to_string(r)}, {"type", "call"}, {"userLimit", kPerRoom}});
    next.lists.edit_whole(tw::LongList::rooms) = std::move(rooms);
    if (!tw::commit_change(*store, next)) die("seed failed");
    if (!store->close()) die("close failed");
}

// True when "/health" answers 200 over TLS.
bool healthy(std::uint16_t port, SSL_CTX* tls) {
    const int fd = twbench::connect_loopback(port);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    bool ok = false;
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buf[256];
        const int n = SSL_read(ssl, buf, sizeof buf);
        ok = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

std::string close_reason(const twbench::RawWebSocket& socket) {
    const std::string& payload = socket.close_payload;
    if (payload.size() < 2) return "no code";
    return std::to_string((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])) + " " +
           payload.substr(2);
}

// One connected member. A joiner's session and times are written by the
// thread that owns its socket and read by the main thread once the round's
// counter says every join was answered.
struct Member {
    std::unique_ptr<twbench::RawWebSocket> socket;
    bool joiner = false;
    std::string room;
    std::string session;
    std::string request;
    Clock::time_point sent{};
    Clock::time_point retry_at = Clock::time_point::max();
    double join_ms = -1;
    int retries = 0;
};

// What the owning threads are told to do with their joiners.
enum class Order { none, join, leave };

// The client: a few threads, each owning some members' sockets, reading all
// they are sent (pings answered) and sending their joiners' messages, so no
// socket is ever used by two threads.
class Clients {
public:
    Clients() {
        for (int t = 0; t < kClientThreads; ++t) workers_.push_back(std::make_unique<Worker>());
        for (auto& worker : workers_) worker->thread = std::thread([this, w = worker.get()] { run(*w); });
    }
    ~Clients() {
        stop_ = true;
        wake_all();
        for (auto& worker : workers_) {
            worker->thread.join();
            ::close(worker->wake);
        }
    }

    // Hands a connected, upgraded member to a thread.
    void adopt(Member* member) {
        member->socket->make_nonblocking();
        Worker& worker = *workers_[adopted_++ % workers_.size()];
        {
            std::lock_guard lock(worker.mutex);
            worker.inbox.push_back(member);
        }
        wake(worker);
    }

    // Every joiner sends its order's message at once; returns when a join
    // round has completed (or at once for leaves).
    void order(Order order) {
        joined_ = 0;
        order_ = order;
        ++epoch_;
        wake_all();
    }
    int joined() const { return joined_; }
    // The bytes of all text messages read so far.
    long received() const { return received_; }
    std::string failure() {
        std::lock_guard lock(failure_mutex_);
        return failure_;
    }

private:
    struct Worker {
        std::thread thread;
        int wake = ::eventfd(0, EFD_NONBLOCK);
        std::mutex mutex;
        std::vector<Member*> inbox;
    };

    void wake(Worker& worker) {
        const std::uint64_t one = 1;
        (void)!::write(worker.wake, &one, sizeof one);
    }
    void wake_all() {
        for (auto& worker : workers_) wake(*worker);
    }
    void fail(const std::string& why) {
        std::lock_guard lock(failure_mutex_);
        if (failure_.empty()) failure_ = why;
    }

    void send_join(Member& m) {
        m.request = tw::new_uuid_v4();
        m.retry_at = Clock::time_point::max();
        const Json join = {{"type", "voiceJoin"}, {"roomId", m.room}, {"sessionId", m.session},
                           {"requestId", m.request}};
        if (!m.socket->send_text(join.dump())) fail("a joiner was disconnected");
    }

    void run(Worker& worker) {
        std::vector<Member*> mine;
        int seen_epoch = 0;
        while (!stop_) {
            {
                std::lock_guard lock(worker.mutex);
                mine.insert(mine.end(), worker.inbox.begin(), worker.inbox.end());
                worker.inbox.clear();
            }
            if (const int epoch = epoch_; epoch != seen_epoch) {
                seen_epoch = epoch;
                const Order now_ordered = order_;
                for (Member* m : mine) {
                    if (!m->joiner) continue;
                    if (now_ordered == Order::join) {
                        m->session = tw::new_uuid_v4();
                        m->join_ms = -1;
                        m->retries = 0;
                        m->sent = Clock::now();
                        send_join(*m);
                    } else if (now_ordered == Order::leave) {
                        if (!m->socket->send_text(Json{{"type", "voiceLeave"}, {"sessionId", m->session}}.dump()))
                            fail("a joiner was disconnected");
                    }
                }
            }
            std::vector<pollfd> fds{{worker.wake, POLLIN, 0}};
            Clock::time_point next_retry = Clock::time_point::max();
            for (Member* m : mine) {
                fds.push_back({m->socket->fd, POLLIN, 0});
                next_retry = std::min(next_retry, m->retry_at);
            }
            int timeout_ms = 100;
            if (next_retry != Clock::time_point::max())
                timeout_ms = static_cast<int>(std::clamp<double>(ms_between(Clock::now(), next_retry) + 1, 0, 100));
            if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(worker.wake, &count, sizeof count);
            }
            const auto now = Clock::now();
            for (std::size_t k = 1; k < fds.size(); ++k) {
                Member& m = *mine[k - 1];
                if (m.retry_at <= now) {
                    ++m.retries;
                    send_join(m);
                }
                if (fds[k].revents == 0) continue;
                // Read and taken a chunk at a time, so what waits in
                // `pending` stays small.
                bool ended = false;
                while (m.socket->read_chunk(ended))
                    while (auto text = m.socket->take_text()) look_at(m, *text);
                const bool open = !ended;
                if (m.socket->closed) fail("a member was closed by the server: " + close_reason(*m.socket));
                else if (!open)
                    fail(std::string(m.joiner ? "a joiner's" : "a member's") +
                         " connection ended without a Close frame (" + std::strerror(errno) + ")");
            }
        }
    }

    void look_at(Member& m, const std::string& text) {
        received_ += static_cast<long>(text.size());
        if (!m.joiner) return;
        if (text.ends_with(R"("type":"voiceState"})")) {
            if (m.join_ms < 0 && text.find("\"sessionId\":\"" + m.session + "\",\"transport\"") != std::string::npos) {
                m.join_ms = ms_between(m.sent, Clock::now());
                ++joined_;
            }
        } else if (text.find(R"("type":"error")") != std::string::npos &&
                   text.find("\"requestId\":\"" + m.request + "\"") != std::string::npos) {
            const Json error = Json::parse(text);
            if (!error.contains("retryAfterMs")) {
                fail("a join was refused: " + text);
                return;
            }
            m.retry_at = Clock::now() + std::chrono::milliseconds(error["retryAfterMs"].get<std::int64_t>());
        }
    }

    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t adopted_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> epoch_{0};
    std::atomic<Order> order_{Order::none};
    std::atomic<int> joined_{0};
    std::atomic<long> received_{0};
    std::mutex failure_mutex_;
    std::string failure_;
};

struct Round {
    std::vector<double> ms;
    int retried = 0;
    double wall_s = 0;
    double server_cpu_s = 0;
    double client_cpu_s = 0;
    double received_mb = 0;
    double load[3] = {0, 0, 0};
};

void print_round(const char* what, const Round& round) {
    std::printf("%-34s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%d of %d asked to retry)\n", what,
                twbench::percentile(round.ms, 0.5), twbench::percentile(round.ms, 0.99),
                *std::max_element(round.ms.begin(), round.ms.end()), round.retried, kJoiners);
    std::printf("%-34s %.3f s: server CPU %.3f s (%.2f cores), clients' CPU %.3f s (%.2f cores, %d threads), "
                "%.1f MB of messages read; load average %.2f %.2f %.2f\n",
                "", round.wall_s, round.server_cpu_s, round.server_cpu_s / round.wall_s, round.client_cpu_s,
                round.client_cpu_s / round.wall_s, kClientThreads, round.received_mb, round.load[0], round.load[1],
                round.load[2]);
}

// All joiners join at once with fresh sessions; the round is printed, then
// they all leave again.
Round join_round(const std::string& what, Clients& clients, std::vector<Member>& joiners, clockid_t server_clock) {
    Round round;
    const double server_cpu = cpu_seconds_of(server_clock);
    const double client_cpu = cpu_seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    const long received = clients.received();
    const auto start = Clock::now();
    clients.order(Order::join);
    while (clients.joined() < kJoiners) {
        // A member cut off is the gate missed, whatever the times.
        if (!clients.failure().empty())
            die("FAILED, joins with " + what + ": " + clients.failure() + " after " +
                std::to_string(ms_between(start, Clock::now())) + " ms, with " + std::to_string(clients.joined()) +
                " of " + std::to_string(kJoiners) + " joins answered");
        if (Clock::now() - start > kPatience)
            die(std::to_string(kJoiners - clients.joined()) + " joins were never answered");
        std::this_thread::sleep_for(1ms);
    }
    round.wall_s = ms_between(start, Clock::now()) / 1e3;
    round.server_cpu_s = cpu_seconds_of(server_clock) - server_cpu;
    round.client_cpu_s = cpu_seconds_of(CLOCK_PROCESS_CPUTIME_ID) - client_cpu;
    round.received_mb = static_cast<double>(clients.received() - received) / 1e6;
    ::getloadavg(round.load, 3);
    for (const Member& m : joiners) {
        round.ms.push_back(m.join_ms);
        round.retried += m.retries > 0 ? 1 : 0;
    }
    print_round(what.c_str(), round);
    std::fflush(stdout);
    // 100 leaves at once push as much to every member as the joins did.
    clients.order(Order::leave);
    std::this_thread::sleep_for(kSettle);
    if (!clients.failure().empty()) die("FAILED, leaves after the joins with " + what + ": " + clients.failure());
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const int crowd = argc > 1 ? std::atoi(argv[1]) : kDefaultCrowd;
    if (crowd < 0 || crowd + kJoiners > kCommunityMembers) die("the crowd must be between 0 and 2,000");
    const char* override_bin = std::getenv("TW_BENCH_SERVER");
    const std::string server_bin = override_bin != nullptr ? override_bin : TW_SERVER_BIN;
    ::signal(SIGPIPE, SIG_IGN);

    const auto dir = std::filesystem::temp_directory_path() / ("tw-voice-joins-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    config["relay"] = {{"enabled", true}, {"publicIP", "127.0.0.1"}, {"bind", "127.0.0.1"}, {"port", twbench::free_port()}};
    std::ofstream(dir / "server.json") << config.dump(2);
    const std::string make_certificate =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " + (dir / "key.pem").string() + " -out " +
        (dir / "cert.pem").string() + " 2>/dev/null";
    if (std::system(make_certificate.c_str()) != 0) die("openssl could not make a certificate");

    std::vector<dev::SigningKeyPair> accounts;
    std::vector<std::string> ids;
    for (int i = 0; i < kJoiners + crowd; ++i) {
        accounts.push_back(dev::new_signing_key_pair());
        ids.push_back(dev::key_id(accounts.back()));
    }
    seed(dir / "server.json", config, ids);

    // The clients trust the server's certificate and nothing else.
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(tls, (dir / "cert.pem").c_str(), nullptr) != 1) die("the certificate did not load");
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(tls), "127.0.0.1");

    const std::uint16_t port = twbench::free_port();
    server_pid = twbench::spawn_server(server_bin, dir / "server.json", port, dir / "cert.pem", dir / "key.pem");
    for (int i = 0; !healthy(port, tls); ++i) {
        if (i == 300) die("the server did not start");
        std::this_thread::sleep_for(100ms);
    }
    clockid_t server_clock{};
    if (::clock_getcpuclockid(server_pid, &server_clock) != 0) die("no CPU clock for the server");

    // Members connect one after another as current clients do: the welcome
    // read, then their capabilities, then a thread reads for them.
    // The members outlive the threads that read for them.
    std::vector<Member> joiners(kJoiners);
    std::vector<Member> others(static_cast<std::size_t>(crowd));
    Clients clients;
    const auto connect = [&](Member& m, std::size_t account) {
        const std::string ticket =
            twbench::member_ticket(key_pem, kIssuer, kCommunityId, accounts[account]) + ", tessellwind-permissions-v2";
        m.socket = std::make_unique<twbench::RawWebSocket>(port, ticket, tls);
        if (!m.socket->ok) die("a member's upgrade was refused: " + m.socket->pending.substr(0, 40));
        if (m.socket->next_text().empty()) die("no welcome");
        const Json capabilities = {{"type", "clientCapabilities"}, {"moderation", true}, {"roomGames", true},
                                   {"largeVoice", true}};
        if (!m.socket->send_text(capabilities.dump())) die("a member was disconnected");
        clients.adopt(&m);
        if (!clients.failure().empty()) die("FAILED while members connected: " + clients.failure());
        std::this_thread::sleep_for(kConnectPace);
    };
    for (int i = 0; i < kJoiners; ++i) {
        Member& m = joiners[static_cast<std::size_t>(i)];
        m.joiner = true;
        m.room = room_id(i / kPerRoom);
        connect(m, static_cast<std::size_t>(i));
    }
    std::printf("voice joins: %d at once in %d mesh rooms of %d, over TLS WebSockets, community of %d members\n",
                kJoiners, kRooms, kPerRoom, kCommunityMembers);
    std::fflush(stdout);
    std::this_thread::sleep_for(kSettle);
    const Round alone = join_round("nobody else connected", clients, joiners, server_clock);

    const auto crowd_start = Clock::now();
    const double crowd_server_cpu = cpu_seconds_of(server_clock);
    const double crowd_client_cpu = cpu_seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < crowd; ++i) connect(others[static_cast<std::size_t>(i)], static_cast<std::size_t>(kJoiners + i));
    std::fprintf(stderr, "%d other members connected in %.1f s (server CPU %.1f s, clients' CPU %.1f s)\n", crowd,
                 ms_between(crowd_start, Clock::now()) / 1e3, cpu_seconds_of(server_clock) - crowd_server_cpu,
                 cpu_seconds_of(CLOCK_PROCESS_CPUTIME_ID) - crowd_client_cpu);
    std::this_thread::sleep_for(kSettle);
    const Round crowded = join_round(std::to_string(crowd) + " other members connected", clients, joiners, server_clock);
    const double p99 = twbench::percentile(crowded.ms, 0.99);
    twbench::Gates gates;
    std::printf("gate: join p99 with the crowd %.2f ms, limit %.0f ms, %.2f times the p99 alone: %s\n", p99,
                kTargetP99Ms, p99 / twbench::percentile(alone.ms, 0.99),
                gates.mark("join p99 with the crowd", p99 <= kTargetP99Ms));
    if (crowd < 2000)
        std::printf("note: %d other members, not 2,000: the server admits %d WebSocket connections in all\n", crowd,
                    kDefaultCrowd + kJoiners);
    const int verdict = gates.finish();

    ::kill(server_pid, SIGINT);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
    server_pid = -1;
    SSL_CTX_free(tls);
    std::filesystem::remove_all(dir);
    return verdict;
}
