// The relay program on its own: configuration line in, status line out, over
// real pipes and real sockets on the loopback address.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using tw::Json;

Json base_config(std::uint16_t port) {
    return {{"secret", std::string(64, 'f')}, {"port", port},       {"publicIP", "203.0.114.9"},
            {"bind", "127.0.0.1"},            {"minPort", 40000},   {"maxPort", 49999},
            {"maxMbps", 250},                 {"development", false}, {"sfu", false}};
}

twtest::ProcessResult run_relay(const std::string& input) {
    return twtest::run_process({TW_RELAY_BIN}, {}, {}, std::chrono::seconds(20), input);
}

std::string unavailable(const std::string& message) {
    return tw::json_compact(Json{{"message", message}, {"status", "unavailable"}}) + "\n";
}

TEST(RelayStartup, ReportsEachRefusalAndTheReadyLine) {
    twtest::TempDir dir;
    const auto tls = twtest::make_tls_files(dir.path());
    const std::uint16_t port = twtest::free_port_pair();
    const std::string p = std::to_string(port);
    asio::io_context io;

    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ready", [](Json&) {},
         R"({"maxPort":49999,"minPort":40000,"port":)" + p +
             R"(,"sfu":false,"status":"ready","urls":["turn:203.0.114.9:)" + p + R"(?transport=udp","turn:203.0.114.9:)" +
             p + "?transport=tcp\"]}\n"},
        {"with TLS",
         [&](Json& c) {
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
             c["certificate"] = (dir.path() / "missing.pem").string(), c["privateKey"] = tls.key.string();
             c["hostname"] = "relay.example";
         },
         unavailable("Could not load relay certificate")},
    };
    for (const Case& c : cases) {
        Json config = base_config(port);
        c.edit(config);
        const auto result = run_relay(tw::json_compact(config) + "\n");
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.status, c.out.find("\"ready\"") != std::string::npos ? 0 : 1) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
    }

    // Development mode takes the loopback address.
    Json development = base_config(port);
    development["publicIP"] = "127.0.0.1", development["development"] = true;
    EXPECT_NE(run_relay(tw::json_compact(development) + "\n").out.find("turn:127.0.0.1:" + p), std::string::npos);

    // Each port the relay needs, taken by someone else.
    {
        asio::ip::udp::socket taken(io, {asio::ip::make_address_v4("127.0.0.1"), port});
        EXPECT_EQ(run_relay(tw::json_compact(base_config(port)) + "\n").out,
                  unavailable("The voice relay port is already in use"));
    }
    {
        asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), port});
        EXPECT_EQ(run_relay(tw::json_compact(base_config(port)) + "\n").out,
                  unavailable("The voice relay TCP port is already in use"));
    }
    {
        asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port + 1)});
        Json config = base_config(port);
        config["certificate"] = tls.cert.string(), config["privateKey"] = tls.key.string();
        config["hostname"] = "relay.example";
        EXPECT_EQ(run_relay(tw::json_compact(config) + "\n").out,
                  unavailable("The voice relay TLS port is already in use"));
    }
}

TEST(RelayStartup, AnUndecodableLineGetsNoStatusLine) {
    for (const std::string& input : std::vector<std::string>{"", "{\"port\":\"9000\"}\n", "{\"minPort\":70000}\n", "not json\n",
                                    "{\"secret\":\"" + std::string(16400, 'a') + "\"}\n"}) {
        const auto result = run_relay(input);
        EXPECT_EQ(result.status, 1) << input.substr(0, 40);
        EXPECT_EQ(result.out, "") << input.substr(0, 40);
        EXPECT_EQ(result.err, "Invalid relay startup configuration\n") << input.substr(0, 40);
    }
}

TEST(RelayStartup, ControlLinesAreAnsweredInOrder) {
    Json config = base_config(twtest::free_port());
    config["sfu"] = true;
    const std::string leave = R"({"id":"a","op":"leave","peer":"p","session":"s"})";
    const std::string join = R"({"id":"b","op":"join","peer":"p","room":"r","session":"s","slot":3,"audioMode":null})";
    const std::string mute = R"({"id":"c","op":"mute","peer":"p","session":"s"})";

    const auto answered = run_relay(tw::json_compact(config) + "\n" + leave + "\n" + join + "\n" + mute + "\n");
    EXPECT_EQ(answered.status, 0);
    EXPECT_NE(answered.out.find("\"sfu\":true"), std::string::npos);
    EXPECT_NE(answered.out.find("\n{\"id\":\"a\",\"ok\":true}\n{\"error\":\"Invalid SFU session\",\"id\":\"b\",\"ok\":false}\n"
                                "{\"error\":\"Unknown SFU command\",\"id\":\"c\",\"ok\":false}\n"),
              std::string::npos)
        << answered.out;

    for (const std::string& bad : {std::string(R"({"id":")") + std::string(65, 'x') + R"(","op":"leave"})",
                                  std::string(R"({"id":"c","op":"join","slot":"3"})"), std::string("[1]")}) {
        const auto ended = run_relay(tw::json_compact(config) + "\n" + bad + "\n" + leave + "\n");
        EXPECT_EQ(ended.status, 1) << bad.substr(0, 30);
        EXPECT_TRUE(ended.out.ends_with("\"status\":\"ready\",\"urls\":[\"turn:203.0.114.9:" +
                                        std::to_string(config["port"].get<int>()) +
                                        "?transport=udp\",\"turn:203.0.114.9:" +
                                        std::to_string(config["port"].get<int>()) + "?transport=tcp\"]}\n" +
                                        unavailable("Invalid SFU control command")))
            << ended.out;
    }
}

}  // namespace
