#pragma once
// The command line: five commands, long options only, each taking one value.
// parse_cli is pure so that it can be tested without a process; run_cli
// parses the process arguments and runs the chosen command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace tw {

class Runtime;

inline constexpr const char* kProgramName = "tessellwind-server";

struct CheckTlsCommand {
    std::filesystem::path cert;
    std::filesystem::path key;
};

struct TlsPair {
    std::filesystem::path cert;
    std::filesystem::path key;
};

struct ServeCommand {
    std::filesystem::path config;
    // An IPv4 or IPv6 literal, checked by the parser.
    std::string host;
    std::uint16_t port = 0;
    // Present only when both files were given.
    std::optional<TlsPair> tls;
};

struct CheckStoreCommand {
    std::filesystem::path config;
};

struct SetupCommand {
    std::filesystem::path config;
    std::string name;
    std::string issuer;
};

struct StageUpdateCommand {
    std::string manifest_url;
    std::filesystem::path key;
    std::string target;
    std::uint64_t minimum_sequence = 0;
    std::filesystem::path destination;
};

using Command = std::variant<CheckTlsCommand, ServeCommand, CheckStoreCommand, SetupCommand, StageUpdateCommand>;

// What the parser decided instead of a command: help or version text (status
// 0, standard output) or a usage error (status 2, standard error).
struct CliExit {
    int status = 0;
    std::string text;
    bool to_stderr = false;
};

std::variant<Command, CliExit> parse_cli(const std::vector<std::string>& args, const EnvLookup& env);

// Runs one parsed command to completion.
boost::asio::awaitable<Result<void>> run_command(Runtime& runtime, Command command);

}  // namespace tw
