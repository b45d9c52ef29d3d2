#pragma once
// What the SFU benchmarks share: the built relay started with its SFU on
// loopback in development mode, fed control lines through a pipe, its
// clients joined through them, and its CPU time and memory read from /proc.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "relay/sfu_client.hpp"

namespace twbench {

[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    std::exit(2);
}

// CPU time of every thread of the process, in seconds.
inline double thread_cpu_seconds(pid_t pid) {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e9;
    }
    return total;
}

inline long status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

inline std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A child process with its standard input and output as pipes.
struct Child {
    pid_t pid = -1;
    int input = -1;
    FILE* output = nullptr;

    std::string line() {
        char* text = nullptr;
        std::size_t size = 0;
        const auto n = ::getline(&text, &size, output);
        std::string out = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
        std::free(text);
        return out;
    }
    void write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const auto n = ::write(input, text.data() + done, text.size() - done);
            if (n <= 0) die("a child's input closed");
            done += static_cast<std::size_t>(n);
        }
    }
    void stop() {
        ::close(input);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::fclose(output);
    }
};

// Standard error goes to /dev/null.
inline Child spawn(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return {pid, in[1], ::fdopen(out[0], "r")};
}

inline std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The relay with its SFU, ready: the built one unless another is named. A
// port free when chosen may be taken before the relay binds it by another
// program running alongside: then it tries another.
inline Child start_sfu_relay(const std::string& binary = TW_RELAY_BIN) {
    const int low = 20000 + static_cast<int>(::getpid() % 30) * 1000;
    std::string status;
    for (int attempt = 0; attempt < 5; ++attempt) {
        Child relay = spawn({binary});
        relay.write(tw::json_compact(tw::Json{{"secret", "4f1c2b9d8e7a6f5041322314a5b6c7d8e9f00112233445566778899aabbccdd"},
                                              {"port", free_udp_port()},
                                              {"publicIP", "127.0.0.1"},
                                              {"bind", "127.0.0.1"},
                                              {"minPort", low},
                                              {"maxPort", low + 999},
                                              {"maxMbps", 10000},
                                              {"development", true},
                                              {"sfu", true}}) +
                    "\n");
        status = relay.line();
        if (status.find("\"ready\"") != std::string::npos) return relay;
        relay.stop();
        if (status.find("already in use") == std::string::npos) break;
    }
    die("the relay did not start: " + status);
}

// Joins `client` as peer `n` at `slot` of room `room` with `offer`, and
// connects it.
inline void join(Child& relay, twtest::SfuClient& client, int n, int room, int slot, const std::string& offer) {
    const tw::Json request = {{"id", std::string("j").append(std::to_string(n))}, {"op", "join"},
                              {"peer", uuid(n)},                {"room", uuid(1000 + room)},
                              {"session", uuid(2000 + n)},      {"slot", slot},
                              {"sdp", offer}};
    relay.write(tw::json_compact(request) + "\n");
    const auto reply = tw::parse_json(relay.line());
    if (!reply || (*reply)["ok"] != true) die("join refused");
    if (!client.connect((*reply)["sdp"].get<std::string>())) die("a client did not connect");
}

}  // namespace twbench
