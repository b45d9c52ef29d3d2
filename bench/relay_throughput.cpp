// Relayed packets per CPU-second of the companion relay against Debian's
// coturn (turnserver), side by side on the same load over loopback: 16
// turnutils_uclient processes with 32 allocations each (512 in all, the
// relay's total limit), every client sending 160-byte packets to its partner
// through both allocations with Send and Data indications. A packet counts as
// relayed when it reached the partner client. Each round starts both servers
// fresh, so allocations left by the clients of one round do not count against
// the next; the figures are the medians over the rounds, with the highest
// resident memory each server reached while holding the 512 allocations.
//
// Usage: bench_relay_throughput [rounds] [messages per client]   (defaults 3
// and 200). Run it in a network namespace of its own when other servers use
// the loopback ports:  unshare -n sh -c 'ip link set lo up; bench_relay_throughput'

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kProcesses = 16;
// turnutils_uclient -y makes two allocations per client it is asked for.
constexpr int kClientsPerProcess = 16;
constexpr int kAllocationsPerProcess = 2 * kClientsPerProcess;
constexpr int kPacketBytes = 160;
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

pid_t start_relay(std::uint16_t port) {
    int output = -1;
    int& input = relay_input;
    const pid_t pid = spawn({TW_RELAY_BIN}, &input, &output);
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

struct Figures {
    long delivered = 0;
    double cpu = 0;
    long peak_rss_kib = 0;
    double per_cpu_second() const { return cpu > 0 ? static_cast<double>(delivered) / cpu : 0; }
};

// Runs the uclient load against the server on `port` and measures it.
Figures load(pid_t server, std::uint16_t port, int messages, const fs::path& logs) {
    std::ostringstream script;
    for (int i = 0; i < kProcesses; ++i) {
        char tag[33];
        std::snprintf(tag, sizeof tag, "%032x", i + 1);
        script << "turnutils_uclient -y -s -c -n " << messages << " -m " << kClientsPerProcess << " -l "
               << kPacketBytes << " -z 5 -W " << kSecret << " -u " << tag << " -p " << port << " 127.0.0.1 > "
               << (logs / (std::to_string(i) + ".log")).string() << " 2>&1 &\n";
    }
    script << "wait\n";
    const double before = cpu_seconds(server);
    if (std::system(script.str().c_str()) != 0) die("the clients failed");
    Figures f;
    f.cpu = cpu_seconds(server) - before;
    f.peak_rss_kib = status_kib(server, "VmHWM");
    for (int i = 0; i < kProcesses; ++i) {
        std::ifstream in(logs / (std::to_string(i) + ".log"));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto at = text.rfind("tot_recv_msgs=");
        if (at == std::string::npos) die("a client reported nothing:\n" + text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
        f.delivered += std::strtol(text.c_str() + at + 14, nullptr, 10);
    }
    return f;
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

    std::vector<double> ours_rate, theirs_rate;
    std::vector<long> ours_rss, theirs_rss;
    for (int round = 0; round < rounds; ++round) {
        const std::uint16_t relay_port = free_port();
        const pid_t relay = start_relay(relay_port);
        const Figures ours = load(relay, relay_port, messages, logs);
        stop(relay);
        ::close(relay_input);

        const std::uint16_t coturn_port = free_port();
        const pid_t coturn = start_coturn(coturn_port);
        const Figures theirs = load(coturn, coturn_port, messages, logs);
        stop(coturn);

        std::printf("round %d: relay %ld packets in %.3f CPU-s (%.0f/s), coturn %ld packets in %.3f CPU-s (%.0f/s)\n",
                    round + 1, ours.delivered, ours.cpu, ours.per_cpu_second(), theirs.delivered, theirs.cpu,
                    theirs.per_cpu_second());
        std::fflush(stdout);
        ours_rate.push_back(ours.per_cpu_second());
        theirs_rate.push_back(theirs.per_cpu_second());
        ours_rss.push_back(ours.peak_rss_kib);
        theirs_rss.push_back(theirs.peak_rss_kib);
    }
    fs::remove_all(logs);

    const double ours = median(ours_rate), theirs = median(theirs_rate);
    std::printf("relayed packets per CPU-second (median of %d, %d-byte packets, %d allocations):\n", rounds,
                kPacketBytes, kProcesses * kAllocationsPerProcess);
    std::printf("  relay  %10.0f\n  coturn %10.0f\n  ratio  %10.2f (relay / coturn)\n", ours, theirs,
                theirs > 0 ? ours / theirs : 0.0);
    std::printf("peak resident memory with %d allocations: relay %ld KiB, coturn %ld KiB\n",
                kProcesses * kAllocationsPerProcess, median(ours_rss), median(theirs_rss));
    return 0;
}
