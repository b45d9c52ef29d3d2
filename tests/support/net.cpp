/*
 * Finds ports by binding sockets and closing them again, and runs command line tools through
 * run_process. Nothing stays reserved after a port is returned, so another process can take it
 * before the caller does. make_tls_files and curl both go through run_tool, which supplies the
 * absolute path.
 */
#include "support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace twtest {

std::uint16_t free_port(bool ipv6) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Large enough for either family, and zeroed so that the port stays 0 and the kernel picks
    // one.
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    // The port sits in network byte order in both address types.
    return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

TlsFiles make_tls_files(const std::filesystem::path& dir, const std::string& kind, const std::string& stem) {
    TlsFiles files{dir / (stem + ".pem"), dir / (stem + "-key.pem")};
    std::vector<std::string> args = {"req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                                     "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
                                     "-keyout", files.key.string(), "-out", files.cert.string()};
    // The key options must follow the "req" subcommand, hence the insertion at index 1. Any kind
    // other than "rsa" gets a P-256 key.
    if (kind == "rsa") {
        args.insert(args.begin() + 1, {"-newkey", "rsa:2048"});
    } else {
        args.insert(args.begin() + 1, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    auto r = run_tool("openssl", args);
    if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
    return files;
}

ProcessResult curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    // -S brings error messages back despite -s, so a failed transfer still explains itself in the
    // result's `err`.
    std::vector<std::string> all = {"-s", "-S"};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool("curl", all, timeout);
}

ProcessResult run_tool(const std::string& name, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout, const std::string& input) {
    // run_process starts programs with execve, which does not search PATH.
    std::vector<std::string> argv = {"/usr/bin/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {}, {}, timeout, input);
}

namespace {

// Leaves SO_REUSEADDR off, so a TCP port with connections still in TIME_WAIT counts as taken. A
// failure to create the socket counts as taken too.
bool bindable_on_any_address(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

std::uint16_t free_port_pair() {
    // A fresh seed per call keeps parallel test processes from trying the same ports in the same
    // order.
    std::mt19937 random(std::random_device{}());
    // The upper bound leaves room for the neighbour: 31,998 pairs with 31,999, still below 32,768,
    // where Linux's outgoing range starts by default.
    std::uniform_int_distribution<int> pick(20'000, 31'998);
    for (int attempt = 0; attempt < 1'000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (bindable_on_any_address(SOCK_STREAM, port) && bindable_on_any_address(SOCK_STREAM, port + 1) &&
            bindable_on_any_address(SOCK_DGRAM, port))
            return port;
    }
    throw std::runtime_error("no free port pair");
}

}  // namespace twtest
