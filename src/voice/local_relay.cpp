#include "voice/local_relay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "platform/child_process.hpp"
#include "platform/fs.hpp"
#include "voice/relay_supervisor.hpp"

// Placed by the assembler around the relay's bytes.
extern "C" const std::uint8_t tw_relay_begin[];
extern "C" const std::uint8_t tw_relay_end[];

namespace tw {

std::span<const std::uint8_t> carried_relay() {
    return {tw_relay_begin, static_cast<std::size_t>(tw_relay_end - tw_relay_begin)};
}

bool local_relay_enabled(const Json& config) {
    const Json& relay_enabled = field(field(config, "relay"), "enabled");
    if (relay_enabled.is_boolean()) return relay_enabled.get<bool>();
    if (config.is_object() && (config.contains("turn") || config.contains("cloudflareTurn"))) return false;
    for (const Json& server : array_field(config, "iceServers")) {
        for (const Json& url : array_field(server, "urls")) {
            if (url.is_string() && url.get_ref<const std::string&>().starts_with("turn")) return false;
        }
    }
    return str_field(config, "issuer").starts_with("https:");
}

bool has_turn_relay(const IceProvider& provider) {
    if (provider.local_relay && provider.local_relay->available.load()) return true;
    if (provider.turn || provider.cloudflare_turn) return true;
    for (const Json& server : provider.static_servers) {
        for (const Json& url : array_field(server, "urls")) {
            if (!url.is_string()) continue;
            const auto& text = url.get_ref<const std::string&>();
            if (text.starts_with("turn:") || text.starts_with("turns:")) return true;
        }
    }
    return false;
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kReadyMessage = "Ready; external reachability depends on the host firewall and router";
constexpr auto kStatusDeadline = std::chrono::seconds(12);
constexpr std::size_t kMaxHostname = 253;
// The relay learns its secret from the configuration line only: the
// server's own TURN secrets stay out of its environment.
const std::vector<std::string> kWithheldVariables = {"TESSELLWIND_TURN_SECRET", "TESSELLWIND_TURN_SECRET_FILE",
                                                     "TESSELLWIND_CLOUDFLARE_TURN_KEY_ID",
                                                     "TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE"};

// A configured number that is a non-negative JSON integer, else `fallback`.
std::uint64_t setting(const Json& relay, std::string_view key, std::uint64_t fallback) {
    return unsigned_integer(field(relay, key)).value_or(fallback);
}

std::string text_setting(const Json& relay, std::string_view key, std::string fallback) {
    const Json& value = field(relay, key);
    return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

bool valid_hostname(std::string_view name) {
    if (name.size() > kMaxHostname) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Creates `dir` and any missing parents, each private to the server.
Result<void> create_private_directories(const fs::path& dir) {
    if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0) return {};
    if (errno == EEXIST) return {};
    if (errno != ENOENT) return fail(system_error_text(errno));
    if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error_text(errno));
    return {};
}

// The SHA-256 of the file at `path` (lower-case hexadecimal), read through
// one descriptor, which stays open for running exactly the bytes hashed.
Result<std::string> digest_through(const fs::path& path, Descriptor& opened) {
    opened.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened.fd < 0) return fail(system_error_text(errno));
    Sha256 hash;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(opened.fd, chunk, sizeof chunk);
        if (n == 0) return hex_encode(hash.finish());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        hash.update(chunk, static_cast<std::size_t>(n));
    }
}

// The carried relay on disk, written once per release and verified at every
// start; the descriptor it was verified through.
Result<void> verified_executable(const fs::path& data_dir, Descriptor& opened) {
    const auto carried = carried_relay();
    const std::string digest = sha256_hex({reinterpret_cast<const char*>(carried.data()), carried.size()});
    const fs::path dir = data_dir / "relay-runtime" / digest;
    if (auto made = create_private_directories(dir); !made) return made;
    const fs::path executable = dir / "tessellwind-relay.exe";
    struct stat existing;
    if (::stat(executable.c_str(), &existing) != 0) {
        // A failed write leaves its temporary file behind, under a name no
        // later start reuses.
        const fs::path temporary = dir / ("relay-" + new_uuid_v4() + ".tmp");
        bool created = false;
        if (auto written = write_new_file(temporary, {reinterpret_cast<const char*>(carried.data()), carried.size()},
                                          0700, created);
            !written) {
            return written;
        }
        if (::rename(temporary.c_str(), executable.c_str()) != 0) return fail(system_error_text(errno));
    }
    auto found = digest_through(executable, opened);
    if (!found) return fail(std::move(found.error()));
    if (*found != digest) return fail("Relay helper integrity check failed");
    return {};
}

struct Launched {
    ChildProcess child;
    asio::posix::stream_descriptor input;
    RelayLineReader output;
    std::vector<Json> urls;
    bool sfu = false;
};

