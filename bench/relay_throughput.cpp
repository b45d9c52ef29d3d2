// Relayed packets of the companion relay against Debian's coturn
// (turnserver), side by side on the same load over loopback: 16
// turnutils_uclient processes with 32 allocations each (512 in all, the
// relay's total limit), every client sending 160-byte packets to its partner
// through both allocations with Send and Data indications, one every 5 ms. A
// packet counts as delivered when it reached the partner client. Each round
// starts both servers fresh, so allocations left by the clients of one round
// do not count against the next. Printed for each server and round: packets
// sent and delivered (and so lost), the server's CPU-seconds, delivered
// packets per CPU-second and per wall-clock second of the load, and the
// datagrams the kernel dropped for full receive buffers meanwhile; then the
// medians over the rounds, their ratios, and the highest resident memory
// each server reached while holding the 512 allocations.
//
// The clients pace themselves (one packet every 5 ms a client), and a
// uclient process starts its clients' sending over a few seconds and
// winds it down likewise: at that pace both servers keep up, so each
// delivers at whatever pace the clients manage, and the wall-clock rate of
// a paced load measures the clients, not the server (the two servers came
// within a percent of each other either way, by the clients' timing). So
// each round runs the same load twice for each server: paced, for what is
// delivered and its CPU cost, and unpaced (the same clients and messages,
// with no wait between a client's packets), for the packets delivered per
// wall-clock second. Unpaced, with 2000 messages a client, the clients send
// at about twice what coturn carries: a server that keeps up delivers at the
// clients' own limit (the clients' pace is printed beside what was
// delivered), one that does not delivers what it manages, and a packet it
// drops does not count. With few messages a client (the default 200) the
// clients' staggered start still sets the pace, unpaced too, and the figure
// tells only what each server lost of it. The rate is taken over the load itself: from the moment 1% of the
// run's UDP datagrams (in this network namespace, read every millisecond)
// have passed to the moment 99.5% have, against the same share of the
// delivered packets, so the clients' connecting and their once-a-second
// look at their progress do not decide it. Beside it are printed the
// clients' own pace over the same span, the whole run's time, and the
// clients' own mean round trip through the server, which shows how
// promptly it delivers.
//
// Gates, on the medians, each printed with PASS or FAILED beside its ratio
// and the verdict last: on the paced load the relay delivers at least
// 99.9% of what coturn delivers and at least 1.5 times coturn's packets per
// CPU-second; on the unpaced one at least coturn's delivered packets per
// wall-clock second. coturn runs its default relay threads (one per
// processor); the relay its default network threads (one per processor, at
// most four for TURN, or TESSELLWIND_RELAY_THREADS).
//
// The two servers take turns in each round, one first in a round and the
// other first in the next, so that the machine's other load falls on both
// alike.
//
// Usage: bench_relay_throughput [rounds] [messages per client] [relay binary]
// (defaults 3, 200 and the built relay; another binary shows an earlier
// build's figures). Exit status 0 when the gates hold, 1 otherwise. Run it in a
// network namespace of its own, so that the kernel's drop and datagram
// counts are this load's and no other server uses the loopback ports:
//   unshare -n sh -c 'ip link set lo up; bench_relay_throughput 3 2000'

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "gates.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kProcesses = 16;
// turnutils_uclient -y makes two allocations per client it is asked for.
constexpr int kClientsPerProcess = 16;
constexpr int kAllocationsPerProcess = 2 * kClientsPerProcess;
constexpr int kPacketBytes = 160;
// Milliseconds between a client's packets: paced, and with no wait.
constexpr int kPacedInterval = 5;
constexpr int kUnpaced = 0;
const std::string kSecret = "4f1c2b9d8e7a6f5041322314a5b6c7d8e9f00112233445566778899aabbccdd";

std::vector<pid_t> children;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_relay_throughput: %s\n", why.c_str());
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    std::exit(1);
}

std::uint16_t free_port() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool tcp_free = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(udp);
        ::close(tcp);
        const auto port = ntohs(a.sin_port);
        if (tcp_free && port >= 1024 && port < 60000) return port;
    }
    die("no free port");
}

