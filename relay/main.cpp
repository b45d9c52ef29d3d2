// The companion relay: reads its configuration line, opens its listeners,
// reports one status line and then serves until its standard input ends.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/json.hpp"
#include "relay/config.hpp"
#include "relay/control.hpp"
#include "relay/network.hpp"
#include "relay/public_address.hpp"
#include "relay/sfu.hpp"
#include "relay/stun.hpp"
#include "relay/turn.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using tw::Json;

// Lines from standard input, keeping what follows a newline for the next one.
class LineReader {
public:
    enum class Status { line, end, too_long, failed };

    // Hands out one line without its newline and keeps the rest of the buffer for the next call.
    // The limit counts the newline too: with a limit of 8, seven characters and a newline pass,
    // while eight characters without one are already too long.
    Status next(std::string& line, std::size_t limit) {
        // Bytes already searched hold no newline; only new ones are looked at.
        std::size_t searched = 0;
        for (;;) {
            const auto newline = buffer_.find('\n', searched);
            if (newline != std::string::npos) {
                if (newline + 1 > limit) return Status::too_long;
                line.assign(buffer_, 0, newline);
                buffer_.erase(0, newline + 1);
                return Status::line;
            }
            if (buffer_.size() >= limit) return Status::too_long;
            searched = buffer_.size();
            char chunk[8192];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            // An unfinished last line stays in the buffer and is not handed out.
            if (n == 0) return Status::end;
            if (n < 0) {
                if (errno == EINTR) continue;
                return Status::failed;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads and drops whatever arrives; `line` while input goes on.
    Status discard() {
        // Also drops what next had read ahead, so a later next would start at whatever arrives
        // after this.
        buffer_.clear();
        char chunk[8192];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n > 0) return Status::line;
            if (n == 0) return Status::end;
            if (errno != EINTR) return Status::failed;
        }
    }

private:
    std::string buffer_;
};

// Loops because a pipe may take only part of the line. A failed write is given up silently: with
// SIGPIPE ignored in main, a closed pipe shows up here as an error.
void write_line(const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int refuse(const std::string& message) {
    write_line(tw::json_compact(Json{{"message", message}, {"status", "unavailable"}}));
    return 1;
}

// The order of the locals matters: they are destroyed in reverse, so sockets, listeners and the
// TURN server go before the network contexts they live on. A configuration that cannot be read is
// reported on standard error; later refusals are a JSON line on standard output.
int run() {
    LineReader input;
    std::string line;
    if (input.next(line, tw::relay::kMaxConfigLine) != LineReader::Status::line) {
        std::fputs("Invalid relay startup configuration\n", stderr);
        return 1;
    }
    const auto config = tw::relay::decode_config(line);
    if (!config) {
        std::fputs("Invalid relay startup configuration\n", stderr);
        return 1;
    }
    if (auto checked = tw::relay::check_config(*config); !checked) return refuse(checked.error().message);

    const auto threads = tw::relay::relay_threads();
    if (!threads) return refuse(threads.error().message);
    // This only creates the contexts; no handler runs until network.start below, so the sockets
    // can be set up from this thread.
    tw::relay::NetworkThreads network(tw::relay::turn_threads(*threads));
    asio::io_context& io = network.io(0);
    const auto bind_address = asio::ip::address_v4(*tw::relay::parse_ipv4(config->bind));
    const auto port = static_cast<unsigned short>(config->port);
    udp::socket udp_listener(io);
    // The UDP port is bound before the address search, because discovery sends its request from
    // this very socket.
    if (!tw::relay::open_udp_listener(udp_listener, {bind_address, port})) {
        return refuse("The voice relay port is already in use");
    }
    boost::system::error_code ec;

    // The address the TURN URLs advertise.
    const auto public_ip =
        tw::relay::find_public_address(io, udp_listener, *config, tw::relay::discovery_settings());
    if (!public_ip) return refuse(public_ip.error().message);

    tcp::acceptor tcp_listener(io);
    tcp_listener.open(tcp::v4(), ec);
    // Lets a restarted relay bind while connections of the previous one still linger. Each step
    // runs only if the ones before it succeeded, so one test of ec at the end covers them all.
    if (!ec) tcp_listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) tcp_listener.bind({bind_address, port}, ec);
    if (!ec) tcp_listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return refuse("The voice relay TCP port is already in use");
    const std::string host = tw::relay::format_ipv4(*public_ip);
    Json urls = {"turn:" + host + ":" + std::to_string(port) + "?transport=udp",
                 "turn:" + host + ":" + std::to_string(port) + "?transport=tcp"};

    asio::ssl::context tls(asio::ssl::context::tls_server);
    tcp::acceptor tls_listener(io);
    if (config->tls()) {
        SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
        tls.use_certificate_chain_file(config->certificate, ec);
        if (!ec) tls.use_private_key_file(config->private_key, asio::ssl::context::pem, ec);
        if (ec) return refuse("Could not load relay certificate");
        tls_listener.open(tcp::v4(), ec);
        if (!ec) tls_listener.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) tls_listener.bind({bind_address, static_cast<unsigned short>(port + 1)}, ec);
        if (!ec) tls_listener.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return refuse("The voice relay TLS port is already in use");
        // TLS listens one port above the plain listeners: port 3478 gives 3479. The URL names the
        // host, not the address, because clients check the certificate against that name.
        urls.push_back("turns:" + config->hostname + ":" + std::to_string(port + 1) + "?transport=tcp");
    }

