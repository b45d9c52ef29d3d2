// Room-game views in a busy call, against the real server over loopback with
// its companion relay: an SFU room with 40 members in the call, 6 of them
// playing "draw" on a full canvas (5,000 points, about 70 KB of strokes).
// Every member sends "voiceJoin" again once every 3.1 s (the join budget
// refills one every 3 s), each of which sends every member of the call its
// voice state and its view of the game; five players guess wrong about 7.9
// times a second in all, each guess sending every member a new view; one
// more member, not in the call, sends an envelope every 100 ms and waits for
// its acknowledgement; and a client asks for "/health" every 100 ms. Prints
// that member's acknowledgement p50/p99 (and without the load), the
// "/health" p50/p99, the server's CPU, and the views the members read,
// against the target (acknowledgement p99 under 50 ms), then the gate with
// its ratio and PASS or FAILED and the verdict, and exits 1 when it is
// missed or a member was cut off.
//
// Usage: bench_room_game_views [seconds [members in the call]]   (default 40 40)
//   TW_BENCH_SERVER   another server binary to measure (say, an older build)

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "community/roles.hpp"
#include "acknowledging_member.hpp"
#include "community_config.hpp"
#include "dev_issuer/tickets.hpp"
#include "gates.hpp"
#include "platform/file_lock.hpp"
#include "process_probe.hpp"
#include "raw_websocket.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"