// Starts argv with standard error discarded; standard input and output are
// handed back as pipes when asked for.
pid_t spawn(const std::vector<std::string>& argv, int* input, int* output) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((input && ::pipe(in) != 0) || (output && ::pipe(out) != 0)) die("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(input ? in[0] : null, 0);
        ::dup2(output ? out[1] : null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (input) ::close(in[0]), *input = in[1];
    if (output) ::close(out[1]), *output = out[0];
    children.push_back(pid);
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(children, pid);
}

// CPU time of every thread of the process, in seconds.
double cpu_seconds(pid_t pid) {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e9;
    }
    return total;
}

long status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

// Waits until a STUN Binding request to the port is answered.
bool answers_stun(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
        ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        answered = ::poll(&p, 1, 100) == 1;
    }
    ::close(fd);
    return answered;
}

// The relay keeps running as long as its standard input stays open.
int relay_input = -1;

pid_t start_relay(const std::string& binary, std::uint16_t port) {
    int output = -1;
    int& input = relay_input;
    const pid_t pid = spawn({binary}, &input, &output);
    const tw::Json config = {{"secret", kSecret},  {"port", port},      {"publicIP", "127.0.0.1"},
                             {"bind", "127.0.0.1"}, {"minPort", 41000}, {"maxPort", 42999},
                             {"maxMbps", 10000},    {"development", true}};
    const std::string line = tw::json_compact(config) + "\n";
    if (::write(input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("relay took no configuration");
    std::string status;
    char c = 0;
    pollfd p{output, POLLIN, 0};
    while (::poll(&p, 1, 10'000) == 1 && ::read(output, &c, 1) == 1 && c != '\n') status.push_back(c);
    if (status.find("\"status\":\"ready\"") == std::string::npos) die("relay did not start: " + status);
    ::close(output);
    return pid;
}

pid_t start_coturn(std::uint16_t port) {
    const pid_t pid = spawn({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                             "--listening-port=" + std::to_string(port), "--min-port=43000", "--max-port=44999",
                             "--use-auth-secret", "--static-auth-secret=" + kSecret, "--realm=tessellwind",
                             "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp-relay",
                             "--no-stdout-log", "--log-file=/dev/null"},
                            nullptr, nullptr);
    if (!answers_stun(port)) die("coturn did not start");
    return pid;
}

// One of the kernel's UDP counters for this network namespace.
long udp_counter(const std::string& key) {
    std::ifstream in("/proc/net/snmp");
    std::string header, values;
    while (std::getline(in, header) && std::getline(in, values)) {
        if (!header.starts_with("Udp:")) continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number) {
            if (name == key) return std::strtol(number.c_str(), nullptr, 10);
        }
    }
    return 0;
}

// Datagrams the kernel dropped for a full receive buffer, in this network
// namespace since it started.
long receive_buffer_drops() { return udp_counter("RcvbufErrors"); }

// The share of a run's datagrams between which the load's span is taken.
constexpr double kSpanFrom = 0.01;
constexpr double kSpanTo = 0.995;

struct Figures {
    long sent = 0;
    long delivered = 0;
    double cpu = 0;
    // From starting the clients to the last one ending.
    double wall = 0;
    // The load's span: between kSpanFrom and kSpanTo of the run's datagrams.
    double span = 0;
    long kernel_drops = 0;
    long peak_rss_kib = 0;
    // The clients' own mean round trip of a packet through the server, over
    // their processes: how promptly it delivers at their pace.
    double round_trip_ms = 0;
    double per_cpu_second() const { return cpu > 0 ? static_cast<double>(delivered) / cpu : 0; }
    double per_wall_second() const {
        return span > 0 ? (kSpanTo - kSpanFrom) * static_cast<double>(delivered) / span : 0;
    }
    // The clients' pace over the same span: a server that keeps up delivers at it.
    double sent_per_wall_second() const {
        return span > 0 ? (kSpanTo - kSpanFrom) * static_cast<double>(sent) / span : 0;
    }
    double delivered_share() const { return sent > 0 ? static_cast<double>(delivered) / static_cast<double>(sent) : 0; }
};

// The number after `key` in the last place a client's log has it.
long last_count(const std::string& text, const std::string& key) {
    const auto at = text.rfind(key);
    if (at == std::string::npos) die("a client reported no " + key + "\n" + text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
    return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// Runs the uclient load against the server on `port` and measures it.
Figures load(pid_t server, std::uint16_t port, int messages, int interval, const fs::path& logs) {
    std::ostringstream script;
    for (int i = 0; i < kProcesses; ++i) {
        char tag[33];
        std::snprintf(tag, sizeof tag, "%032x", i + 1);
        script << "turnutils_uclient -y -s -c -n " << messages << " -m " << kClientsPerProcess << " -l "
               << kPacketBytes << " -z " << interval << " -W " << kSecret << " -u " << tag << " -p " << port << " 127.0.0.1 > "
               << (logs / (std::to_string(i) + ".log")).string() << " 2>&1 &\n";
    }
    script << "wait\n";
    const double before = cpu_seconds(server);
    const long drops_before = receive_buffer_drops();
    const auto started = std::chrono::steady_clock::now();
    // The namespace's received datagrams over time, for the load's span.
    std::vector<std::pair<double, long>> traffic;
    std::atomic<bool> loading{true};
    std::thread sampler([&] {
        while (loading.load()) {
            traffic.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                                 udp_counter("InDatagrams"));
            std::this_thread::sleep_for(1ms);
        }
    });
    const int status = std::system(script.str().c_str());
    loading = false;
    sampler.join();
    if (status != 0) die("the clients failed");
    Figures f;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!traffic.empty()) {
        const long first = traffic.front().second;
        const double total = static_cast<double>(traffic.back().second - first);
        const auto reached = [&](double share) {
            for (const auto& [at, count] : traffic) {
                if (static_cast<double>(count - first) >= share * total) return at;
            }
            return traffic.back().first;
        };
        f.span = reached(kSpanTo) - reached(kSpanFrom);
    }
    f.cpu = cpu_seconds(server) - before;
    f.kernel_drops = receive_buffer_drops() - drops_before;
    f.peak_rss_kib = status_kib(server, "VmHWM");
    for (int i = 0; i < kProcesses; ++i) {
        std::ifstream in(logs / (std::to_string(i) + ".log"));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        f.sent += last_count(text, "tot_send_msgs=");
        f.delivered += last_count(text, "tot_recv_msgs=");
        const auto at = text.rfind("Average round trip delay ");
        if (at != std::string::npos) {
            f.round_trip_ms += std::strtod(text.c_str() + at + 25, nullptr) / kProcesses;
        }
    }
    return f;
}

void print_round(const char* name, const Figures& f) {
    std::printf("  %-6s sent %ld, delivered %ld (%.2f%%, %ld lost), kernel drops %ld; %.3f CPU-s: %.0f/CPU-s; "
                "load %.2f s: %.0f/s delivered of the clients' %.0f/s sent (whole run %.2f s); round trip %.3f ms\n",
                name, f.sent, f.delivered, 100 * f.delivered_share(), f.sent - f.delivered, f.kernel_drops, f.cpu,
                f.per_cpu_second(), f.span, f.per_wall_second(), f.sent_per_wall_second(), f.wall, f.round_trip_ms);
}

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int messages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const fs::path logs = fs::temp_directory_path() / ("bench_relay_throughput." + std::to_string(::getpid()));
    fs::create_directories(logs);

    const std::string binary = argc > 3 ? argv[3] : TW_RELAY_BIN;

    // Paced and unpaced, each on a fresh server.
    std::vector<Figures> ours, theirs, ours_unpaced, theirs_unpaced;
    for (int round = 0; round < rounds; ++round) {
        const auto run_relay = [&](int interval, std::vector<Figures>& into) {
            const std::uint16_t relay_port = free_port();
            const pid_t relay = start_relay(binary, relay_port);
            into.push_back(load(relay, relay_port, messages, interval, logs));
            stop(relay);
            ::close(relay_input);
        };
        const auto run_coturn = [&](int interval, std::vector<Figures>& into) {
            const std::uint16_t coturn_port = free_port();
            const pid_t coturn = start_coturn(coturn_port);
            into.push_back(load(coturn, coturn_port, messages, interval, logs));
            stop(coturn);
        };
        if (round % 2 == 0) {
            run_relay(kPacedInterval, ours);
            run_coturn(kPacedInterval, theirs);
            run_relay(kUnpaced, ours_unpaced);
            run_coturn(kUnpaced, theirs_unpaced);
        } else {
            run_coturn(kPacedInterval, theirs);
            run_relay(kPacedInterval, ours);
            run_coturn(kUnpaced, theirs_unpaced);
            run_relay(kUnpaced, ours_unpaced);
        }

        std::printf("round %d, paced:\n", round + 1);
        print_round("relay", ours.back());
        print_round("coturn", theirs.back());
        std::printf("round %d, unpaced:\n", round + 1);
        print_round("relay", ours_unpaced.back());
        print_round("coturn", theirs_unpaced.back());
        std::fflush(stdout);
    }
    fs::remove_all(logs);

    const auto med = [](const std::vector<Figures>& figures, auto field) {
        std::vector<double> values;
        for (const auto& f : figures) values.push_back(field(f));
        return median(values);
    };
    const auto delivered = [](const Figures& f) { return static_cast<double>(f.delivered); };
    const auto lost = [](const Figures& f) { return static_cast<double>(f.sent - f.delivered); };
    const auto per_cpu = [](const Figures& f) { return f.per_cpu_second(); };
    const auto per_wall = [](const Figures& f) { return f.per_wall_second(); };
    const auto rss = [](const Figures& f) { return static_cast<double>(f.peak_rss_kib); };
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    const double delivered_ratio = ratio(med(ours, delivered), med(theirs, delivered));
    const double cpu_ratio = ratio(med(ours, per_cpu), med(theirs, per_cpu));
    const double wall_ratio = ratio(med(ours_unpaced, per_wall), med(theirs_unpaced, per_wall));
    std::printf("medians of %d rounds (%d-byte packets, %d allocations, %d messages a client), paced (one every %d "
                "ms a client):\n",
                rounds, kPacketBytes, kProcesses * kAllocationsPerProcess, messages, kPacedInterval);
    twbench::Gates gates;
    std::printf("  delivered        relay %10.0f  coturn %10.0f  ratio %.4f (gate 0.999) %s\n", med(ours, delivered),
                med(theirs, delivered), delivered_ratio, gates.mark("paced delivered", delivered_ratio >= 0.999));
    std::printf("  lost             relay %10.0f  coturn %10.0f\n", med(ours, lost), med(theirs, lost));
    std::printf("  per CPU-second   relay %10.0f  coturn %10.0f  ratio %.2f (gate 1.5) %s\n", med(ours, per_cpu),
                med(theirs, per_cpu), cpu_ratio, gates.mark("paced per CPU-second", cpu_ratio >= 1.5));
    std::printf("  whole run        relay %9.2fs  coturn %9.2fs\n", med(ours, [](const Figures& f) { return f.wall; }),
                med(theirs, [](const Figures& f) { return f.wall; }));
    std::printf("  round trip       relay %8.3fms  coturn %8.3fms\n", med(ours, [](const Figures& f) { return f.round_trip_ms; }),
                med(theirs, [](const Figures& f) { return f.round_trip_ms; }));
    std::printf("  per wall second  relay %10.0f  coturn %10.0f  ratio %.3f (the clients' pace)\n", med(ours, per_wall),
                med(theirs, per_wall), ratio(med(ours, per_wall), med(theirs, per_wall)));
    std::printf("unpaced, the same clients with no wait between their packets:\n");
    std::printf("  delivered        relay %10.0f  coturn %10.0f  (relay %.2f%%, coturn %.2f%% of what was sent)\n",
                med(ours_unpaced, delivered), med(theirs_unpaced, delivered),
                100 * med(ours_unpaced, [](const Figures& f) { return f.delivered_share(); }),
                100 * med(theirs_unpaced, [](const Figures& f) { return f.delivered_share(); }));
    std::printf("  per wall second  relay %10.0f  coturn %10.0f  ratio %.3f (gate 1.0) %s\n",
                med(ours_unpaced, per_wall), med(theirs_unpaced, per_wall), wall_ratio,
                gates.mark("unpaced per wall second", wall_ratio >= 1.0));
    std::printf("peak resident memory with %d allocations: relay %.0f KiB, coturn %.0f KiB\n",
                kProcesses * kAllocationsPerProcess, med(ours, rss), med(theirs, rss));
    return gates.finish();
}
