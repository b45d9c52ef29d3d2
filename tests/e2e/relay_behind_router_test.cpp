// The relay behind a real router: three network namespaces made by the test
// (the relay's host on a private network, a router that masquerades it, and
// coturn's STUN service on the router's far side), joined by veth pairs. No
// packet leaves them.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;

// With -e the script stops at the first command that fails and its status is returned, so a caller
// need only check the status to know that every step ran. The PATH line makes the administration
// tools in the sbin directories reachable.
twtest::ProcessResult shell(const std::string& script) {
    return twtest::run_process({"/bin/sh", "-ec", "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n" + script}, {}, {}, 20s);
}

// host (10.99.0.2) -- (10.99.0.1) router (203.0.114.1) -- (203.0.114.2) stun
class RoutedNetwork {
public:
    // Builds the network in one script and keeps the outcome in made_ instead of throwing; the
    // test has to check made() before it uses anything else.
    RoutedNetwork() {
        static std::atomic<int> count = 0;
        // Process id and counter keep the names of parallel runs and of several networks in one
        // process apart. Process 4242 gets "tw4242n0" first, so its host namespace is "tw4242n0h".
        // Linux allows interface names of 15 characters at most, so the prefix has to stay short.
        prefix_ = "tw" + std::to_string(::getpid()) + "n" + std::to_string(count++);
        const std::string h = host(), r = router(), s = stun();
        made_ = shell("ip netns add " + h + "; ip netns add " + r + "; ip netns add " + s +
                      "\n"
                      "ip link add " + prefix_ + "a type veth peer name " + prefix_ + "b\n"
                      "ip link set " + prefix_ + "a netns " + h + "; ip link set " + prefix_ + "b netns " + r + "\n"
                      "ip link add " + prefix_ + "c type veth peer name " + prefix_ + "d\n"
                      "ip link set " + prefix_ + "c netns " + r + "; ip link set " + prefix_ + "d netns " + s + "\n"
                      "ip -n " + h + " addr add 10.99.0.2/24 dev " + prefix_ + "a\n"
                      "ip -n " + h + " link set " + prefix_ + "a up; ip -n " + h + " link set lo up\n"
                      "ip -n " + h + " route add default via 10.99.0.1\n"
                      "ip -n " + r + " addr add 10.99.0.1/24 dev " + prefix_ + "b; ip -n " + r + " link set " +
                      prefix_ + "b up\n"
                      "ip -n " + r + " addr add 203.0.114.1/24 dev " + prefix_ + "c; ip -n " + r + " link set " +
                      prefix_ + "c up\n"
                      "ip -n " + s + " addr add 203.0.114.2/24 dev " + prefix_ + "d; ip -n " + s + " link set " +
                      prefix_ + "d up\n"
                      "ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1\n");
    }
    ~RoutedNetwork() { shell("ip netns del " + host() + "; ip netns del " + router() + "; ip netns del " + stun()); }

    const twtest::ProcessResult& made() const { return made_; }
    std::string host() const { return prefix_ + "h"; }
    std::string router() const { return prefix_ + "r"; }
    std::string stun() const { return prefix_ + "s"; }
    // The router's link towards the STUN service, the one carrying 203.0.114.1. Translation
    // applies to packets leaving through it.
    std::string outside() const { return prefix_ + "c"; }

    // The router's translation of everything the host sends out.
    twtest::ProcessResult masquerade(const std::string& rule) const {
        // The flush makes the new rule replace the one from the previous case instead of joining
        // it. The quoted EOF stops the shell from expanding anything in the rules.
        return shell("ip netns exec " + router() + " nft flush ruleset\n"
                     "ip netns exec " + router() + " nft -f - <<'EOF'\n"
                     "table ip nat {\n"
                     "  chain out {\n"
                     "    type nat hook postrouting priority srcnat;\n"
                     "    oifname \"" + outside() + "\" " + rule + "\n"
                     "  }\n"
                     "}\n"
                     "EOF\n");
    }

private:
    std::string prefix_;
    twtest::ProcessResult made_;
};

TEST(RelayBehindRouter, LearnsTheRoutersAddressAndRefusesAChangedPort) {
    RoutedNetwork network;
    ASSERT_EQ(network.made().status, 0) << network.made().err;
    // Declared after the network, so it is destroyed first, before the namespace it runs in is
    // deleted.
    twtest::ChildProcess coturn({"/usr/sbin/ip", "netns", "exec", network.stun(), "/usr/bin/turnserver", "-n",
                                 "--listening-ip=203.0.114.2", "--listening-port=3478", "--stun-only", "--no-cli",
                                 "--no-tls", "--no-dtls", "--no-stdout-log", "--log-file=/dev/null"});
    bool listening = false;
    for (int attempt = 0; attempt < 100 && !listening; ++attempt) {
        // -H leaves out the header line, so the port number can appear only when a UDP socket is
        // really listening. Starting the relay earlier could leave its STUN request unanswered.
        listening = shell("ip netns exec " + network.stun() + " ss -Hlun 'sport = :3478'").out.find("3478") !=
                    std::string::npos;
        if (!listening) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(listening) << coturn.err();

    struct Case {
        const char* name;
        std::string rule;
        std::uint16_t port;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a router that keeps the port", "masquerade", 35000,
         R"({"maxPort":49999,"minPort":40000,"port":35000,"sfu":false,"status":"ready","urls":)"
         R"(["turn:203.0.114.1:35000?transport=udp","turn:203.0.114.1:35000?transport=tcp"]})"
         "\n"},
        {"a router that changes it", "meta l4proto udp masquerade to :20000-20099", 35001,
         R"({"message":"The router changes the relay port. Forward the relay ports or set relay.publicIP after )"
         R"(configuring the router","status":"unavailable"})"
         "\n"},
    };
    for (const Case& c : cases) {
        const auto routed = network.masquerade(c.rule);
        ASSERT_EQ(routed.status, 0) << c.name << routed.err;
        // The server's defaults: any local address, the route probe and the
        // STUN server's port as they come; only the STUN server is this one.
        const Json config = {{"secret", std::string(64, 'f')}, {"port", c.port}, {"bind", "0.0.0.0"},
                             {"minPort", 40000}, {"maxPort", 49999}, {"maxMbps", 250}, {"development", false},
                             {"sfu", false}};
        // The relay runs inside the host's namespace, where the router is its only way out, and
        // gets its configuration as one line on standard input.
        const auto result = twtest::run_process({"/usr/sbin/ip", "netns", "exec", network.host(), TW_RELAY_BIN},
                                                {{"TESSELLWIND_RELAY_PROBE_ADDRESS", std::nullopt},
                                                 {"TESSELLWIND_RELAY_STUN_SERVER", "203.0.114.2"}},
                                                {}, 20s, tw::json_compact(config) + "\n");
        // The whole output is compared, including key order and the final newline, so any
        // additional line printed to standard output fails the case.
        EXPECT_EQ(result.out, c.out) << c.name;
        // The expected exit status is derived from the expected text: 0 for "ready", 1 for
        // "unavailable". The search includes the quotes, so it matches the status value and not a
        // word within a message.
        EXPECT_EQ(result.status, c.out.find("\"ready\"") != std::string::npos ? 0 : 1) << c.name;
    }
}

}  // namespace
