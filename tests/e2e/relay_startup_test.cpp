// The relay program on its own: configuration line in, status line out, over
// real pipes and real sockets on the loopback address.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "relay/stun.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using tw::Json;

// A complete configuration that the relay accepts as it stands. Cases change or erase single
// fields of a fresh copy, so a refusal can be traced to that edit. It names no certificate, so TLS
// stays off until a case adds one.
Json base_config(std::uint16_t port) {
    return {{"secret", std::string(64, 'f')}, {"port", port},       {"publicIP", "203.0.114.9"},
            {"bind", "127.0.0.1"},            {"minPort", 40000},   {"maxPort", 49999},
            {"maxMbps", 250},                 {"development", false}, {"sfu", false}};
}

// Discovery, when a case gets that far, stays on this machine: the route
// probe finds the loopback address and the STUN server is a loopback port.
const twtest::EnvChanges kLocalDiscovery = {{"TESSELLWIND_RELAY_PROBE_ADDRESS", "127.0.0.1"},
                                            {"TESSELLWIND_RELAY_STUN_SERVER", "127.0.0.1:9"}};

// The input is everything the relay reads, so cases must end their lines themselves. The relay
// gets 20 seconds, which has to cover the wait for STUN answers that never come. A caller passing
// its own environment should start from kLocalDiscovery, or discovery may leave the machine.
twtest::ProcessResult run_relay(const std::string& input, const twtest::EnvChanges& env = kLocalDiscovery) {
    return twtest::run_process({TW_RELAY_BIN}, env, {}, std::chrono::seconds(20), input);
}

// Holds `port` on the loopback address for its life. A port some other
// program took meanwhile is just as taken for the relay.
template <class Socket>
Socket take_port(asio::io_context& io, std::uint16_t port) {
    Socket socket(io);
    const typename Socket::endpoint_type endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // Opening comes before the option and the bind, because an option needs an existing descriptor
    // and address reuse counts only if set before binding.
    socket.open(endpoint.protocol());
    // As an acceptor made with its address: closed connections of the port
    // do not keep it from binding.
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>) socket.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    // If the port is already in use, the socket comes back open but unbound, and the other program
    // does the blocking. Any other failure throws, since the port might then be free and the case
    // would test nothing.
    socket.bind(endpoint, ec);
    if (ec && ec != asio::error::address_in_use) throw boost::system::system_error(ec);
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>)
        if (!ec) socket.listen();
    // The port is held only while the returned object lives, so callers keep it in a named
    // variable across the relay's run.
    return socket;
}

// Callers mostly compare this with the relay's whole output, so the final newline counts and an
// extra line before or after fails the case.
std::string unavailable(const std::string& message) {
    return tw::json_compact(Json{{"message", message}, {"status", "unavailable"}}) + "\n";
}

