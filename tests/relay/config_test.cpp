/*
 * Checks how the relay turns its startup text and environment into settings. decode_config reads
 * JSON and refuses wrong types, and check_config then judges the decoded values, so a number can
 * pass the first and fail the second. Further tests cover the readers of addresses, hosts and
 * thread counts. Those that depend on the environment receive it as a lookup function, so no real
 * variable has to be set. Many cases are table rows of input and expected result, run by one loop
 * per table.
 */
#include "relay/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tw::relay::Config;

// Twice the 32-byte minimum, so the cases further down can shorten it to just below or exactly at
// the limit.
const std::string kSecret(64, 'a');

TEST(RelayConfig, DecodesStrictly) {
    // The unknown key "extra" is ignored, not refused. tls() is expected to be true here, where
    // both a certificate and a private key are given.
    const auto full = tw::relay::decode_config(
        R"({"secret":")" + kSecret +
        R"(","port":8789,"publicIP":"203.0.114.9","bind":"0.0.0.0","minPort":40000,"maxPort":49999,)"
        R"("maxMbps":250,"certificate":"c.pem","privateKey":"k.pem","hostname":"relay.example",)"
        R"("development":true,"sfu":true,"extra":[1]})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->secret, kSecret);
    EXPECT_EQ(full->port, 8789);
    EXPECT_EQ(full->public_ip, "203.0.114.9");
    EXPECT_EQ(full->min_port, 40000);
    EXPECT_EQ(full->max_port, 49999);
    EXPECT_EQ(full->max_mbps, 250);
    EXPECT_TRUE(full->tls());
    EXPECT_TRUE(full->development);
    EXPECT_TRUE(full->sfu);

    // A null counts as a missing key: the port keeps its initial 0, and decoding succeeds although
    // a port of 0 is not usable.
    const auto empty = tw::relay::decode_config(R"({"port":null})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->port, 0);
    EXPECT_FALSE(empty->sfu);
    EXPECT_FALSE(empty->tls());

    // Covers text that is not JSON, JSON that is not an object, and fields of the wrong type,
    // including a fractional port. The port bounds 70000 and -1 fail here already because they do
    // not fit 16 unsigned bits. One message serves them all and does not say which field was
    // wrong.
    const std::vector<std::string> undecodable = {
        "",
        "[]",
        "{",
        R"({"port":"8789"})",
        R"({"port":8789.5})",
        R"({"minPort":70000})",
        R"({"maxPort":-1})",
        R"({"maxMbps":true})",
        R"({"sfu":"yes"})",
        R"({"secret":1})",
        R"({"bind":["0.0.0.0"]})",
    };
    for (const auto& line : undecodable) {
        const auto c = tw::relay::decode_config(line);
        ASSERT_FALSE(c) << line;
        EXPECT_EQ(c.error().message, "Invalid relay startup configuration");
    }
    // A negative port decodes; the value check refuses it.
    EXPECT_TRUE(tw::relay::decode_config(R"({"port":-5})"));
}

TEST(RelayConfig, ChecksValuesInOrder) {
    Config good;
    good.secret = kSecret;
    good.port = 8789;
    good.bind = "0.0.0.0";
    good.min_port = 40000;
    good.max_port = 49999;
    good.max_mbps = 250;
    ASSERT_TRUE(tw::relay::check_config(good));

    struct Case {
        const char* name;
        void (*edit)(Config&);
        const char* message;  // nullptr: accepted
    };
    // The same text answers for the secret, the ports and the bandwidth; the bind address has its
    // own. Limits are tested in pairs on either side, such as port 65533 accepted and 65534
    // refused. maxPort must be greater than minPort, so 40000 for both is refused.
    const char* invalid = "Invalid relay configuration";
    const std::vector<Case> cases = {
        {"secret of 31 bytes", [](Config& c) { c.secret.resize(31); }, invalid},
        {"secret of 32 bytes", [](Config& c) { c.secret.resize(32); }, nullptr},
        {"port 1023", [](Config& c) { c.port = 1023; }, invalid},
        {"port 1024", [](Config& c) { c.port = 1024; }, nullptr},
        {"port 65533", [](Config& c) { c.port = 65533; }, nullptr},
        {"port 65534", [](Config& c) { c.port = 65534; }, invalid},
        {"minPort 1023", [](Config& c) { c.min_port = 1023; }, invalid},
        {"maxPort equal to minPort", [](Config& c) { c.max_port = 40000; }, invalid},
        {"maxPort 65535", [](Config& c) { c.max_port = 65535; }, invalid},
        {"maxPort 65534", [](Config& c) { c.max_port = 65534; }, nullptr},
        {"maxMbps 0", [](Config& c) { c.max_mbps = 0; }, invalid},
        {"maxMbps 1", [](Config& c) { c.max_mbps = 1; }, nullptr},
        {"maxMbps 10000", [](Config& c) { c.max_mbps = 10000; }, nullptr},
        {"maxMbps 10001", [](Config& c) { c.max_mbps = 10001; }, invalid},
        {"bind ::", [](Config& c) { c.bind = "::"; }, "An IPv4 bind address is required"},
        {"bind empty", [](Config& c) { c.bind = ""; }, "An IPv4 bind address is required"},
        {"bind 127.0.0.1", [](Config& c) { c.bind = "127.0.0.1"; }, nullptr},
        {"both wrong: values first", [](Config& c) { c.bind = "::", c.max_mbps = 0; }, invalid},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy of the accepted configuration, so a refusal can come from
        // that edit alone and no case affects the next.
        Config config = good;
        c.edit(config);
        const auto checked = tw::relay::check_config(config);
        if (!c.message) {
            EXPECT_TRUE(checked) << c.name;
        } else {
            // ASSERT ends the test if the configuration was accepted, so error() is read from a
            // refused result.
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message, c.message) << c.name;
        }
    }
}

