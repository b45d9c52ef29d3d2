/*
 * Feeds argument lists and a made-up environment to the command line parser and checks what comes
 * back. A parse gives either a command with its values or an exit with status, text and output
 * stream; two helpers unwrap the one a test expects and record a failure on the other. Usage
 * errors come first, then help and version, then the values that commands carry.
 */
#include "startup/cli.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using tw::CliExit;
using tw::Command;

// The parser sees this map in place of the process environment, so variables set on the machine
// running the tests do not reach it through the lookup. A name not in the map counts as unset,
// which differs from set but empty.
std::variant<Command, CliExit> parse(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {}) {
    return tw::parse_cli(args, [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

CliExit exit_of(const std::variant<Command, CliExit>& r) {
    EXPECT_TRUE(std::holds_alternative<CliExit>(r));
    // EXPECT does not stop the function, so an empty exit is returned where std::get would throw;
    // the caller's own checks then run on it.
    return std::holds_alternative<CliExit>(r) ? std::get<CliExit>(r) : CliExit{};
}

// T has to be one of the alternatives of Command and default-constructible, since a mismatch
// returns an empty T after recording the failure.
template <class T>
T command_of(const std::variant<Command, CliExit>& r) {
    // Reports the parser's own message, which says more than the "unexpected command" that follows
    // it.
    if (auto* e = std::get_if<CliExit>(&r)) ADD_FAILURE() << e->text;
    const auto* c = std::get_if<Command>(&r);
    if (!c || !std::holds_alternative<T>(*c)) {
        ADD_FAILURE() << "unexpected command";
        return T{};
    }
    return std::get<T>(*c);
}

TEST(Cli, UsageErrorsExitWithTwoOnStandardError) {
    // Numbers sit just outside their range: 65536 is one above the highest port, and
    // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold. The loop calls
    // args.back(), so an empty argument list cannot join this table.
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"--bogus"},
        {"serve", "--port", "65536"},
        {"serve", "--port", "-1"},
        {"serve", "--port", "80x"},
        {"serve", "--host", "localhost"},
        {"serve", "--config", "a.json", "--config", "b.json"},
        {"serve", "--config"},
        {"serve", "positional"},
        {"serve", "-c", "x"},
        {"check-store"},
        {"check-tls", "--cert", "c.pem"},
        {"setup", "--config", "s.json"},
        {"stage-update", "--manifest-url", "https://x", "--key", "k", "--target", "t", "--minimum-sequence",
         "18446744073709551616", "--destination", "d"},
        {"help", "nothing"},
    };
    for (const auto& args : cases) {
        auto e = exit_of(parse(args));
        EXPECT_EQ(e.status, 2) << args.back();
        EXPECT_TRUE(e.to_stderr) << args.back();
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test.
        EXPECT_EQ(e.text.rfind("error: ", 0), 0u) << e.text;
    }
}

TEST(Cli, UsageErrorsShowTheCommandsUsageLineAndTheOffendingValue) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The leading line breaks are part of the expectation: a blank line separates the error from
    // the usage line. The setup row gives --config and leaves out --name, yet its usage line names
    // both.
    const std::vector<Case> cases = {
        {{"serve", "--host", "localhost"}, "\n\nUsage: tessellwind-server serve [OPTIONS]\n"},
        {{"setup", "--config", "s.json"},
         "\n\nUsage: tessellwind-server setup [OPTIONS] --config <CONFIG> --name <NAME>\n"},
        {{"check-store"}, "\n\nUsage: tessellwind-server check-store --config <CONFIG>\n"},
        {{"serve", "--port", "70000"}, "'70000' for '--port <PORT>': 70000 is not in 0..=65535\n"},
    };
    for (const auto& c : cases) {
        auto e = exit_of(parse(c.args));
        EXPECT_NE(e.text.find(c.expected), std::string::npos) << e.text;
    }
}

// Status and stream are those of an error, although the text shows usage; asking for help
// explicitly gives status 0 on standard output.
TEST(Cli, NoArgumentsShowsHelpAsUsageError) {
    auto e = exit_of(parse({}));
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.to_stderr);
    EXPECT_NE(e.text.find("Usage: tessellwind-server <COMMAND>"), std::string::npos);
}

TEST(Cli, HelpAndVersionGoToStandardOutput) {
    auto version = exit_of(parse({"--version"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_FALSE(version.to_stderr);
    EXPECT_EQ(version.text, "tessellwind-server 0.2.0-rc.32\n");
    EXPECT_EQ(exit_of(parse({"-V"})).text, version.text);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"help"}, {"help", "serve"}, {"serve", "--help"}, {"setup", "-h"}}) {
        auto e = exit_of(parse(args));
        EXPECT_EQ(e.status, 0);
        EXPECT_FALSE(e.to_stderr);
    }
    auto root = exit_of(parse({"help"})).text;
    // Commands are listed in their declared order.
    auto pos = [&](const char* s) { return root.find(s); };
    // The two leading spaces tie the match to an indented list entry. A bare "serve" would already
    // be found inside "tessellwind-server" in the usage line.
    EXPECT_LT(pos("check-tls"), pos("  serve"));
    EXPECT_LT(pos("  serve"), pos("check-store"));
    EXPECT_LT(pos("check-store"), pos("  setup"));
    EXPECT_LT(pos("  setup"), pos("stage-update"));

    auto serve_long = exit_of(parse({"serve", "--help"})).text;
    EXPECT_NE(serve_long.find("Non-loopback listeners require both `--tls-cert` and `--tls-key`."), std::string::npos);
    EXPECT_NE(serve_long.find("[env: TESSELLWIND_SERVER_PORT=] [default: 8788]"), std::string::npos);
    // The short flag gives a briefer text: the paragraph on listeners that --help prints is left
    // out.
    auto serve_short = exit_of(parse({"serve", "-h"})).text;
    EXPECT_EQ(serve_short.find("Non-loopback"), std::string::npos);
}

