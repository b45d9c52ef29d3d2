#pragma once
// Network helpers for tests that talk to a server with independent clients:
// free ports, throwaway TLS pairs made with the openssl command line, and
// curl.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace twtest {

// A TCP port that was free a moment ago on the loopback address of the
// family (bind to port 0, read it, close). Callers retry on a collision.
std::uint16_t free_port(bool ipv6 = false);

// A port below the kernel's range for outgoing connections where TCP on the
// port and the next one and UDP on the port could all be bound on every IPv4
// address a moment ago: for the relay, which listens on a port and its TLS
// port beside it. Ports taken from the outgoing range would often find the
// neighbour in use by some client of a parallel test.
std::uint16_t free_port_pair();

struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A self-signed certificate for "localhost", 127.0.0.1 and ::1, with a key
// of the given kind ("ec" for P-256, "rsa" for RSA 2048), written into `dir`
// under `stem`.pem and `stem`-key.pem.
TlsFiles make_tls_files(const std::filesystem::path& dir, const std::string& kind = "ec",
                        const std::string& stem = "server");

// Runs curl with `args` (silent, no progress), at most `timeout`.
ProcessResult curl(const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs a program found in /usr/bin.
ProcessResult run_tool(const std::string& name, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20), const std::string& input = {});

}  // namespace twtest