TEST(RelayStartup, ReportsEachRefusalAndTheReadyLine) {
    twtest::TempDir dir;
    const auto tls = twtest::make_tls_files(dir.path());
    // The relay serves UDP and TCP on this port and TLS on the next one, so both must be free:
    // with 5000, the "turns:" URL names 5001.
    const std::uint16_t port = twtest::free_port_pair();
    const std::string p = std::to_string(port);
    asio::io_context io;

    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        // The whole expected standard output. It also decides the exit status the loop expects.
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ready", [](Json&) {},
         R"({"maxPort":49999,"minPort":40000,"port":)" + p +
             R"(,"sfu":false,"status":"ready","urls":["turn:203.0.114.9:)" + p + R"(?transport=udp","turn:203.0.114.9:)" +
             p + "?transport=tcp\"]}\n"},
        {"with TLS",
         [&](Json& c) {
             // Both files are valid, and the case after this one passes the same two. What differs
             // is the host name, without which the relay still starts but lists no "turns:" URL.
             c["certificate"] = tls.cert.string(), c["privateKey"] = tls.key.string();
             c["hostname"] = "relay.example";
         },
         R"({"maxPort":49999,"minPort":40000,"port":)" + p +
             R"(,"sfu":false,"status":"ready","urls":["turn:203.0.114.9:)" + p + R"(?transport=udp","turn:203.0.114.9:)" +
             p + R"(?transport=tcp","turns:relay.example:)" + std::to_string(port + 1) + "?transport=tcp\"]}\n"},
        {"certificate without a host name: no TLS",
         [&](Json& c) { c["certificate"] = tls.cert.string(), c["privateKey"] = tls.key.string(); },
         R"({"maxPort":49999,"minPort":40000,"port":)" + p +
             R"(,"sfu":false,"status":"ready","urls":["turn:203.0.114.9:)" + p + R"(?transport=udp","turn:203.0.114.9:)" +
             p + "?transport=tcp\"]}\n"},
        {"maxPort 65535", [](Json& c) { c["maxPort"] = 65535; }, unavailable("Invalid relay configuration")},
        {"maxMbps 0", [](Json& c) { c["maxMbps"] = 0; }, unavailable("Invalid relay configuration")},
        {"IPv6 bind", [](Json& c) { c["bind"] = "::"; }, unavailable("An IPv4 bind address is required")},
        {"LAN public address", [](Json& c) { c["publicIP"] = "192.168.4.4"; },
         unavailable("A public IPv4 address is required for the voice relay")},
        {"loopback outside development", [](Json& c) { c["publicIP"] = "127.0.0.1"; },
         unavailable("A public IPv4 address is required for the voice relay")},
        {"LAN address in development",
         [](Json& c) { c["publicIP"] = "10.0.0.5", c["development"] = true; },
         unavailable("A public IPv4 address is required for the voice relay")},
        {"no public address to find", [](Json& c) { c.erase("publicIP"); },
         unavailable("Could not discover the public relay address. Set relay.publicIP in server.json and allow the "
                     "relay ports")},
        {"unreadable certificate",
         [&](Json& c) {
             // Nothing creates missing.pem in the temporary directory. The key and host name are
             // good, so the certificate is the one thing that can fail.
             c["certificate"] = (dir.path() / "missing.pem").string(), c["privateKey"] = tls.key.string();
             c["hostname"] = "relay.example";
         },
         unavailable("Could not load relay certificate")},
    };
    for (const Case& c : cases) {
        // Built anew on each pass, so that one case's edits do not leak into the next. The runs
        // follow one another on the same port, which each relay has to give up when it exits.
        Json config = base_config(port);
        c.edit(config);
        const auto result = run_relay(tw::json_compact(config) + "\n");
        EXPECT_EQ(result.out, c.out) << c.name;
        // The quotes belong to the search: they match the status value "ready" and not a message
        // containing a word such as "already". A ready relay is expected to end with 0, a refused
        // one with 1.
        EXPECT_EQ(result.status, c.out.find("\"ready\"") != std::string::npos ? 0 : 1) << c.name;
        // A refusal of a decoded configuration is reported on standard output alone. Standard
        // error is kept for lines that could not be decoded.
        EXPECT_EQ(result.err, "") << c.name;
    }

    // Development mode takes the loopback address.
    Json development = base_config(port);
    // Both fields are needed: the table above shows the loopback address refused without
    // development mode, and a LAN address refused even with it.
    development["publicIP"] = "127.0.0.1", development["development"] = true;
    EXPECT_NE(run_relay(tw::json_compact(development) + "\n").out.find("turn:127.0.0.1:" + p), std::string::npos);

    // The network threads: one or a few, as the host sets them, or a
    // refusal that names the setting.
    auto threads = kLocalDiscovery;
    // 0 is a number just below the range and "many" is no number, yet both get the same message.
    // The accepted values are matched by a fragment, since the ready line holds more than its
    // status.
    for (const auto& [value, out] : std::vector<std::pair<std::string, std::string>>{
             {"1", "\"status\":\"ready\""},
             {"3", "\"status\":\"ready\""},
             {"0", unavailable("TESSELLWIND_RELAY_THREADS must be a whole number from 1 to 64")},
             {"many", unavailable("TESSELLWIND_RELAY_THREADS must be a whole number from 1 to 64")}}) {
        // The map is reused, so each pass overwrites the previous value while the local discovery
        // settings stay in place.
        threads["TESSELLWIND_RELAY_THREADS"] = value;
        EXPECT_NE(run_relay(tw::json_compact(base_config(port)) + "\n", threads).out.find(out), std::string::npos) << value;
    }

    // Each port the relay needs, taken by someone else; the UDP port also
    // by a socket that would share it as the relay's own threads do.
    for (const bool shared : {false, true}) {
        asio::ip::udp::socket taken(io);
        taken.open(asio::ip::udp::v4());
        const int on = 1;
        // The option has to be set before the bind. With it on both sockets, the kernel could let
        // the relay bind the same port beside this one, so a successful bind is no proof that the
        // port was free.
        if (shared) ::setsockopt(taken.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        boost::system::error_code ec;
        // The error is deliberately not checked: if the bind fails because another program has the
        // port, the relay must still find it taken.
        taken.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        EXPECT_EQ(run_relay(tw::json_compact(base_config(port)) + "\n").out,
                  unavailable("The voice relay port is already in use"))
            << shared;
    }
    {
        // UDP on this port stays free, so the relay gets past that bind and the message must name
        // TCP. The block's end closes the acceptor, which frees the port for the TLS case.
        const auto taken = take_port<asio::ip::tcp::acceptor>(io, port);
        EXPECT_EQ(run_relay(tw::json_compact(base_config(port)) + "\n").out,
                  unavailable("The voice relay TCP port is already in use"));
    }
    {
        // Only the upper port of the pair is taken. The relay needs it just when TLS is
        // configured, hence the certificate, key and host name added below.
        const auto taken = take_port<asio::ip::tcp::acceptor>(io, static_cast<std::uint16_t>(port + 1));
        Json config = base_config(port);
        config["certificate"] = tls.cert.string(), config["privateKey"] = tls.key.string();
        config["hostname"] = "relay.example";
        EXPECT_EQ(run_relay(tw::json_compact(config) + "\n").out,
                  unavailable("The voice relay TLS port is already in use"));
    }
}