namespace {

namespace dev = tw::dev_issuer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tw::Json;

constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr const char* kCallRoom = "6b7c8d9e-3333-4000-8000-000000000001";
constexpr const char* kAckRoom = "6b7c8d9e-3333-4000-8000-000000000002";
constexpr int kPlayers = 6;
constexpr int kGuessers = 5;
// Upgrades are requests, which the server takes at 100 a second after a burst.
constexpr auto kConnectPace = 12ms;
// Each member's "voiceJoin" budget refills one every 3 s.
constexpr auto kRejoinEvery = 3100ms;
// About 7.9 wrong guesses a second from the five players.
constexpr auto kGuessEvery = 127ms;
constexpr double kAckTargetMs = 50;

pid_t server_pid = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_room_game_views: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

using Socket = twbench::RawWebSocket;

using twbench::percentile;

// The community with its members, a call room large enough for the SFU and
// the acknowledging member's chat room.
void seed(const std::filesystem::path& config_path, const Json& config, const std::vector<std::string>& members) {
    auto key = tw::base64_decode_checked(config["storageKey"].get<std::string>());
    auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
    if (!lock) die("no lock");
    auto store = tw::open_store(tw::legacy_store_path(config_path), std::move(*key), tw::first_start_document(config),
                                std::move(*lock));
    if (!store) die("store: " + store.error().message);
    tw::CommunityDocument next = store->document();
    next.state["ownerId"] = members.front();
    next.state["roles"] = Json::array(
        {{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel", "connect", "sendMessages"}}}});
    next.state["members"] = Json::array();
    for (const auto& id : members) next.state["members"].push_back({{"id", id}, {"roleIds", Json::array()}});
    next.lists.edit_whole(tw::LongList::rooms) =
        Json::array({{{"id", kCallRoom}, {"name", "stage"}, {"type", "call"}, {"userLimit", 50}},
                     {{"id", kAckRoom}, {"name", "acks"}, {"type", "chat"}, {"creatorId", members.front()}}});
    if (!tw::commit_change(*store, next)) die("seed failed");
    if (!store->close()) die("close failed");
}

// What the members of the call read, on one thread: every socket is read
// as fast as the server writes, each message counted; the host's views are
// looked into for the game's id, round and canvas, and each member's own
// voice state tells that it joined.
class Readers {
public:
    struct Member {
        Socket* socket = nullptr;
        std::string session;
        std::atomic<bool> joined{false};
        std::atomic<bool> closed{false};
    };

    explicit Readers(std::vector<Member>& members) : members_(members) {}

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        thread_.join();
    }

    std::atomic<long> views{0};
    std::atomic<long> view_bytes{0};
    std::atomic<long> errors{0};
    std::atomic<int> players{0};
    std::atomic<int> strokes{0};
    std::atomic<bool> playing{false};
    std::string first_error() {
        std::lock_guard lock(mutex_);
        return first_error_;
    }
    std::string party_id() {
        std::lock_guard lock(mutex_);
        return party_id_;
    }

private:
    void run() {
        std::vector<char> buffer(1 << 20);
        while (!stop_) {
            std::vector<pollfd> fds;
            std::vector<std::size_t> index;
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (members_[i].socket == nullptr || members_[i].closed) continue;
                fds.push_back({members_[i].socket->fd, POLLIN, 0});
                index.push_back(i);
            }
            if (fds.empty()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                Member& member = members_[index[k]];
                const ssize_t n = ::recv(fds[k].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0) {
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) member.closed = true;
                    continue;
                }
                member.socket->pending.append(buffer.data(), static_cast<std::size_t>(n));
                take_messages(member, index[k] == 0);
            }
        }
    }

    // Whole messages out of what the member's socket has read so far.
    void take_messages(Member& member, bool host) {
        std::string& pending = member.socket->pending;
        std::size_t at = 0;
        while (pending.size() - at >= 2) {
            std::uint64_t length = static_cast<std::uint8_t>(pending[at + 1]) & 0x7F;
            std::size_t head = 2;
            if (length >= 126) {
                const std::size_t bytes = length == 126 ? 2 : 8;
                if (pending.size() - at < 2 + bytes) break;
                length = 0;
                for (std::size_t i = 0; i < bytes; ++i)
                    length = (length << 8) | static_cast<std::uint8_t>(pending[at + 2 + i]);
                head += bytes;
            }
            if (pending.size() - at - head < length) break;
            const int opcode = pending[at] & 0x0F;
            const std::string_view text(pending.data() + at + head, length);
            if (opcode == 0x8) member.closed = true;
            if (opcode == 0x1) look_at(member, host, text);
            at += head + length;
        }
        pending.erase(0, at);
    }

    void look_at(Member& member, bool host, std::string_view text) {
        if (text.ends_with(R"("type":"gameState"})")) {
            ++views;
            view_bytes += static_cast<long>(text.size());
            if (!host) return;
            const Json view = Json::parse(text)["state"];
            if (!view.is_object()) return;
            players = static_cast<int>(view["players"].size());
            strokes = static_cast<int>(view["strokes"].size());
            playing = view["phase"] == "playing";
            std::lock_guard lock(mutex_);
            party_id_ = view["id"];
        } else if (text.ends_with(R"("type":"voiceState"})")) {
            if (text.find("\"sessionId\":\"" + member.session + "\",\"transport\"") != std::string_view::npos)
                member.joined = true;
        } else if (text.find(R"("type":"error")") != std::string_view::npos) {
            ++errors;
            std::lock_guard lock(mutex_);
            if (first_error_.empty()) first_error_ = std::string(text);
        }
    }

    std::vector<Member>& members_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string party_id_;
    std::string first_error_;
};

// Waits until `done` holds; gives up after `patience`.
template <typename Done>
void wait_for(Done done, std::chrono::seconds patience, const std::string& what) {
    const auto deadline = Clock::now() + patience;
    while (!done()) {
        if (Clock::now() > deadline) die("timed out waiting for " + what);
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Long enough for a p99 of some 370 acknowledgements.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 40;
    const int in_call = argc > 2 ? std::max(std::atoi(argv[2]), kPlayers) : 40;
    // The drawing round lasts 90 s; the measurement ends well within it.
    if (seconds < 1 || seconds > 60) die("seconds must be between 1 and 60");
    const char* override_bin = std::getenv("TW_BENCH_SERVER");
    const std::string server_bin = override_bin != nullptr ? override_bin : TW_SERVER_BIN;
    ::signal(SIGPIPE, SIG_IGN);
    const auto dir = std::filesystem::temp_directory_path() / ("tw-game-views-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    config["relay"] = {{"enabled", true}, {"publicIP", "127.0.0.1"}, {"bind", "127.0.0.1"}, {"port", twbench::free_port()}};
    std::ofstream(dir / "server.json") << config.dump(2);

    // The acknowledging member first, then the members of the call; the
    // first of those hosts the game and draws.
    std::vector<dev::SigningKeyPair> accounts;
    for (int i = 0; i < 1 + in_call; ++i) accounts.push_back(dev::new_signing_key_pair());
    std::vector<std::string> ids;
    for (const auto& a : accounts) ids.push_back(dev::key_id(a));
    seed(dir / "server.json", config, ids);

    const std::uint16_t port = twbench::free_port();
    const pid_t server = twbench::spawn_server(server_bin, dir / "server.json", port);
    server_pid = server;
    auto ticket = [&](const dev::SigningKeyPair& account) {
        return twbench::member_ticket(key_pem, kIssuer, kCommunityId, account);
    };
    const auto health = [&] { return twbench::health_answer(port); };
    for (int i = 0; !health().starts_with("HTTP/1.1 200"); ++i) {
        if (i == 300) die("the server did not start");
        std::this_thread::sleep_for(100ms);
    }

    twbench::AcknowledgingMember acker(port, ticket(accounts[0]), kAckRoom);
    if (!acker.ok() || !acker.open()) die("the acknowledging member could not open its room");

    // The members join the call one after another; their sockets are read
    // from the first on.
    std::vector<std::unique_ptr<Socket>> sockets;
    std::vector<Readers::Member> members(static_cast<std::size_t>(in_call));
    Readers readers(members);
    readers.start();
    // Two threads may write to one member's socket; a frame goes out whole.
    std::vector<std::mutex> send_locks(static_cast<std::size_t>(in_call));
    auto send = [&](int member, const Json& message) {
        std::lock_guard lock(send_locks[static_cast<std::size_t>(member)]);
        if (!sockets[static_cast<std::size_t>(member)]->send_text(message.dump())) die("a member was disconnected");
    };
    for (int i = 0; i < in_call; ++i) {
        // The capabilities need the current protocol level.
        auto socket = std::make_unique<Socket>(
            port, ticket(accounts[1 + static_cast<std::size_t>(i)]) + ", tessellwind-permissions-v2");
        if (!socket->ok) die("a member's socket was refused");
        // The welcome first, before anything else is read.
        if (socket->next_text().empty()) die("no welcome");
        Readers::Member& member = members[static_cast<std::size_t>(i)];
        member.session = tw::new_uuid_v4();
        sockets.push_back(std::move(socket));
        member.socket = sockets.back().get();
        send(i, {{"type", "clientCapabilities"}, {"moderation", true}, {"roomGames", true}, {"largeVoice", true}});
        send(i, {{"type", "voiceJoin"}, {"roomId", kCallRoom}, {"sessionId", member.session},
                 {"requestId", tw::new_uuid_v4()}, {"sfuE2ee", true}});
        wait_for([&] { return member.joined.load() || member.closed.load(); }, 30s, "a member to join the call");
        if (member.closed) die("a member was cut off while joining");
        if (readers.errors > 0) die("a join was refused: " + readers.first_error());
        std::this_thread::sleep_for(kConnectPace);
    }

    // The game: six players, the host's round, a full canvas.
    auto game = [&](int member, Json message) {
        message["type"] = "roomGame";
        message["roomId"] = kCallRoom;
        message["sessionId"] = members[static_cast<std::size_t>(member)].session;
        if (!message.contains("partyId") && message["action"] != "join") message["partyId"] = readers.party_id();
        send(member, message);
    };
    // The first to join hosts.
    game(0, {{"action", "join"}, {"game", "draw"}});
    wait_for([&] { return readers.players == 1; }, 30s, "the host to join");
    for (int i = 1; i < kPlayers; ++i) game(i, {{"action", "join"}, {"game", "draw"}});
    wait_for([&] { return readers.players == kPlayers; }, 30s, "the players to join");
    game(0, {{"action", "start"}});
    wait_for([&] { return readers.playing.load(); }, 30s, "the round to start");
    // 52 strokes of 96 points and one of 8: the canvas holds 5,000 points.
    int drawn = 0;
    for (int s = 0; s < 53; ++s) {
        const int count = s < 52 ? 96 : 8;
        Json points = Json::array();
        for (int p = 0; p < count; ++p)
            points.push_back({static_cast<double>((s * 97 + p * 13) % 1000) / 1000.0,
                              static_cast<double>((s * 31 + p * 71) % 1000) / 1000.0});
        game(0, {{"action", "stroke"}, {"round", 1}, {"points", points}, {"color", "#56b9ed"}, {"width", 4}});
        ++drawn;
    }
    wait_for([&] { return readers.strokes == drawn; }, 30s, "the canvas to fill");
    if (readers.errors > 0) die("the game was refused: " + readers.first_error());

    auto acknowledge = [&] {
        const auto ms = acker.acknowledge();
        if (!ms) die("the acknowledging member was disconnected");
        return *ms;
    };
    std::vector<double> quiet_ms;
    for (int i = 0; i < 30; ++i)
        if (const double ms = acknowledge(); ms >= 0) quiet_ms.push_back(ms);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<long> rejoins{0};
    std::atomic<long> guesses{0};
    const long views_before = readers.views;
    const long bytes_before = readers.view_bytes;
    // Every member joins the call again once its budget has refilled, the
    // members spread evenly over that time.
    threads.emplace_back([&] {
        const auto pace = std::chrono::duration_cast<Clock::duration>(kRejoinEvery) / in_call;
        auto next = Clock::now();
        for (int k = 0; !stop; ++k) {
            const int member = k % in_call;
            send(member, {{"type", "voiceJoin"}, {"roomId", kCallRoom},
                          {"sessionId", members[static_cast<std::size_t>(member)].session},
                          {"requestId", tw::new_uuid_v4()}, {"sfuE2ee", true}});
            ++rejoins;
            next += pace;
            std::this_thread::sleep_until(next);
        }
    });
    // The players who do not draw guess wrong, in turn.
    threads.emplace_back([&] {
        auto next = Clock::now();
        for (int k = 0; !stop; ++k) {
            game(1 + k % kGuessers, {{"action", "guess"}, {"round", 1}, {"guess", "not it " + std::to_string(k)}});
            ++guesses;
            next += kGuessEvery;
            std::this_thread::sleep_until(next);
        }
    });
    twbench::HealthTimes health_times;
    threads.emplace_back([&] { health_times.run(port, stop); });

    const double cpu_before = twbench::cpu_seconds(server);
    const auto began = Clock::now();
    std::vector<double> ack_ms;
    int ack_failures = 0;
    while (Clock::now() < began + std::chrono::seconds(seconds)) {
        if (const double ms = acknowledge(); ms >= 0)
            ack_ms.push_back(ms);
        else
            ++ack_failures;
    }
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    const double cpu = twbench::cpu_seconds(server) - cpu_before;
    // What is still on its way is read before the count.
    std::this_thread::sleep_for(1s);
    readers.stop();
    int cut_off = 0;
    for (const auto& member : members) cut_off += member.closed ? 1 : 0;

    const double ack_p99 = percentile(ack_ms, 0.99);
    const bool met = ack_p99 < kAckTargetMs && ack_failures == 0 && cut_off == 0;
    const long views = readers.views - views_before;
    std::printf("room-game views: an SFU call of %d members, %d playing \"draw\" on a canvas of %d strokes, %d s\n",
                in_call, kPlayers, drawn, seconds);
    std::printf("  load: %ld \"voiceJoin\" again (%.1f a second), %ld wrong guesses (%.1f a second)\n", rejoins.load(),
                static_cast<double>(rejoins) / elapsed, guesses.load(), static_cast<double>(guesses) / elapsed);
    std::printf("  views read by the members: %ld (%.0f a second), %.1f KB each\n", views,
                static_cast<double>(views) / elapsed,
                views > 0 ? static_cast<double>(readers.view_bytes - bytes_before) / static_cast<double>(views) / 1024.0 : 0.0);
    std::printf("  server CPU: %.0f%% of a core\n", 100.0 * cpu / elapsed);
    std::printf("  acknowledgements: %zu, p50 %.1f ms, p99 %.1f ms, failed %d (target p99 < %.0f ms: %s)\n",
                ack_ms.size(), percentile(ack_ms, 0.5), ack_p99, ack_failures, kAckTargetMs, met ? "met" : "MISSED");
    std::printf("  acknowledgements without the load: p50 %.1f ms, p99 %.1f ms (p99 under load / quiet: %.2f)\n",
                percentile(quiet_ms, 0.5), percentile(quiet_ms, 0.99), ack_p99 / percentile(quiet_ms, 0.99));
    std::printf("  /health: %zu answers, p50 %.1f ms, p99 %.1f ms, failed %d\n", health_times.ms.size(),
                percentile(health_times.ms, 0.5), percentile(health_times.ms, 0.99), health_times.failures);
    std::printf("  members cut off: %d; refusals: %ld%s%s\n", cut_off, readers.errors.load(),
                readers.errors > 0 ? ", the first: " : "", readers.first_error().c_str());
    twbench::Gates gates;
    std::printf("gate: other member's acknowledgement p99 %.1f ms < %.0f ms (ratio %.2f), none failed, none cut off: %s\n",
                ack_p99, kAckTargetMs, ack_p99 / kAckTargetMs, gates.mark("other member's acknowledgement p99", met));
    const int verdict = gates.finish();

    sockets.clear();
    ::kill(server, SIGINT);
    int status = 0;
    ::waitpid(server, &status, 0);
    std::filesystem::remove_all(dir);
    return verdict;
}
