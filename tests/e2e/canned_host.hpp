#pragma once
// A test certificate authority and a host that answers canned replies over
// TLS on 127.0.0.1 (tests/e2e/peers/release_host.py), for the server's
// outbound HTTPS clients.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace twtest {

// "ca.pem" and a leaf for 127.0.0.1 ("leaf.pem", "leaf.key") in `dir`.
inline void write_test_ca(const std::filesystem::path& dir) {
    const auto openssl = [&dir](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        auto r = run_process(args, {}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Test CA",
             "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"});
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", "leaf.key", "-out", "leaf.csr", "-addext", "subjectAltName=IP:127.0.0.1"});
    openssl({"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "leaf.pem", "-days", "1", "-copy_extensions", "copyall"});
}

// Starts the host with the leaf of write_test_ca; it reads `routes_file`
// (which must exist) anew for every request. Its base URL, or "" when it
// did not come up.
inline std::string start_canned_host(const std::filesystem::path& dir, const std::filesystem::path& routes_file,
                                     std::unique_ptr<ChildProcess>& host) {
    host = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/release_host.py",
        (dir / "leaf.pem").string(), (dir / "leaf.key").string(), routes_file.string()});
    auto line = host->wait_for_stdout("port ", std::chrono::seconds(10));
    return line ? "https://127.0.0.1:" + line->substr(line->find(' ') + 1) : std::string();
}

}  // namespace twtest