// These inputs fail before there is a configuration to judge, so the relay writes plain text to
// standard error. Compare maxPort 65535 in the test above: it decodes, is refused, and gets a
// status line.
TEST(RelayStartup, AnUndecodableLineGetsNoStatusLine) {
    // The inputs cover no line at all, a port given as text, a port number too large for sixteen
    // bits, text that is not JSON, and a line of 16413 characters: 11 before the value, 16400 in
    // it and 2 after.
    for (const std::string& input : std::vector<std::string>{"", "{\"port\":\"9000\"}\n", "{\"minPort\":70000}\n", "not json\n",
                                    "{\"secret\":\"" + std::string(16400, 'a') + "\"}\n"}) {
        const auto result = run_relay(input);
        // Failure messages show at most 40 characters of the input, which keeps the very long line
        // out of the log.
        EXPECT_EQ(result.status, 1) << input.substr(0, 40);
        EXPECT_EQ(result.out, "") << input.substr(0, 40);
        EXPECT_EQ(result.err, "Invalid relay startup configuration\n") << input.substr(0, 40);
    }
}

TEST(RelayStartup, ControlLinesAreAnsweredInOrder) {
    Json config = base_config(twtest::free_port_pair());
    config["sfu"] = true;
    // Leaving a session that was never joined still succeeds, so this command can serve as a plain
    // sign that the relay is answering.
    const std::string leave = R"({"id":"a","op":"leave","peer":"p","session":"s"})";
    const std::string join = R"({"id":"b","op":"join","peer":"p","room":"r","session":"s","slot":3,"audioMode":null})";
    const std::string mute = R"({"id":"c","op":"mute","peer":"p","session":"s"})";

    // All the commands are in the input from the start, so the relay cannot rely on a pause
    // between them. The ids a, b and c tie each answer to its command.
    const auto answered = run_relay(tw::json_compact(config) + "\n" + leave + "\n" + join + "\n" + mute + "\n");
    // A command that is well formed but refused gets an error answer and does not end the relay,
    // unlike the malformed ones below.
    EXPECT_EQ(answered.status, 0);
    EXPECT_NE(answered.out.find("\"sfu\":true"), std::string::npos);
    // Searching for the three answers as one string checks their order and that nothing comes
    // between them. The leading newline makes the first answer start a line of its own, after the
    // ready line.
    EXPECT_NE(answered.out.find("\n{\"id\":\"a\",\"ok\":true}\n{\"error\":\"Invalid SFU session\",\"id\":\"b\",\"ok\":false}\n"
                                "{\"error\":\"Unknown SFU command\",\"id\":\"c\",\"ok\":false}\n"),
              std::string::npos)
        << answered.out;

    // An id of 65 characters, a slot given as text and a line that is not an object. None gets an
    // answer of its own: each ends the relay with status 1.
    for (const std::string& bad : {std::string(R"({"id":")") + std::string(65, 'x') + R"(","op":"leave"})",
                                  std::string(R"({"id":"c","op":"join","slot":"3"})"), std::string("[1]")}) {
        // The valid command after the bad one must stay unanswered, which shows that the relay
        // stops reading commands there.
        const auto ended = run_relay(tw::json_compact(config) + "\n" + bad + "\n" + leave + "\n");
        EXPECT_EQ(ended.status, 1) << bad.substr(0, 30);
        // The ready line's tail and the refusal are matched as one ending, so an answer between
        // them or after them would fail. The match starts at "status" and leaves out the fields
        // before it.
        EXPECT_TRUE(ended.out.ends_with("\"status\":\"ready\",\"urls\":[\"turn:203.0.114.9:" +
                                        std::to_string(config["port"].get<int>()) +
                                        "?transport=udp\",\"turn:203.0.114.9:" +
                                        std::to_string(config["port"].get<int>()) + "?transport=tcp\"]}\n" +
                                        unavailable("Invalid SFU control command")))
            << ended.out;
    }
}

// A STUN server on the loopback address that answers every Binding request
// with the datagrams its script makes from the request's source and
// transaction id; a datagram marked `from_elsewhere` comes from another port
// of the same address.
class ScriptedStunServer {
public:
    struct Datagram {
        tw::Bytes bytes;
        bool from_elsewhere = false;
    };
    using Script = std::function<std::vector<Datagram>(const asio::ip::udp::endpoint&, const tw::stun::TransactionId&)>;

    // The first receive is queued before the thread starts, because run() returns at once when the
    // context has no work. The script runs on that thread, so whatever it captures must outlive
    // the server.
    explicit ScriptedStunServer(Script script) : script_(std::move(script)) {
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even though a receive is still pending. The join then ensures that
    // no handler touches the sockets, the buffer or the script while they are destroyed.
    ~ScriptedStunServer() {
        io_.stop();
        thread_.join();
    }
    // The sockets bind to port 0, so the kernel picks the number and it has to be read back here.
    std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

private:
    void receive() {
        // One receive is pending at a time. buffer_ and from_ are members because the operation
        // writes to them after this function has returned.
        socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            const auto request = tw::stun::Message::parse(tw::stun::ByteView(buffer_.data(), n));
            // Anything but a Binding request is dropped without an answer, and the server goes on
            // listening.
            if (request && request->method() == tw::stun::method::binding && request->cls() == tw::stun::Class::request) {
                // The answers leave in the order the script lists them, which the cases about the
                // first matching answer depend on. A failed send is ignored, and the relay simply
                // misses that datagram.
                for (const Datagram& d : script_(from_, request->transaction_id())) {
                    (d.from_elsewhere ? elsewhere_ : socket_).send_to(asio::buffer(d.bytes), from_, 0, ec);
                }
            }
            // Asked for again only after the answers are sent, since the next datagram overwrites
            // the sender's address and the request bytes.
            receive();
        });
    }

    // Declared before the sockets, so it is built before them and destroyed after them, as they
    // need it for their whole life.
    asio::io_context io_;
    asio::ip::udp::socket socket_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    // Same address as socket_ but another port, so a relay comparing only the IP address of a
    // sender would wrongly accept its answers.
    asio::ip::udp::socket elsewhere_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    Script script_;
    std::array<std::uint8_t, 2048> buffer_{};
    asio::ip::udp::endpoint from_;
    std::thread thread_;
};

