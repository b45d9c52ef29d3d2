#pragma once
// A configured community in a temporary directory and a running `serve` of
// the real binary, for the end-to-end tests of serving.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace twtest {

inline constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";

inline nlohmann::json community_config() {
    auto key = tw::random_bytes(32);
    return {
        {"id", kCommunityId},
        {"issuer", "http://127.0.0.1:8787"},
        {"name", "Harbour"},
        {"publicJwk",
         {{"kty", "EC"},
          {"crv", "P-256"},
          {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
          {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}}},
        // The relay has tests of its own; elsewhere it would only add lines.
        {"relay", {{"enabled", false}}},
        {"setupHash", std::string(64, 'a')},
        {"storageKey", tw::base64_encode(key.data(), key.size())},
    };
}

inline void write_config(const std::filesystem::path& path, const nlohmann::json& config) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << config.dump(2);
}

// A community directory with its server.json.
struct Community {
    TempDir dir;
    nlohmann::json config = community_config();
    Community() { write_config(config_path(), config); }
    std::filesystem::path config_path() const { return dir.path() / "server.json"; }
    void rewrite() { write_config(config_path(), config); }
};

struct ServeOptions {
    std::string host = "127.0.0.1";
    std::optional<TlsFiles> tls;
    std::vector<std::string> extra;
    EnvChanges env;
};

// A running `serve`. start() picks a free port and retries when another
// process took it in the meantime.
class Server {
public:
    Server(const Community& community, ServeOptions options = {}) : community_(community), options_(std::move(options)) {}

    // True once the ready line is out.
    bool start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_port(options_.host.find(':') != std::string::npos);
            std::vector<std::string> argv = {TW_SERVER_BIN, "serve", "--config", community_.config_path().string(),
                                             "--host", options_.host, "--port", std::to_string(port_)};
            if (options_.tls) {
                argv.insert(argv.end(), {"--tls-cert", options_.tls->cert.string(), "--tls-key", options_.tls->key.string()});
            }
            argv.insert(argv.end(), options_.extra.begin(), options_.extra.end());
            process_ = std::make_unique<ChildProcess>(argv, options_.env);
            if (process_->wait_for_stdout("ready at", std::chrono::seconds(20))) return true;
            if (process_->err().find("Address already in use") == std::string::npos) return false;
        }
        return false;
    }

    ChildProcess& process() { return *process_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        const bool v6 = options_.host.find(':') != std::string::npos;
        return std::string(options_.tls ? "https" : "http") + "://" + (v6 ? "[" + options_.host + "]" : options_.host) +
               ":" + std::to_string(port_) + path;
    }

    // Ctrl-C, and the exit status once the process has ended.
    std::optional<int> interrupt(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        process_->signal(SIGINT);
        return process_->wait(limit);
    }

private:
    const Community& community_;
    ServeOptions options_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// `serve` run to its end (for refusals).
inline ProcessResult serve_once(const Community& community, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"serve", "--config", community.config_path().string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_server(all);
}

}  // namespace twtest