TEST(RelayConfig, ReadsIpv4Addresses) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> ip;
    };
    // The first number goes into the highest byte: 203, 0, 113 and 7 are CB, 00, 71 and 07 in hex,
    // giving 0xCB007107. The text must be exactly four numbers, so a leading zero, a trailing dot
    // or space and a missing part are all refused.
    const std::vector<Case> cases = {
        {"0.0.0.0", 0},           {"203.0.113.7", 0xCB007107}, {"255.255.255.255", 0xFFFFFFFF},
        {"256.0.0.1", {}},        {"1.2.3", {}},                {"1.2.3.4.", {}},
        {"1.2.3.4 ", {}},         {"01.2.3.4", {}},             {"1..3.4", {}},
        {"-1.2.3.4", {}},         {"::1", {}},                  {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tw::relay::parse_ipv4(c.text), c.ip) << c.text;
    EXPECT_EQ(tw::relay::format_ipv4(0xCB007107), "203.0.113.7");
}

// Takes the leading bytes of an address, so a prefix is enough for a range test; the others keep
// the value of a fresh Address. The copy is unchecked, so pass no more than 16 bytes.
tw::stun::Address v6(std::initializer_list<std::uint8_t> bytes) {
    tw::stun::Address a;
    a.ipv6 = true;
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
    return a;
}

TEST(RelayConfig, TellsPublicAddresses) {
    struct Case {
        tw::stun::Address address;
        bool is_public;
        bool loopback;
    };
    // Dereferences the parse result without a check, so the text must be a valid IPv4 address.
    const auto v4 = [](const char* text) { return tw::stun::Address::v4(*tw::relay::parse_ipv4(text), 0); };
    const std::vector<Case> cases = {
        {v4("8.8.8.8"), true, false},
        {v4("100.63.255.255"), true, false},
        {v4("100.64.0.1"), false, false},
        {v4("172.15.255.255"), true, false},
        {v4("172.31.0.1"), false, false},
        {v4("172.32.0.1"), true, false},
        {v4("192.168.1.10"), false, false},
        {v4("10.0.0.5"), false, false},
        {v4("127.0.0.1"), false, true},
        {v4("127.9.9.9"), false, true},
        {v4("169.254.1.1"), false, false},
        {v4("198.19.255.255"), false, false},
        {v4("198.20.0.0"), true, false},
        {v4("224.0.0.1"), false, false},
        {v4("255.255.255.255"), false, false},
        {v4("0.1.2.3"), false, false},
        {v6({0x26, 0x06, 0x47, 0x00}), true, false},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
        {v6({0x20, 0x01, 0x01, 0xff}), false, false},
        {v6({0x20, 0x01, 0x02, 0x00}), true, false},
        {v6({0xfd, 0x12}), false, false},
        {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, true},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8, 8}), true, false},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1}), false, false},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), false, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tw::relay::is_public(cases[i].address), cases[i].is_public) << i;
        EXPECT_EQ(tw::relay::is_loopback(cases[i].address), cases[i].loopback) << i;
    }
}