tw::stun::Address v4(const char* ip, std::uint16_t port) {
    return tw::stun::Address::v4(asio::ip::make_address_v4(ip).to_uint(), port);
}

// The answer matches only if `id` is the one from the request, so cases pass a changed id to make
// an otherwise perfect answer that must be ignored.
tw::Bytes binding_success(const tw::stun::TransactionId& id, const tw::stun::Address& mapped) {
    return tw::stun::Builder(tw::stun::method::binding, tw::stun::Class::success, id)
        .add_xor_address(tw::stun::attr::xor_mapped_address, mapped)
        .take();
}

// Relays without "publicIP" whose route probe finds no public address, so
// they ask the STUN server from their own listener.
Json discovering_config(std::uint16_t port, bool development = false) {
    Json config = base_config(port);
    // The field is removed rather than emptied, since its absence is what sends the relay looking
    // for its address.
    config.erase("publicIP");
    config["development"] = development;
    return config;
}

twtest::EnvChanges discovery_through(const std::string& stun_server) {
    // Starts from the local settings so that the route probe still finds loopback, and replaces
    // only the server to ask.
    twtest::EnvChanges env = kLocalDiscovery;
    env["TESSELLWIND_RELAY_STUN_SERVER"] = stun_server;
    return env;
}

// The full ready line for a relay with neither TLS nor SFU, for comparison byte by byte with the
// output.
std::string ready_at(const std::string& ip, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return R"({"maxPort":49999,"minPort":40000,"port":)" + p + R"(,"sfu":false,"status":"ready","urls":["turn:)" + ip +
           ":" + p + R"(?transport=udp","turn:)" + ip + ":" + p + "?transport=tcp\"]}\n";
}

