/*
 * Turns the argument list into either a filled-in command or an exit with a code and a text, and
 * prints nothing itself. One static table describes the commands and their options; parsing, help,
 * usage lines and complaints are drawn from it. parse_cli settles version, help and the command's
 * name, parse_command gathers text values from arguments, environment and defaults, and
 * build_command converts them, relying on the checks already made.
 */
#include "startup/cli.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <span>

#include "base/text.hpp"
#include "base/version.hpp"

namespace tw {

namespace {

// Selects the test check_value puts a value through; values stay text until build_command. A new
// kind needs a case there, else anything passes.
enum class ValueType { path, text, ip_address, port, u64 };

// A value is looked for on the command line, then in the variable `env`, then in `default_value`;
// `required` matters to parsing only when all three yield nothing.
struct OptionDefinition {
    const char* name;        // long name, without dashes
    const char* value_name;  // shown in help: --name <VALUE_NAME>
    ValueType type;
    bool required;
    const char* default_value;  // nullptr: none
    const char* env;            // nullptr: no fallback
};

struct CommandDefinition {
    const char* name;
    const char* about;
    const char* long_about;  // nullptr: the about text
    // In the order that usage, help and the list of missing arguments show them.
    std::vector<OptionDefinition> options;
};

// Built at the first call and kept until the program ends, so the pointers find_command hands out
// stay valid.
const std::vector<CommandDefinition>& command_definitions() {
    static const std::vector<CommandDefinition> definitions = {
        {"check-tls",
         "Verify that a PEM certificate and private key load as a TLS pair",
         nullptr,
         {{"cert", "CERT", ValueType::path, true, nullptr, nullptr},
          {"key", "KEY", ValueType::path, true, nullptr, nullptr}}},
        {"serve",
         "Run the community server",
         "Run the community server.\n\nNon-loopback listeners require both `--tls-cert` and `--tls-key`.",
         {{"config", "CONFIG", ValueType::path, false, "server.json", "TESSELLWIND_SERVER_CONFIG"},
          {"host", "HOST", ValueType::ip_address, false, "127.0.0.1", "TESSELLWIND_SERVER_HOST"},
          {"port", "PORT", ValueType::port, false, "8788", "TESSELLWIND_SERVER_PORT"},
          {"tls-cert", "TLS_CERT", ValueType::path, false, nullptr, "TESSELLWIND_TLS_CERT"},
          {"tls-key", "TLS_KEY", ValueType::path, false, nullptr, "TESSELLWIND_TLS_KEY"}}},
        {"check-store",
         "Verify the storage key and identity of an existing store",
         "Verify the storage key and identity of an existing store.\n\nDecrypts `community.enc` next to the "
         "configuration and checks that its community ID matches the configuration's.",
         {{"config", "CONFIG", ValueType::path, true, nullptr, nullptr}}},
        {"setup",
         "Create a new community configuration and one-time owner setup code",
         "Create a new community configuration and one-time owner setup code.\n\nAn existing configuration is left "
         "untouched.",
         {{"config", "CONFIG", ValueType::path, true, nullptr, nullptr},
          {"name", "NAME", ValueType::text, true, nullptr, nullptr},
          {"issuer", "ISSUER", ValueType::text, false, TESSELLWIND_PRODUCTION_ISSUER, nullptr}}},
        {"stage-update",
         "Download, verify and stage a signed release into a new directory",
         nullptr,
         {{"manifest-url", "MANIFEST_URL", ValueType::text, true, nullptr, nullptr},
          {"key", "KEY", ValueType::path, true, nullptr, nullptr},
          {"target", "TARGET", ValueType::text, true, nullptr, nullptr},
          {"minimum-sequence", "MINIMUM_SEQUENCE", ValueType::u64, true, nullptr, nullptr},
          {"destination", "DESTINATION", ValueType::path, true, nullptr, nullptr}}},
    };
    return definitions;
}

const std::string kAbout = "Tessellwind community server";

// Fills up to `width` with spaces; a longer text is returned whole, never cut.
std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string root_usage() { return std::string("Usage: ") + kProgramName + " <COMMAND>"; }

// Optional options are summed up and required ones spelled out: `serve` gives "serve [OPTIONS]",
// `setup` gives "setup [OPTIONS] --config <CONFIG> --name <NAME>".
std::string command_usage(const CommandDefinition& def) {
    std::string usage = std::string("Usage: ") + kProgramName + " " + def.name;
    if (std::any_of(def.options.begin(), def.options.end(), [](const auto& o) { return !o.required; }))
        usage += " [OPTIONS]";
    for (const auto& o : def.options)
        if (o.required) usage += std::string(" --") + o.name + " <" + o.value_name + ">";
    return usage;
}

std::string root_help() {
    std::string out = kAbout + "\n\n" + root_usage() + "\n\nCommands:\n";
    // 14 is the longest name, "stage-update" with 12 characters, plus two spaces; a longer name
    // needs a wider column here and in the "help" line.
    for (const auto& c : command_definitions()) out += "  " + pad(c.name, 14) + c.about + "\n";
    out += "  " + pad("help", 14) + "Print this message or the help of the given subcommand(s)\n";
    out += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
    return out;
}

std::string command_help(const CommandDefinition& def, bool long_form) {
    std::string out = long_form && def.long_about ? def.long_about : def.about;
    out += "\n\n" + command_usage(def) + "\n\nOptions:\n";
    std::vector<std::string> lefts;
    // The left column is as wide as its widest entry, so all entries are made before any is
    // written: for `check-tls` the widest is "    --cert <CERT>" with 17 characters, padded to 19.
    // The four leading spaces stand where "-h, " does, so that the long names line up.
    std::size_t width = std::string("-h, --help").size();
    for (const auto& o : def.options) {
        lefts.push_back(std::string("    --") + o.name + " <" + o.value_name + ">");
        width = std::max(width, lefts.back().size());
    }
    for (std::size_t i = 0; i < def.options.size(); ++i) {
        const auto& o = def.options[i];
        std::string line = "  " + pad(lefts[i], width + 2);
        std::string notes;
        if (o.env) notes += std::string("[env: ") + o.env + "=]";
        if (o.default_value) notes += std::string(notes.empty() ? "" : " ") + "[default: " + o.default_value + "]";
        line += notes;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    out += "  " + pad("-h, --help", width + 2) + "Print help\n";
    return out;
}

// The caller picks the usage line: the command's own once the command is known, the root one
// before that.
CliExit usage_error(const std::string& message, const std::string& usage) {
    return CliExit{2, "error: " + message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n", true};
}

// Matches whole names only; null for any other, "help" included, which the table does not list.
const CommandDefinition* find_command(const std::string& name) {
    for (const auto& c : command_definitions())
        if (name == c.name) return &c;
    return nullptr;
}

// Checks a value against its type; returns the complaint, or empty.
std::string check_value(const OptionDefinition& o, const std::string& value) {
    switch (o.type) {
        case ValueType::path:
            return value.empty() ? "a value is required but none was supplied" : "";
        case ValueType::text:
            return is_valid_utf8(value) ? "" : "invalid UTF-8 was detected in one or more arguments";
        case ValueType::ip_address: {
            // Sixteen bytes hold an IPv6 address, the larger of the two forms; only the syntax
            // counts, so the bytes are not used. A host name such as "localhost" matches neither
            // form and is refused.
            unsigned char buf[16];
            if (inet_pton(AF_INET, value.c_str(), buf) == 1 || inet_pton(AF_INET6, value.c_str(), buf) == 1)
                return "";
            return "invalid IP address syntax";
        }
        case ValueType::port:
        case ValueType::u64: {
            // Ports are parsed as 64 bits too, so that "70000" parses and then gets the message
            // about the range, while "18446744073709551616", one above the largest value, is too
            // large for either kind.
            std::uint64_t parsed = 0;
            const char* first = value.data();
            const char* last = value.data() + value.size();
            if (value.empty() || value[0] < '0' || value[0] > '9') return "invalid digit found in string";
            auto [ptr, ec] = std::from_chars(first, last, parsed);
            if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
            // Parsing stops at the first character that is no digit: "80a" yields 80 with `ptr`
            // short of the end, and would pass without this test.
            if (ec != std::errc() || ptr != last) return "invalid digit found in string";
            if (o.type == ValueType::port && parsed > 65535) return value + " is not in 0..=65535";
            return "";
        }
    }
    return "";
}

// Ignores parse errors, so it is only for text known to be a number: "80a" would come out as 80.
std::uint64_t to_u64(const std::string& value) {
    std::uint64_t parsed = 0;
    std::from_chars(value.data(), value.data() + value.size(), parsed);
    return parsed;
}

// Needs a value in `v` for each required option and each one with a default, since `at` throws on
// a missing key; parse_command sees to that. Only the TLS pair may be absent, hence `opt`.
Command build_command(const CommandDefinition& def, std::map<std::string, std::string>& v) {
    const std::string name = def.name;
    auto opt = [&](const char* key) -> std::optional<std::filesystem::path> {
        auto it = v.find(key);
        if (it == v.end()) return std::nullopt;
        return std::filesystem::path(it->second);
    };
    if (name == "check-tls") return CheckTlsCommand{v.at("cert"), v.at("key")};
    if (name == "serve") {
        // The cast loses nothing: check_value holds a given port to 65535, and the default is
        // 8788.
        ServeCommand s{v.at("config"), v.at("host"), static_cast<std::uint16_t>(to_u64(v.at("port"))), std::nullopt};
        auto cert = opt("tls-cert");
        auto key = opt("tls-key");
        // A lone certificate or key is dropped: serving then goes without TLS,
        // which a non-loopback address refuses later.
        if (cert && key) s.tls = TlsPair{*cert, *key};
        return s;
    }
    if (name == "check-store") return CheckStoreCommand{v.at("config")};
    if (name == "setup") return SetupCommand{v.at("config"), v.at("name"), v.at("issuer")};
    // Whatever name is left is taken for "stage-update", so a new command needs its own branch
    // above this line.
    return StageUpdateCommand{v.at("manifest-url"), v.at("key"), v.at("target"), to_u64(v.at("minimum-sequence")),
                              v.at("destination")};
}

std::variant<Command, CliExit> parse_command(const CommandDefinition& def, std::span<const std::string> args,
                                             const EnvLookup& env) {
    const std::string usage = command_usage(def);
    // Help wins over every other complaint, as it does in most tools.
    for (const auto& a : args) {
        // Values are searched as well: `setup --name -h` prints help and does not take "-h" as the
        // name.
        if (a == "-h") return CliExit{0, command_help(def, false), false};
        if (a == "--help") return CliExit{0, command_help(def, true), false};
        // Only ends the search for help; the loop below still refuses "--" itself as unexpected.
        if (a == "--") break;
    }
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 3 || arg.rfind("--", 0) != 0)
            return usage_error("unexpected argument '" + arg + "' found", usage);
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        // Splits at the first '=' only: `--name=a=b` gives the value "a=b". `--name=` gives an
        // empty value, which is not the same as none, so the next argument is left alone. The
        // value is copied before the name is cut.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionDefinition* o = nullptr;
        for (const auto& candidate : def.options)
            if (name == candidate.name) o = &candidate;
        if (!o) return usage_error("unexpected argument '--" + name + "' found", usage);
        const std::string shown = std::string("--") + o->name + " <" + o->value_name + ">";
        // Only the command line has filled `values` so far, so a variable set for the same option
        // is no duplicate.
        if (values.contains(o->name))
            return usage_error("the argument '" + shown + "' cannot be used multiple times", usage);
        if (!value) {
            if (i + 1 >= args.size())
                return usage_error("a value is required for '" + shown + "' but none was supplied", usage);
            // The next argument is the value whatever it looks like: `--config --port` sets the
            // path "--port". The increment keeps the loop from reading it again as an option.
            value = args[++i];
        }
        if (auto complaint = check_value(*o, *value); !complaint.empty())
            return usage_error("invalid value '" + *value + "' for '" + shown + "': " + complaint, usage);
        values[o->name] = *value;
    }
    // Gathered over the whole loop, so that one message names every missing option.
    std::string missing;
    for (const auto& o : def.options) {
        // A value from the command line wins, and the variable is then not read, so a bad one
        // there does no harm.
        if (values.contains(o.name)) continue;
        if (o.env) {
            // A variable that is set but empty counts as unset.
            if (auto from_env = env(o.env); from_env && !from_env->empty()) {
                if (auto complaint = check_value(o, *from_env); !complaint.empty())
                    return usage_error("invalid value '" + *from_env + "' for '--" + std::string(o.name) + " <" +
                                           o.value_name + ">': " + complaint,
                                       usage);
                values[o.name] = *from_env;
                continue;
            }
        }
        if (o.default_value) {
            // Stored without check_value, so the table itself must hold valid defaults.
            values[o.name] = o.default_value;
        } else if (o.required) {
            missing += std::string("\n  --") + o.name + " <" + o.value_name + ">";
        }
    }
    if (!missing.empty()) return usage_error("the following required arguments were not provided:" + missing, usage);
    return build_command(def, values);
}

}  // namespace

std::variant<Command, CliExit> parse_cli(const std::vector<std::string>& args, const EnvLookup& env) {
    // An empty command line gets the same help text as `--help`, but with exit code 2 instead of
    // 0. From here on args[0] exists.
    if (args.empty()) return CliExit{2, root_help(), true};
    const std::string& first = args[0];
    if (first == "-V" || first == "--version")
        return CliExit{0, std::string(kProgramName) + " " + kProgramVersion + "\n", false};
    if (first == "-h" || first == "--help") return CliExit{0, root_help(), false};
    if (first == "help") {
        if (args.size() == 1) return CliExit{0, root_help(), false};
        if (const auto* def = find_command(args[1]); def && args.size() == 2)
            return CliExit{0, command_help(*def, true), false};
        if (args[1] == "help" && args.size() == 2) return CliExit{0, root_help(), false};
        return usage_error("unrecognized subcommand '" + args[1] + "'", root_usage());
    }
    // The command must come first: `--port 80 serve` ends here, since options are known only per
    // command.
    if (first.rfind("-", 0) == 0) return usage_error("unexpected argument '" + first + "' found", root_usage());
    const CommandDefinition* def = find_command(first);
    if (!def) return usage_error("unrecognized subcommand '" + first + "'", root_usage());
    return parse_command(*def, std::span<const std::string>(args).subspan(1), env);
}

}  // namespace tw