// Starts the relay and waits for its status line; the child is killed
// again when this fails after the launch.
asio::awaitable<Result<Launched>> launch(const Json& config, const fs::path& data_dir, std::uint16_t listen_port,
                                         const std::optional<RelayTlsPair>& tls, std::string& secret) {
    Descriptor executable;
    if (auto verified = verified_executable(data_dir, executable); !verified) co_return fail(std::move(verified.error()));
    secret = hex_encode(random_bytes(32));
    auto startup = relay_startup_config(config, listen_port, secret, tls);
    if (!startup) co_return fail(std::move(startup.error()));

    auto child = ChildProcess::launch(executable.fd, kWithheldVariables);
    if (!child) co_return fail(std::move(child.error()));
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor input(executor, child->take_stdin());
    RelayLineReader output(asio::posix::stream_descriptor(executor, child->take_stdout()));

    const std::string line = json_compact(*startup) + "\n";
    boost::system::error_code ec;
    co_await asio::async_write(input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, kStatusDeadline);
    auto read = co_await (output.read_line(kMaxSfuReplyLine) || timer.async_wait(asio::use_awaitable));
    if (read.index() == 1) co_return fail("deadline has elapsed");
    auto status_line = std::move(std::get<0>(read));
    if (status_line.kind == RelayLineReader::Line::Kind::failed) co_return fail(std::move(status_line.text));
    auto status = parse_json(status_line.text, {.max_bytes = kMaxSfuReplyLine});
    if (!status) co_return fail("The bundled relay could not start");
    if (!is_text(field(*status, "status"), "ready")) {
        const Json& message = field(*status, "message");
        co_return fail(message.is_string() ? message.get<std::string>() : std::string("Voice relay startup failed"));
    }
    const auto urls = array_field(*status, "urls");
    if (urls.empty()) co_return fail("Missing relay addresses");
    std::cout << "Voice relay: UDP/TCP " << (*startup)["port"].dump() << ", UDP " << (*startup)["minPort"].dump()
              << "\u2013" << (*startup)["maxPort"].dump() << std::endl;
    co_return Launched{std::move(*child), std::move(input), std::move(output), {urls.begin(), urls.end()},
                       is_true(field(*status, "sfu"))};
}

}  // namespace

Result<Json> relay_startup_config(const Json& config, std::uint16_t listen_port, std::string_view secret,
                                  const std::optional<RelayTlsPair>& tls, const EnvLookup& env) {
    const Json& relay = field(config, "relay");
    const std::uint64_t port = setting(relay, "port", std::uint64_t{listen_port} + 1);
    if (port < 1024 || port > 65533) return fail("Choose a relay port between 1024 and 65533");
    const std::string_view issuer = str_field(config, "issuer");
    const Json& sfu_enabled = field(field(config, "sfu"), "enabled");
    Json line = {{"secret", secret},
                 {"port", port},
                 {"publicIP", text_setting(relay, "publicIP", "")},
                 {"bind", text_setting(relay, "bind", "0.0.0.0")},
                 {"minPort", setting(relay, "minPort", 40000)},
                 {"maxPort", setting(relay, "maxPort", 49999)},
                 {"maxMbps", setting(relay, "maxMbps", 250)},
                 {"development", issuer.size() >= 17 && issuer.starts_with("http://127.0.0.1:")},
                 {"sfu", !(sfu_enabled.is_boolean() && !sfu_enabled.get<bool>())}};

    std::optional<std::string> hostname;
    if (field(relay, "hostname").is_string()) {
        hostname = field(relay, "hostname").get<std::string>();
    } else if (auto from_env = env("TESSELLWIND_PUBLIC_HOST"); from_env && is_valid_utf8(*from_env)) {
        hostname = std::move(from_env);
    }
    if (hostname && !valid_hostname(*hostname)) return fail("Invalid relay hostname");
    if (hostname && tls) {
        line["certificate"] = tls->certificate.string();
        line["privateKey"] = tls->private_key.string();
        line["hostname"] = *hostname;
    }
    return line;
}

asio::awaitable<std::shared_ptr<RelayHandle>> start_local_relay(const Json& config, const fs::path& data_dir,
                                                                std::uint16_t listen_port,
                                                                const std::optional<RelayTlsPair>& tls) {
    auto handle = std::make_shared<RelayHandle>();
    std::string secret;
    auto launched = co_await launch(config, data_dir, listen_port, tls, secret);
    if (!launched) {
        handle->message = launched.error().message;
        std::cerr << "Voice relay unavailable: " << handle->message << std::endl;
        co_return handle;
    }
    auto channel = new_sfu_channel(launched->sfu);
    handle->urls = std::move(launched->urls);
    handle->secret = std::move(secret);
    handle->message = kReadyMessage;
    std::optional<SfuReceiver> receiver;
    if (launched->sfu) {
        handle->sfu = std::move(channel.channel);
        receiver = std::move(channel.receiver);
    }
    handle->available.store(true);
    asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                   relay_supervisor(std::move(launched->child), std::move(receiver), std::move(launched->input),
                                    std::move(launched->output), handle),
                   [](std::exception_ptr error) { log_failure("relay supervisor", error); });
    std::cout << "Community voice relay is running. Allow its listening port and UDP relay range through the host "
                 "firewall and router."
              << std::endl;
    co_return handle;
}

}  // namespace tw
