// Large history pages against the real server over loopback: a room holds
// 100 events of about 178 KB each, so one "history" page is about 17.8 MB.
// 120 members hold sockets that never read (the smallest receive buffer)
// and ask for three such pages each, one member after another, 100 ms apart:
// each socket fails on its second page while its first is still being
// written, and a failed socket's frame stays in memory until its close is
// done. Meanwhile five members loop over such pages (reading them), one
// more member sends an envelope every 100 ms and waits for its
// acknowledgement, and a client asks for "/health" every 100 ms. Prints the
// server's peak RSS, that member's acknowledgement p50/p99, the "/health"
// p99 and the pages served, with the targets beside them, then each gate
// with its ratio and PASS or FAILED and the verdict, and exits 1 when a
// target is missed.
//
// Usage: bench_history_pages [seconds [stalled members [looping members [pages each]]]]
//   (default 15 120 5 3)
//   TW_BENCH_SERVER   another server binary to measure (say, an older build)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "dev_issuer/tickets.hpp"
#include "platform/file_lock.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"
#include "community_config.hpp"
#include "acknowledging_member.hpp"
#include "gates.hpp"
#include "process_probe.hpp"
#include "raw_websocket.hpp"
#include "store_bench_support.hpp"

namespace {

namespace dev = tw::dev_issuer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tw::Json;

constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr const char* kLargeRoom = "5a6b7c8d-1111-4000-8000-000000000001";
constexpr const char* kAckRoom = "5a6b7c8d-1111-4000-8000-000000000002";
constexpr int kLargeEvents = 100;
constexpr std::size_t kEventDataBytes = 178'000;
int kStalledSockets = 120;
int kPagesPerStalledSocket = 3;
int kLoopers = 5;
// Upgrades are requests, which the server takes at 100 a second after a burst.
constexpr auto kConnectPace = 12ms;
// How far apart the stalled members ask for their pages: far enough that
// each one's pages are built before the next member asks, so that every
// member gets its first page and fails on its second.
constexpr auto kAskPace = 100ms;
constexpr double kRssTargetMiB = 300;
constexpr double kAckTargetMs = 50;

pid_t server_pid = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_history_pages: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

using twbench::free_port;
using twbench::member_ticket;
using twbench::spawn_server;
using twbench::rss_bytes;
using Socket = twbench::RawWebSocket;

using twbench::percentile;

std::string uuid(int n) {
    const std::string digits = std::to_string(n);
    return "0a1b2c3d-2222-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// The community, its members and its two rooms, with the large room's
// history already stored, before the server starts.
void seed(const std::filesystem::path& config_path, const Json& config, const std::vector<std::string>& members) {
    auto key = tw::base64_decode_checked(config["storageKey"].get<std::string>());
    auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
    if (!lock) die("no lock");
    auto store = tw::open_store(tw::legacy_store_path(config_path), std::move(*key), tw::first_start_document(config),
                                std::move(*lock));
    if (!store) die("store: " + store.error().message);
    tw::CommunityDocument next = store->document();
    next.state["ownerId"] = members.front();
    next.state["members"] = Json::array();
    for (const auto& id : members) next.state["members"].push_back({{"id", id}});
    next.lists.edit_whole(tw::LongList::rooms) =
        Json::array({{{"id", kLargeRoom}, {"name", "large"}, {"type", "chat"}},
                     {{"id", kAckRoom}, {"name", "acks"}, {"type", "chat"}, {"creatorId", members.front()}}});
    if (!tw::commit_change(*store, next)) die("seed failed");
    const std::string sender = members.front();
    if (!twbench::store_event(*store, {{"id", uuid(1)}, {"roomId", kLargeRoom}, {"kind", "init"}, {"sequence", 1},
                                       {"senderId", sender}}))
        die("append failed");
    for (int sequence = 2; sequence <= kLargeEvents + 1; ++sequence) {
        Json event{{"id", uuid(sequence)},
                   {"roomId", kLargeRoom},
                   {"kind", "message"},
                   {"sequence", sequence},
                   {"senderId", sender},
                   {"senderDeviceId", sender},
                   {"createdAt", "2026-12-01T10:00:00.000Z"},
                   {"data", std::string(kEventDataBytes, static_cast<char>('A' + sequence % 26))}};
        if (!twbench::store_event(*store, std::move(event))) die("append failed");
    }
    if (!store->close()) die("close failed");
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
    if (argc > 2) kStalledSockets = std::atoi(argv[2]);
    if (argc > 3) kLoopers = std::atoi(argv[3]);
    if (argc > 4) kPagesPerStalledSocket = std::atoi(argv[4]);
    const char* override_bin = std::getenv("TW_BENCH_SERVER");
    const std::string server_bin = override_bin != nullptr ? override_bin : TW_SERVER_BIN;
    ::signal(SIGPIPE, SIG_IGN);
    const auto dir = std::filesystem::temp_directory_path() / ("tw-history-pages-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    const Json config = {{"id", kCommunityId},
                         {"issuer", kIssuer},
                         {"name", "Bench"},
                         {"publicJwk", *dev::public_jwk_from_pem(key_pem)},
                         {"setupHash", std::string(64, 'a')},
                         {"storageKey", tw::base64_encode(storage_key.data(), storage_key.size())}};
    std::ofstream(dir / "server.json") << config.dump(2);

    // The acknowledging member first, then the loopers, then one member
    // for each stalled socket.
    std::vector<dev::SigningKeyPair> accounts;
    for (int i = 0; i < 1 + kLoopers + kStalledSockets; ++i) accounts.push_back(dev::new_signing_key_pair());
    std::vector<std::string> ids;
    for (const auto& a : accounts) ids.push_back(dev::key_id(a));
    seed(dir / "server.json", config, ids);

    const std::uint16_t port = free_port();
    const pid_t server = spawn_server(server_bin, dir / "server.json", port);
    server_pid = server;
    auto ticket = [&](const dev::SigningKeyPair& account) {
        return member_ticket(key_pem, kIssuer, kCommunityId, account);
    };
    // Ready once "/health" answers.
    const auto health = [&] { return twbench::health_answer(port); };
    for (int i = 0; !health().starts_with("HTTP/1.1 200"); ++i) {
        if (i == 300) die("the server did not start");
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    const long idle_rss = rss_bytes(server);

    const std::string page_request = Json{{"type", "history"}, {"roomId", kLargeRoom}}.dump();

    // The acknowledging member opens its room before the load begins.
    auto opened = [&](const dev::SigningKeyPair& account) {
        auto socket = std::make_unique<Socket>(port, ticket(account));
        if (!socket->ok) die("a socket was refused before the load began");
        return socket;
    };
    twbench::AcknowledgingMember acker(port, ticket(accounts[0]), kAckRoom);
    if (!acker.ok()) die("a socket was refused before the load began");
    std::this_thread::sleep_for(kConnectPace);
    std::vector<std::unique_ptr<Socket>> loopers;
    for (int i = 0; i < kLoopers; ++i) {
        loopers.push_back(opened(accounts[1 + i]));
        std::this_thread::sleep_for(kConnectPace);
    }
    std::vector<std::unique_ptr<Socket>> stalled;
    for (int i = 0; i < kStalledSockets; ++i) {
        stalled.push_back(opened(accounts[1 + kLoopers + i]));
        // Never read: the smallest receive buffer the kernel allows.
        int small = 4096;
        ::setsockopt(stalled.back()->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::this_thread::sleep_for(kConnectPace);
    }
    if (!acker.open()) die("the room could not be opened");

    // The acknowledgement without the load, for comparison.
    auto acknowledge = [&] {
        const auto ms = acker.acknowledge();
        if (!ms) die("the acknowledging member was disconnected");
        return *ms;
    };
    std::vector<double> quiet_ms;
    for (int i = 0; i < 30; ++i)
        if (const double ms = acknowledge(); ms >= 0) quiet_ms.push_back(ms);

    std::atomic<bool> stop{false};
    std::atomic<long> peak_rss{0};
    std::atomic<int> pages{0};
    std::atomic<int> looper_failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            peak_rss = std::max(peak_rss.load(), rss_bytes(server));
            std::this_thread::sleep_for(50ms);
        }
    });
    // A looping member that is cut off (its page found the pool for slow
    // readers spent) connects again and goes on.
    std::mutex loopers_mutex;
    for (int i = 0; i < kLoopers; ++i)
        threads.emplace_back([&, i] {
            Socket* socket = loopers[static_cast<std::size_t>(i)].get();
            auto reconnect = [&] {
                ++looper_failures;
                do {
                    std::this_thread::sleep_for(200ms);
                    std::lock_guard lock(loopers_mutex);
                    loopers[static_cast<std::size_t>(i)] = std::make_unique<Socket>(port, ticket(accounts[1 + i]));
                    socket = loopers[static_cast<std::size_t>(i)].get();
                } while (!socket->ok && !stop);
            };
            while (!stop) {
                if (!socket->send_text(page_request)) {
                    reconnect();
                    continue;
                }
                while (!stop) {
                    const std::string text = socket->next_text();
                    if (text.empty()) {
                        if (!stop) reconnect();
                        break;
                    }
                    if (text.ends_with("\"type\":\"history\"}")) {
                        ++pages;
                        break;
                    }
                    if (text.find("\"type\":\"error\"") != std::string::npos) break;
                }
            }
        });
    twbench::HealthTimes health_times;
    threads.emplace_back([&] { health_times.run(port, stop); });
    // The stalled members ask for their pages one after another and read
    // nothing more.
    threads.emplace_back([&] {
        for (auto& socket : stalled) {
            if (stop) break;
            for (int i = 0; i < kPagesPerStalledSocket; ++i) socket->send_text(page_request);
            std::this_thread::sleep_for(kAskPace);
        }
    });

    std::vector<double> ack_ms;
    int ack_failures = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (const double ms = acknowledge(); ms >= 0)
            ack_ms.push_back(ms);
        else
            ++ack_failures;
    }
    stop = true;
    // A looper waiting for a page the server no longer sends is let go.
    {
        std::lock_guard lock(loopers_mutex);
        for (auto& looper : loopers) ::shutdown(looper->fd, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();

    const double peak_mib = static_cast<double>(peak_rss.load()) / 1048576.0;
    const double ack_p99 = percentile(ack_ms, 0.99);
    const bool rss_met = peak_mib < kRssTargetMiB;
    const bool ack_met = ack_p99 < kAckTargetMs && ack_failures == 0;
    std::printf("history pages of %d events of %zu bytes: %d stalled members asking %d pages each, %d members "
                "looping, %d s\n",
                kLargeEvents, kEventDataBytes, kStalledSockets, kPagesPerStalledSocket, kLoopers, seconds);
    std::printf("  server RSS: idle %.1f MiB, peak %.1f MiB (target < %.0f MiB: %s)\n",
                static_cast<double>(idle_rss) / 1048576.0, peak_mib, kRssTargetMiB, rss_met ? "met" : "MISSED");
    std::printf("  acknowledgements: %zu, p50 %.1f ms, p99 %.1f ms, failed %d (target p99 < %.0f ms, none failed: %s)\n",
                ack_ms.size(), percentile(ack_ms, 0.5), ack_p99, ack_failures, kAckTargetMs, ack_met ? "met" : "MISSED");
    std::printf("  acknowledgements without the load: p50 %.1f ms, p99 %.1f ms (p99 under load / quiet: %.2f)\n",
                percentile(quiet_ms, 0.5), percentile(quiet_ms, 0.99), ack_p99 / percentile(quiet_ms, 0.99));
    std::printf("  /health: %zu answers, p50 %.1f ms, p99 %.1f ms, failed %d\n", health_times.ms.size(),
                percentile(health_times.ms, 0.5), percentile(health_times.ms, 0.99), health_times.failures);
    std::printf("  pages read by the looping members: %d (%.1f a second), times they were cut off: %d\n",
                pages.load(), pages.load() / static_cast<double>(seconds), looper_failures.load());
    twbench::Gates gates;
    std::printf("gate: server peak RSS %.1f MiB < %.0f MiB (ratio %.2f): %s\n", peak_mib, kRssTargetMiB,
                peak_mib / kRssTargetMiB, gates.mark("server peak RSS", rss_met));
    std::printf("gate: other member's acknowledgement p99 %.1f ms < %.0f ms (ratio %.2f), none failed: %s\n", ack_p99,
                kAckTargetMs, ack_p99 / kAckTargetMs, gates.mark("other member's acknowledgement p99", ack_met));
    const int verdict = gates.finish();

    stalled.clear();
    loopers.clear();
    ::kill(server, SIGINT);
    int status = 0;
    ::waitpid(server, &status, 0);
    std::filesystem::remove_all(dir);
    return verdict;
}
