// TURN credentials against the real companion relay and an independent TURN
// client (coturn's turnutils_uclient): those a member receives in its
// "voiceState" from `serve` relay data over UDP and TCP; a credential made
// with another secret, or issued for an expiry that has passed, is refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "realtime_support.hpp"
#include "relay/credentials.hpp"
#include "voice/ice.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
namespace dev = tw::dev_issuer;

const std::string kCall = "5d0c1a2b-0000-4000-8000-00000000000c";
const std::string kBig = "5d0c1a2b-0000-4000-8000-00000000000d";
const std::string kSession = "5e551000-0000-4000-8000-000000000001";
const std::string kRequest = "0e0e0e0e-0000-4000-8000-000000000001";
// What the client prints when nothing is lost: two clients (-m 2) that each send two messages (-n
// 2) receive four in total. A run that loses one message reports a smaller number and does not
// count as relayed.
const std::string kAllocated = "tot_recv_msgs=4";
const std::string kRefused = "Cannot complete Allocation";

// Two clients relaying to each other through allocations made with the
// given credential.
twtest::ProcessResult uclient(std::uint16_t port, const std::string& username, const std::string& password, bool tcp) {
    // With -y the clients talk to each other through their allocations instead of to a separate
    // echo peer, so a message arrives only if the relay forwards it between two allocations made
    // with the same credential.
    std::vector<std::string> args = {"-y", "-c", "-s", "-n", "2", "-m", "2", "-z", "5", "-u", username, "-w", password,
                                     "-p", std::to_string(port)};
    // -t makes the client reach the relay over TCP instead of UDP. It goes in at the front, where
    // it cannot split an option from its value; the address has to stay the last argument.
    if (tcp) args.insert(args.begin(), "-t");
    args.push_back("127.0.0.1");
    return twtest::run_tool("turnutils_uclient", args, 60s);
}

// Success is judged by the message total alone, so an allocation that is granted but carries no
// data does not pass as relayed.
bool relayed(const twtest::ProcessResult& r) { return r.out.find(kAllocated) != std::string::npos; }
bool refused(const twtest::ProcessResult& r) { return (r.out + r.err).find(kRefused) != std::string::npos; }

std::uint16_t port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.find('?') - colon - 1)));
}