const char* const kNotDiscovered =
    "Could not discover the public relay address. Set relay.publicIP in server.json and allow the relay ports";

TEST(RelayStartup, DiscoversItsAddressFromTheFirstMatchingBindingAnswer) {
    using Datagram = ScriptedStunServer::Datagram;
    using tw::stun::TransactionId;
    using Endpoint = asio::ip::udp::endpoint;
    struct Case {
        const char* name;
        ScriptedStunServer::Script script;
        std::string out;
    };
    const std::uint16_t port = twtest::free_port_pair();
    const auto other_id = [](TransactionId id) {
        // Flipping every bit of one byte is sure to give a different id: 0x01 becomes 0xfe. The
        // argument is a copy, so the request's own id stays intact.
        id[0] ^= 0xff;
        return id;
    };
    const std::vector<Case> cases = {
        {"answers it must pass over, then two matching ones",
         [&](const Endpoint& from, const TransactionId& id) {
             // Each unacceptable answer carries its own last octet, so a wrongly accepted one
             // shows up in the failing output. This one loses its last two bytes, leaving a header
             // that promises more than the datagram holds.
             tw::Bytes cut = binding_success(id, v4("203.0.114.66", from.port()));
             cut.resize(cut.size() - 2);
             // The mapped address comes before the filler, so a reader that kept only the start of
             // the datagram would still find it. The total is 2136 bytes: 20 of header, 12 for the
             // address, and 4 plus 2100 for the filler.
             tw::Bytes oversized = tw::stun::Builder(tw::stun::method::binding, tw::stun::Class::success, id)
                                       .add_xor_address(tw::stun::attr::xor_mapped_address, v4("203.0.114.67", from.port()))
                                       .add(tw::stun::attr::software, tw::Bytes(2100, 'x'))
                                       .take();
             // Only the last two entries match in sender, id, method and class. The first of them,
             // ending in .9, must win, and the later .65 must not replace it.
             return std::vector<Datagram>{
                 {tw::Bytes{'n', 'o', 't', ' ', 's', 't', 'u', 'n'}},
                 {cut},
                 {oversized},
                 {binding_success(other_id(id), v4("203.0.114.61", from.port()))},
                 {tw::stun::Builder(tw::stun::method::binding, tw::stun::Class::error, id).add_error_code(400, "Bad").take()},
                 {tw::stun::Builder(tw::stun::method::binding, tw::stun::Class::request, id)
                      .add_xor_address(tw::stun::attr::xor_mapped_address, v4("203.0.114.62", from.port()))
                      .take()},
                 {tw::stun::Builder(tw::stun::method::allocate, tw::stun::Class::success, id)
                      .add_xor_address(tw::stun::attr::xor_mapped_address, v4("203.0.114.63", from.port()))
                      .take()},
                 {binding_success(id, v4("203.0.114.64", from.port())), true},
                 {binding_success(id, v4("203.0.114.9", from.port()))},
                 {binding_success(id, v4("203.0.114.65", from.port()))},
             };
         },
         ready_at("203.0.114.9", port)},
        {"the router changes the port",
         [](const Endpoint& from, const TransactionId& id) {
             // The address is acceptable, so the port alone causes the refusal: a request from
             // port 5000 is told it came from 5001.
             return std::vector<Datagram>{{binding_success(id, v4("203.0.114.9", from.port() + 1))}};
         },
         unavailable("The router changes the relay port. Forward the relay ports or set relay.publicIP after "
                     "configuring the router")},
        {"a LAN address, with the port changed too",
         [](const Endpoint& from, const TransactionId& id) {
             // Address and port are both wrong here. The expected message is about the address,
             // which fixes the order in which the relay must judge them.
             return std::vector<Datagram>{{binding_success(id, v4("10.0.0.5", from.port() + 1))}};
         },
         unavailable("A public IPv4 address is required for the voice relay")},
        {"an IPv6 address",
         [](const Endpoint& from, const TransactionId& id) {
             // The port is the one the request came from, so the refusal can only be due to the
             // address family.
             tw::stun::Address v6{{0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, from.port()};
             return std::vector<Datagram>{{binding_success(id, v6)}};
         },
         unavailable("A public IPv4 address is required for the voice relay")},
        {"a loopback address outside development",
         [](const Endpoint& from, const TransactionId& id) {
             return std::vector<Datagram>{{binding_success(id, v4("127.0.0.1", from.port()))}};
         },
         unavailable("A public IPv4 address is required for the voice relay")},
        {"a matching answer without XOR-MAPPED-ADDRESS",
         [](const Endpoint& from, const TransactionId& id) {
             // The value of a plain MAPPED-ADDRESS: a zero byte, family 1 for IPv4, the port with
             // its high byte first, then the address. Port 5000 is 0x1388 and becomes 0x13, 0x88.
             const std::uint8_t mapped[] = {0, 1, static_cast<std::uint8_t>(from.port() >> 8),
                                            static_cast<std::uint8_t>(from.port()), 203, 0, 114, 9};
             // A usable answer follows, yet discovery must fail: the first answer that matches the
             // request settles the matter even when it lacks the needed attribute.
             return std::vector<Datagram>{
                 {tw::stun::Builder(tw::stun::method::binding, tw::stun::Class::success, id)
                      .add(tw::stun::attr::mapped_address, mapped)
                      .take()},
                 {binding_success(id, v4("203.0.114.9", from.port()))}};
         },
         unavailable(kNotDiscovered)},
        {"no matching answer within the deadline",
         [&](const Endpoint& from, const TransactionId& id) {
             // One answer has the wrong id, the other the wrong sending port. Both are passed
             // over, so the relay has to give up by its own deadline, within the time run_relay
             // allows.
             return std::vector<Datagram>{{binding_success(other_id(id), v4("203.0.114.9", from.port()))},
                                          {binding_success(id, v4("203.0.114.9", from.port())), true}};
         },
         unavailable(kNotDiscovered)},
    };
    for (const Case& c : cases) {
        // Every case gets a new server on a new port, stopped at the end of the pass, so late
        // datagrams from one script cannot reach the next relay through it.
        ScriptedStunServer stun(c.script);
        const auto result = run_relay(tw::json_compact(discovering_config(port)) + "\n", discovery_through(stun.address()));
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.status, c.out.find("\"ready\"") != std::string::npos ? 0 : 1) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
    }

    // A STUN server setting that does not read fails the discovery: the relay
    // never falls back to a server the host did not choose.
    for (const std::string setting : {"", "127.0.0.1:0", "127.0.0.1:65536", "stun_server.example", "[::1]:3478"}) {
        // No server runs here. Port 0 cannot be asked, 65536 is one more than a port can be, and
        // the IPv6 form is refused although its port is valid.
        const auto result = run_relay(tw::json_compact(discovering_config(port)) + "\n", discovery_through(setting));
        EXPECT_EQ(result.out, unavailable(kNotDiscovered)) << setting;
    }
}