TEST(RelayConfig, ReadsTheDiscoverySettings) {
    using tw::relay::HostPort;
    struct Case {
        const char* text;
        std::optional<HostPort> read;
    };
    // Without a colon the port is 3478, the standard one for STUN, but a colon with nothing after
    // it is refused. The port must be plain digits from 1 to 65535. IPv6 is refused with or
    // without brackets.
    const std::vector<Case> cases = {
        {"stun.example.net", HostPort{"stun.example.net", 3478}},
        {"stun.example.net:19302", HostPort{"stun.example.net", 19302}},
        {"127.0.0.1:1", HostPort{"127.0.0.1", 1}},
        {"198.51.100.4:65535", HostPort{"198.51.100.4", 65535}},
        {"", {}},
        {":3478", {}},
        {"stun.example.net:", {}},
        {"stun.example.net:0", {}},
        {"stun.example.net:65536", {}},
        {"stun.example.net:+80", {}},
        {"stun.example.net:80 ", {}},
        {"stun_1.example.net", {}},
        {"-stun.example.net", {}},
        {"[::1]:3478", {}},
        {"::1", {}},
        {"stun.example.net/x", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tw::relay::parse_host_port(c.text), c.read) << c.text;
    // The limit is 253 characters for the host alone: dropping one letter makes it pass, although
    // the added port makes the text longer than 254.
    const std::string too_long(254, 'a');
    EXPECT_FALSE(tw::relay::parse_host_port(too_long));
    EXPECT_TRUE(tw::relay::parse_host_port(too_long.substr(1) + ":3478"));

    // Stands in for the environment. An unset name gives nullopt, while one set to "" gives an
    // empty string, and the readers treat the two differently. The map is captured by value
    // because the returned function outlives the parameter.
    const auto with = [](std::map<std::string, std::string> values) {
        return [values](const std::string& name) -> std::optional<std::string> {
            const auto it = values.find(name);
            if (it == values.end()) return std::nullopt;
            return it->second;
        };
    };
    const auto defaults = tw::relay::discovery_settings(with({}));
    EXPECT_EQ(defaults.stun_server, (HostPort{"stun.cloudflare.com", 3478}));
    EXPECT_EQ(defaults.route_probe, tw::stun::Address::v4(*tw::relay::parse_ipv4("1.1.1.1"), 3478));

    const auto chosen = tw::relay::discovery_settings(
        with({{"TESSELLWIND_RELAY_STUN_SERVER", "127.0.0.1:3479"}, {"TESSELLWIND_RELAY_PROBE_ADDRESS", "9.9.9.9"}}));
    // The probe setting holds just an address; port 3478 is added to it, as with the default.
    EXPECT_EQ(chosen.stun_server, (HostPort{"127.0.0.1", 3479}));
    EXPECT_EQ(chosen.route_probe, tw::stun::Address::v4(*tw::relay::parse_ipv4("9.9.9.9"), 3478));

    // A setting that does not read leaves its step without a target: no
    // silent return to the default. A probe must be an address, since
    // resolving a name would send a query.
    const auto unreadable = tw::relay::discovery_settings(
        with({{"TESSELLWIND_RELAY_STUN_SERVER", ""}, {"TESSELLWIND_RELAY_PROBE_ADDRESS", "probe.example.net"}}));
    EXPECT_FALSE(unreadable.stun_server);
    EXPECT_FALSE(unreadable.route_probe);
}

TEST(RelayConfig, ThreadCountComesFromTheEnvironmentOrTheProcessors) {
    const auto with = [](std::optional<std::string> value) {
        return [value](const std::string& name) -> std::optional<std::string> {
            return name == "TESSELLWIND_RELAY_THREADS" ? value : std::nullopt;
        };
    };
    // hardware_concurrency may return 0 when the count is unknown, which the lower bound turns
    // into 1.
    const unsigned processors = std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
    EXPECT_EQ(tw::relay::relay_threads(with(std::nullopt)), processors);
    // TURN takes at most four unless told; the SFU all of them.
    EXPECT_EQ(tw::relay::turn_threads(processors, with(std::nullopt)), std::min(processors, 4u));
    // A fixed 9 reaches the limit of four even when the machine running the test has fewer
    // processors.
    EXPECT_EQ(tw::relay::turn_threads(9, with(std::nullopt)), 4u);
    // An explicit setting lifts the limit of four: with "64", TURN gets 64 threads as well.
    for (const auto& [text, count] : std::vector<std::pair<std::string, unsigned>>{{"1", 1}, {"3", 3}, {"64", 64}}) {
        EXPECT_EQ(tw::relay::relay_threads(with(text)), count) << text;
        EXPECT_EQ(tw::relay::turn_threads(count, with(text)), count) << text;
    }
    // A variable set to "" is refused, not treated as unset, and 99999999999, too large for 32
    // bits, is refused, not wrapped to a smaller number.
    for (const std::string text : {"", "0", "65", "-1", "+2", "2 ", "two", "99999999999"}) {
        const auto refused = tw::relay::relay_threads(with(text));
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().message, "TESSELLWIND_RELAY_THREADS must be a whole number from 1 to 64") << text;
    }
}

}  // namespace