TEST(VoiceRelayCredentials, VoiceStateCredentialsRelayThroughTheCompanionRelay) {
    twtest::RealtimeCommunity community;
    // Chosen here rather than by the server, so that the port in the issued URL can be compared
    // with the configured one further down.
    const std::uint16_t relay_port = twtest::free_port_pair();
    community.config["relay"] = {{"enabled", true}, {"publicIP", "127.0.0.1"}, {"bind", "127.0.0.1"}, {"port", relay_port}};
    community.rewrite();
    const auto member = dev::new_signing_key_pair();
    community.seed([&](Json& state) {
        state["ownerId"] = dev::key_id(member);
        state["setupHash"] = nullptr;
        // The two rooms differ in what matters here by "userLimit": the first has none and is
        // expected to use the mesh transport, the second allows 20 and is expected to use the SFU.
        state["rooms"] = Json::array({{{"id", kCall}, {"name", "call"}, {"type", "call"}},
                                      {{"id", kBig}, {"name", "big"}, {"type", "call"}, {"userLimit", 20}}});
        state["members"] = Json::array({{{"id", dev::key_id(member)}, {"roleIds", Json::array()}}});
    });
    twtest::Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();

    const Json join = {{"type", "voiceJoin"}, {"roomId", kCall}, {"sessionId", kSession}, {"requestId", kRequest}};
    // Read before the join and compared with a second reading after it. The credential is issued
    // somewhere between the two, so its expiry must lie between both readings plus 43,200 seconds,
    // which is 12 hours, however long the join took.
    const auto before = tw::unix_seconds(tw::system_wall_clock().now());
    const auto events = twtest::run_peer(
        twtest::PeerKind::python,
        twtest::peer_script(server, community.protocols(member),
                            Json::array({twtest::expect("snapshot"), twtest::send(join), twtest::expect("voiceState")})));
    const auto states = twtest::of_type(twtest::messages_of(events), "voiceState");
    // Has to stop the test on failure, because the next line takes the first element.
    ASSERT_EQ(states.size(), 1u) << events.size();
    const Json& state = states[0];
    EXPECT_EQ(state["transport"], "mesh");
    EXPECT_EQ(state["relayProvider"], "server");
    ASSERT_EQ(state["iceServers"].size(), 1u);
    const Json& ice = state["iceServers"][0];
    const std::string username = ice["username"];
    const std::string credential = ice["credential"];
    // The username has the form "expiry:name", with the expiry in Unix seconds. The relay can thus
    // read the expiry from the name itself, and the password is derived from that whole name.
    const std::int64_t expiry = std::stoll(username.substr(0, username.find(':')));
    EXPECT_GE(expiry, before + 43'200);
    EXPECT_LE(expiry, tw::unix_seconds(tw::system_wall_clock().now()) + 43'200);
    // The message gives the same instant in milliseconds, while the username carries seconds.
    EXPECT_EQ(state["iceExpiresAt"], expiry * 1000);
    EXPECT_EQ(username.size() - username.find(':') - 1, 32u);
    ASSERT_FALSE(ice["urls"].empty());
    const std::uint16_t port = port_of(ice["urls"][0]);
    EXPECT_EQ(port, relay_port);

    // The four clients are all started before the first result is awaited, so they share the relay
    // at the same time and the test takes about as long as the slowest of them. Two are expected
    // to relay and two to be refused.
    auto udp = std::async(std::launch::async, uclient, port, username, credential, false);
    auto tcp = std::async(std::launch::async, uclient, port, username, credential, true);
    // The same name with a password from another secret.
    auto other = std::async(std::launch::async, uclient, port, username,
                            tw::relay::turn_password(std::string(64, 'f'), username), false);
    // Another expiry under the issued password.
    auto moved = std::async(std::launch::async, uclient, port,
                            std::to_string(expiry - 60) + username.substr(username.find(':')), credential, false);
    // A future gives up its result once, so it is kept in a variable for both the check and the
    // failure output.
    const auto udp_run = udp.get();
    EXPECT_TRUE(relayed(udp_run)) << udp_run.out << udp_run.err;
    const auto tcp_run = tcp.get();
    EXPECT_TRUE(relayed(tcp_run)) << tcp_run.out << tcp_run.err;
    const auto other_run = other.get();
    EXPECT_TRUE(refused(other_run)) << other_run.out << other_run.err;
    const auto moved_run = moved.get();
    EXPECT_TRUE(refused(moved_run)) << moved_run.out << moved_run.err;

    // An SFU room: a slot and the "sfu" transport; a candidate before any
    // offer is refused; an offer the SFU cannot take ends the call.
    const std::string big_session = "5e551000-0000-4000-8000-000000000002";
    const Json big_join = {{"type", "voiceJoin"}, {"roomId", kBig}, {"sessionId", big_session},
                           {"requestId", kRequest}, {"sfuE2ee", true}};
    // Well formed, but sent before any offer for this session, so what gets it refused is the
    // order of the messages and not its content.
    const Json candidate = {{"type", "voiceSfuCandidate"}, {"roomId", kBig}, {"sessionId", big_session},
                            {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMid", "0"}};
    // Holds nothing but the SDP version line, so there is no media or transport for the SFU to
    // answer.
    const Json offer = {{"type", "voiceSfuOffer"}, {"roomId", kBig}, {"sessionId", big_session}, {"sdp", "v=0\r\n"}};
    // Sent before the join and answered with a second snapshot. The script waits for that
    // snapshot, so the server has taken in "largeVoice" by the time the join arrives.
    const Json capabilities = {{"type", "clientCapabilities"}, {"moderation", true}, {"largeVoice", true}};
    const auto sfu_events = twtest::run_peer(
        twtest::PeerKind::node,
        twtest::peer_script(server, community.protocols(member),
                            Json::array({twtest::expect("snapshot"), twtest::send(capabilities), twtest::expect("snapshot"),
                                         twtest::send(big_join), twtest::expect("voiceState"), twtest::send(candidate),
                                         twtest::expect("Send an SFU offer first"), twtest::send(offer),
                                         twtest::expect("voiceEnded", 30)})),
        60s);
    const auto sfu_messages = twtest::messages_of(sfu_events);
    const auto sfu_states = twtest::of_type(sfu_messages, "voiceState");
    // The refused candidate and the failed offer must not produce a further "voiceState"; the
    // join's own is the only one.
    ASSERT_EQ(sfu_states.size(), 1u) << sfu_events.size();
    EXPECT_EQ(sfu_states[0]["transport"], "sfu");
    // The member is alone in the room, so it gets the first slot, and numbering starts at 0.
    EXPECT_EQ(sfu_states[0]["participants"][0]["slot"], 0);
    // Compares the whole list, so a second "voiceEnded" or an additional field in the message
    // fails as well.
    EXPECT_EQ(twtest::of_type(sfu_messages, "voiceEnded"),
              std::vector<Json>({{{"type", "voiceEnded"},
                                  {"sessionId", big_session},
                                  {"reason", "The encrypted voice connection could not be established. Rejoin to retry."}}}));
}

// The issuing function against a relay whose secret the test chose, so an
// expiry in the past can be issued with the right secret.
TEST(VoiceRelayCredentials, IssuedCredentialsPastTheirExpiryAreRefused) {
    twtest::TempDir dir;
    const std::string secret = tw::hex_encode(tw::random_bytes(32));
    const std::uint16_t port = twtest::free_port_pair();
    // The relay reads its configuration from standard input. A FIFO gives the test a write end
    // that it can hold open for as long as the relay should run.
    const auto fifo = dir.path() / "stdin";
    ::mkfifo(fifo.c_str(), 0600);
    // With "sh -c", the arguments after the script become $0 and $1, here the relay binary and the
    // FIFO. The exec replaces the shell, so the child process being watched and waited for is the
    // relay itself.
    twtest::ChildProcess relay({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", TW_RELAY_BIN, fifo.string()});
    // Opening a FIFO for writing blocks until a reader opens it, and the shell's redirection
    // blocks until there is a writer. The child therefore has to be started first; in the other
    // order this call would never return.
    const int input = ::open(fifo.c_str(), O_WRONLY);
    const Json config = {{"secret", secret},   {"port", port},         {"publicIP", "127.0.0.1"}, {"bind", "127.0.0.1"},
                         {"minPort", 51000},   {"maxPort", 51999},     {"maxMbps", 100},          {"development", true}};
    // The configuration goes over as a single line: compact JSON contains no line breaks, and the
    // newline marks its end.
    const std::string line = tw::json_compact(config) + "\n";
    // The descriptor is deliberately left open after the write. Closing it would give the relay
    // end of file on its standard input, so that waits until both clients are done.
    ASSERT_EQ(::write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // No client may start before this, as the relay might not be listening yet.
    ASSERT_TRUE(relay.wait_for_stdout("\"status\":\"ready\"", 10s)) << relay.out();

    // Filled in by hand with the relay's own secret, so the credentials come from the same
    // function the server uses but for an instant the test chooses.
    tw::IceProvider provider;
    provider.local_relay = std::make_shared<tw::RelayHandle>();
    provider.local_relay->urls = {"turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"};
    provider.local_relay->secret = secret;
    provider.local_relay->available = true;
    // One reading serves both calls, so the two credentials differ by exactly the 43,210 seconds
    // subtracted below.
    const std::int64_t now_ms = tw::unix_millis(tw::system_wall_clock().now());
    const auto fresh = tw::issue_local_ice_servers(provider, "tw_member", kSession, now_ms);
    // Issued 12 hours and 10 seconds ago: expired 10 seconds ago.
    const auto stale = tw::issue_local_ice_servers(provider, "tw_member", kSession, now_ms - 43'210'000);
    ASSERT_TRUE(fresh && stale);
    // Both runs use the same relay, secret, member and session. Only the time of issue differs, so
    // if this one relays and the other is refused, the expiry must be the reason.
    auto fresh_run = std::async(std::launch::async, uclient, port, fresh->servers[0]["username"].get<std::string>(),
                                fresh->servers[0]["credential"].get<std::string>(), false);
    auto stale_run = std::async(std::launch::async, uclient, port, stale->servers[0]["username"].get<std::string>(),
                                stale->servers[0]["credential"].get<std::string>(), false);
    const auto fresh_result = fresh_run.get();
    EXPECT_TRUE(relayed(fresh_result)) << fresh_result.out << fresh_result.err;
    const auto stale_result = stale_run.get();
    EXPECT_TRUE(refused(stale_result)) << stale_result.out << stale_result.err;
    ::close(input);
    // By now the write end is closed and the relay's input has ended; this gives it up to five
    // seconds to exit.
    relay.wait(5s);
}

}  // namespace