// A value comes from the option if given, then from the environment, then from the default: 9100
// beats 9000, which beats 8788.
TEST(Cli, ServeDefaultsAndEnvironmentFallbacks) {
    auto plain = command_of<tw::ServeCommand>(parse({"serve"}));
    EXPECT_EQ(plain.config, "server.json");
    EXPECT_EQ(plain.host, "127.0.0.1");
    EXPECT_EQ(plain.port, 8788);
    EXPECT_FALSE(plain.tls);

    auto from_env = command_of<tw::ServeCommand>(parse({"serve"}, {{"TESSELLWIND_SERVER_PORT", "9000"},
                                                                   {"TESSELLWIND_SERVER_HOST", "::1"},
                                                                   {"TESSELLWIND_SERVER_CONFIG", "c.json"}}));
    EXPECT_EQ(from_env.port, 9000);
    EXPECT_EQ(from_env.host, "::1");
    EXPECT_EQ(from_env.config, "c.json");

    auto option_wins = command_of<tw::ServeCommand>(
        parse({"serve", "--port", "9100"}, {{"TESSELLWIND_SERVER_PORT", "9000"}}));
    EXPECT_EQ(option_wins.port, 9100);

    // Zero is the lower end of the port range and must arrive as a given value, not be taken for a
    // missing one and replaced by 8788.
    auto port_zero = command_of<tw::ServeCommand>(parse({"serve", "--port=0"}));
    EXPECT_EQ(port_zero.port, 0);

    // Values from the environment pass the same range check as options, so 70000 is a usage error
    // here too.
    EXPECT_EQ(exit_of(parse({"serve"}, {{"TESSELLWIND_SERVER_PORT", "70000"}})).status, 2);
}

TEST(Cli, TlsFilesArePairedOrDropped) {
    auto both = command_of<tw::ServeCommand>(parse({"serve", "--tls-cert", "c.pem", "--tls-key", "k.pem"}));
    ASSERT_TRUE(both.tls);
    EXPECT_EQ(both.tls->cert, "c.pem");
    EXPECT_EQ(both.tls->key, "k.pem");
    // The two halves of a pair may come from different sources, here an option and a variable.
    auto mixed = command_of<tw::ServeCommand>(parse({"serve", "--tls-cert", "c.pem"}, {{"TESSELLWIND_TLS_KEY", "k.pem"}}));
    EXPECT_TRUE(mixed.tls);
    // A certificate without a key is no parse error: tls stays empty and the other options are
    // kept, even with a host that is not loopback.
    auto lone = command_of<tw::ServeCommand>(parse({"serve", "--tls-cert", "c.pem", "--host", "0.0.0.0"}));
    EXPECT_FALSE(lone.tls);
    EXPECT_EQ(lone.host, "0.0.0.0");
}

TEST(Cli, OtherCommandsCarryTheirValues) {
    auto setup = command_of<tw::SetupCommand>(parse({"setup", "--config", "d/s.json", "--name", " My place "}));
    EXPECT_EQ(setup.config, "d/s.json");
    // The spaces around the name survive, so the parser does no trimming.
    EXPECT_EQ(setup.name, " My place ");
    EXPECT_EQ(setup.issuer, TESSELLWIND_PRODUCTION_ISSUER);

    auto stage = command_of<tw::StageUpdateCommand>(
        parse({"stage-update", "--manifest-url", "https://h/m.json", "--key", "k", "--target", "x86_64-linux",
               "--minimum-sequence", "18446744073709551615", "--destination", "out"}));
    // The largest accepted value, 2^64 - 1, is one below the number refused among the usage
    // errors. It must arrive exactly, which a signed or floating-point conversion on the way would
    // spoil.
    EXPECT_EQ(stage.minimum_sequence, UINT64_MAX);
    EXPECT_EQ(stage.target, "x86_64-linux");

    // The key is given before the certificate, so a mix-up by position would show as swapped
    // paths.
    auto tls = command_of<tw::CheckTlsCommand>(parse({"check-tls", "--key", "k.pem", "--cert", "c.pem"}));
    EXPECT_EQ(tls.cert, "c.pem");
    EXPECT_EQ(command_of<tw::CheckStoreCommand>(parse({"check-store", "--config=x.json"})).config, "x.json");
}

}  // namespace