TEST(RelayStartup, DiscoversItsLoopbackAddressFromCoturnInDevelopment) {
    // coturn's STUN service, an independent implementation, on a loopback port.
    const std::uint16_t stun_port = twtest::free_port_pair();
    // The object keeps coturn running until the test ends, as both relay runs below need its
    // answers.
    twtest::ChildProcess coturn({"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1",
                                 "--listening-port=" + std::to_string(stun_port), "--stun-only", "--no-cli",
                                 "--no-tls", "--no-dtls", "--no-stdout-log", "--log-file=/dev/null"});
    const std::string server = "127.0.0.1:" + std::to_string(stun_port);
    {
        // Up once it answers a Binding request.
        asio::io_context io;
        asio::ip::udp::socket probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        // Without this, the receive below would block for good if coturn was not yet listening
        // when the request was sent.
        probe.non_blocking(true);
        // A fixed id is enough, because the probe only checks that something came back and never
        // parses it.
        const tw::stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        const auto request = tw::stun::Builder(tw::stun::method::binding, tw::stun::Class::request, id).take();
        bool up = false;
        // At most 100 tries of 50 milliseconds, so about 5 seconds. The request is sent again each
        // time, since one sent before coturn listens is lost.
        for (int attempt = 0; attempt < 100 && !up; ++attempt) {
            boost::system::error_code ec;
            probe.send_to(asio::buffer(request), {asio::ip::make_address_v4("127.0.0.1"), stun_port}, 0, ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::array<std::uint8_t, 2048> answer{};
            // With no datagram waiting, the call sets the error and returns 0. A late answer to an
            // earlier try counts just as well.
            up = probe.receive(asio::buffer(answer), 0, ec) > 0 && !ec;
        }
        ASSERT_TRUE(up) << coturn.err();
    }

    // Chosen once coturn is known to hold its own port, so the relay is not handed that one.
    const std::uint16_t port = twtest::free_port_pair();
    const auto ready = run_relay(tw::json_compact(discovering_config(port, true)) + "\n", discovery_through(server));
    EXPECT_EQ(ready.out, ready_at("127.0.0.1", port));
    EXPECT_EQ(ready.status, 0);
    // The same answer is no public address outside development.
    EXPECT_EQ(run_relay(tw::json_compact(discovering_config(port)) + "\n", discovery_through(server)).out,
              unavailable("A public IPv4 address is required for the voice relay"));
}

}  // namespace
