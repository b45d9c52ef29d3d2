#pragma once
// What the end-to-end benchmarks read about the processes they run: a free
// loopback port to start a server on, the server started, a process's
// resident memory from /proc and its CPU time from the kernel's clock of that
// process (to the nanosecond, its ended threads included).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace twbench {

// Starts `binary serve --config config --port port` in a child process,
// serving TLS with `tls_cert` and `tls_key` when they are given.
inline pid_t spawn_server(const std::string& binary, const std::string& config, std::uint16_t port,
                          const std::string& tls_cert = {}, const std::string& tls_key = {}) {
    const std::string port_text = std::to_string(port);
    const pid_t child = ::fork();
    if (child == 0) {
        if (tls_cert.empty())
            ::execl(binary.c_str(), binary.c_str(), "serve", "--config", config.c_str(), "--port", port_text.c_str(),
                    static_cast<char*>(nullptr));
        else
            ::execl(binary.c_str(), binary.c_str(), "serve", "--config", config.c_str(), "--port", port_text.c_str(),
                    "--tls-cert", tls_cert.c_str(), "--tls-key", tls_key.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    return child;
}

// A port the kernel just handed out on 127.0.0.1, free again for a server.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline long rss_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
    return 0;
}

// User plus system time; 0 once the process is gone. The clock ticks of
// /proc/<pid>/stat (10 ms) are too coarse for a figure made of many short
// spans.
inline double cpu_seconds(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace twbench