    tw::relay::TurnServer turn(network,
                               {config->secret, *public_ip, bind_address, config->min_port, config->max_port,
                                config->max_mbps, config->development},
                               udp_listener, tcp_listener, tls_listener, tls);
    // The TURN server is started before the threads, so its start has returned when the first
    // handler runs.
    if (!turn.start() || !network.start()) return refuse("The voice relay could not start");
    std::unique_ptr<tw::relay::Sfu> sfu;
    if (config->sfu) {
        // The SFU is given the TURN server's allocator and total limiter, so both services go by
        // one set of owned ports and one byte budget.
        auto started = tw::relay::Sfu::start({.public_ip = *public_ip,
                                              .bind = bind_address.to_uint(),
                                              .min_port = config->min_port,
                                              .max_port = config->max_port,
                                              .development = config->development,
                                              .media_threads = *threads},
                                             turn.allocator(), turn.total_limiter());
        if (!started) {
            // The threads are running by now and must be joined before turn goes, which is
            // destroyed ahead of network.
            network.stop();
            return refuse(started.error().message);
        }
        sfu = std::move(*started);
    }
    write_line(tw::json_compact(Json{{"maxPort", config->max_port},
                                     {"minPort", config->min_port},
                                     {"port", config->port},
                                     {"sfu", config->sfu},
                                     {"status", "ready"},
                                     {"urls", urls}}));

    int status = 0;
    // Without the SFU, input is read only to notice its end; a failed read ends the relay too,
    // with status 0.
    while (!config->sfu) {
        if (input.discard() != LineReader::Status::line) break;
    }
    while (config->sfu) {
        // Control lines are answered one at a time and in order. End of input is the normal way
        // out; an overlong line, a read error or a failed answer leaves with status 1.
        const auto got = input.next(line, tw::relay::kMaxControlLine);
        if (got == LineReader::Status::end) break;
        if (got != LineReader::Status::line) {
            status = refuse(got == LineReader::Status::too_long ? "SFU control line too long"
                                                                : "SFU control input failed");
            break;
        }
        const auto reply = tw::relay::answer_control_line(line, *sfu);
        if (!reply) {
            status = refuse(reply.error().message);
            break;
        }
        write_line(*reply);
    }
    // The SFU goes first, while the allocator and limiter it was given still exist; then the
    // threads are joined before turn and the sockets are destroyed.
    sfu.reset();
    network.stop();
    return status;
}

}  // namespace

int main() {
    // A server that went away must not kill the relay with SIGPIPE before
    // it notices its standard input end.
    std::signal(SIGPIPE, SIG_IGN);
    return run();
}
