// A community with a long stored history against the real server binary:
// a store of 1,000 events and one of 1,000,000 (events of about 650 bytes,
// spread over 5 chat rooms), the server started on each in turn. For each
// it prints the time until "/health" answers, the server's RSS after start,
// and the cost of a history page (100 events from the middle of a room), an
// envelope append (sent to acknowledged) and a push (sent to delivered to a
// second connected member), with the ratios of the large store to the small
// one beside the targets (ready < 5 s and RSS < 250 MiB at the large store;
// each cost within 1.5 times), each target with PASS or FAILED. "/health"
// reads the community under the server lock, so a client asks for it every
// 10 ms throughout: its longest answer is the longest wait for that lock
// seen in the run. Last the verdict; the process exits 1 when a target is
// missed.
//
// Usage: bench_million_events [large events [rounds]]   (default 1000000 40)
//   TW_BENCH_SERVER   another server binary to measure (say, an older build)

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
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "dev_issuer/tickets.hpp"
#include "platform/file_lock.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"
#include "community_config.hpp"
#include "gates.hpp"
#include "process_probe.hpp"
#include "raw_websocket.hpp"

namespace {

namespace dev = tw::dev_issuer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tw::Json;

constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr std::size_t kRooms = 5;
// A member may send 20 envelopes a second.
constexpr auto kEnvelopePace = 60ms;

pid_t server_pid = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_million_events: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "/health"'s status line; empty when the server does not answer.
std::string health(std::uint16_t port) {
    const std::string answer = twbench::health_answer(port);
    return answer.substr(0, answer.find("\r\n"));
}

struct Socket : twbench::RawWebSocket {
    using RawWebSocket::RawWebSocket;

    // The next message containing `needle`.
    std::string wait_for(const std::string& needle) {
        while (true) {
            std::string text = next_text();
            if (text.empty()) die("a member was disconnected");
            if (text.find(needle) != std::string::npos) return text;
        }
    }
};

std::string room_id(std::size_t r) {
    const std::string digits = std::to_string(r + 1);
    return "5a6b7c8d-1111-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// About 650 bytes once sealed, as a member's encrypted message is.
Json history_event(std::uint64_t n, const std::string& sender) {
    return Json{{"id", tw::new_uuid_v4()},
                {"roomId", room_id(n % kRooms)},
                {"sequence", n / kRooms + 1},
                {"kind", "message"},
                {"senderId", sender},
                {"senderDeviceId", "device-" + std::to_string(n % 50)},
                {"data", std::string(440, 'Q')},
                {"createdAt", "2026-01-01T00:00:00.000Z"}};
}

struct Figures {
    std::size_t events = 0;
    double ready_s = 0;
    double rss_mib = 0;
    double page_ms = 0;
    double append_ms = 0;
    double push_ms = 0;
    double longest_health_ms = 0;
};

// The community of `count` stored events: the two members, the rooms, and
// the members' encryption group in the first room; the history is written
// row by row in a few large transactions, never held as one document.
void seed(const std::filesystem::path& config_path, const Json& config, const tw::Bytes& storage_key,
          const std::string& a, const std::string& b, std::size_t count) {
    auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
    if (!lock) die("no lock");
    auto store = tw::open_store(tw::legacy_store_path(config_path), storage_key, tw::first_start_document(config),
                                std::move(*lock));
    if (!store) die("store: " + store.error().message);
    tw::CommunityDocument next = store->document();
    next.state["ownerId"] = a;
    next.state["setupHash"] = nullptr;
    next.state["members"] = Json::array({{{"id", a}, {"roleIds", Json::array()}}, {{"id", b}, {"roleIds", Json::array()}}});
    next.lists.edit_whole(tw::LongList::rooms) = Json::array();
    for (std::size_t r = 0; r < kRooms; ++r)
        next.lists.append(tw::LongList::rooms, 
            {{"id", room_id(r)}, {"name", "room"}, {"type", "chat"}, {"position", r}, {"creatorId", a}});
    if (!tw::commit_change(*store, next)) die("seed failed");
    auto& connection = store->connection();
    std::size_t n = 0;
    while (n < count) {
        auto transaction = tw::sql::Transaction::begin(connection);
        if (!transaction) die("begin failed");
        for (const std::size_t end = std::min(count, n + 50'000); n < end; ++n)
            if (!tw::insert_event_row(connection, store->key(), history_event(n, n % 2 == 0 ? a : b)))
                die("insert failed");
        if (!transaction->commit()) die("commit failed");
    }
    if (!store->close()) die("close failed");
}

Figures run(std::size_t count, int rounds, const std::string& server_bin) {
    Figures figures;
    figures.events = count;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tw-million-events-" + std::to_string(::getpid()) + "-" + std::to_string(count));
    std::filesystem::create_directories(dir);
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    const Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    std::ofstream(dir / "server.json") << config.dump(2);
    const auto key_a = dev::new_signing_key_pair();
    const auto key_b = dev::new_signing_key_pair();
    const std::string a = dev::key_id(key_a);
    const std::string b = dev::key_id(key_b);
    seed(dir / "server.json", config, tw::Bytes(storage_key.begin(), storage_key.end()), a, b, count);

    const std::uint16_t port = twbench::free_port();
    const auto started = Clock::now();
    server_pid = twbench::spawn_server(server_bin, dir / "server.json", port);
    while (!health(port).starts_with("HTTP/1.1 200")) {
        if (ms_since(started) > 120'000) die("the server did not start");
        std::this_thread::sleep_for(10ms);
    }
    figures.ready_s = ms_since(started) / 1000;
    // Settled: the server gives freed memory back every five seconds.
    std::this_thread::sleep_for(6s);
    figures.rss_mib = static_cast<double>(twbench::rss_bytes(server_pid)) / 1048576.0;

    std::atomic<bool> stop{false};
    std::atomic<double> longest{0};
    std::thread prober([&] {
        while (!stop) {
            const auto start = Clock::now();
            if (health(port).starts_with("HTTP/1.1 200")) longest = std::max(longest.load(), ms_since(start));
            std::this_thread::sleep_for(10ms);
        }
    });

    auto ticket = [&](const dev::SigningKeyPair& account) {
        return twbench::member_ticket(key_pem, kIssuer, kCommunityId, account);
    };
    Socket sender(port, ticket(key_a));
    Socket receiver(port, ticket(key_b));
    if (!sender.ok || !receiver.ok) die("a member was refused");
    const std::string room = room_id(0);
    // The encryption group of the first room, through the server.
    auto exchange = [&](Socket& socket, Json envelope) {
        const std::string id = tw::new_uuid_v4();
        envelope["type"] = "envelope";
        envelope["id"] = id;
        envelope["roomId"] = room;
        if (!socket.send_text(envelope.dump())) die("send failed");
        const std::string answer = socket.wait_for("\"eventId\":\"" + id + "\"");
        if (answer.find("success") == std::string::npos) die("refused: " + answer);
        std::this_thread::sleep_for(kEnvelopePace);
    };
    exchange(sender, {{"kind", "init"}, {"data", "aW5pdA=="}});
    exchange(receiver, {{"kind", "join"}, {"data", "am9pbg=="}});
    exchange(sender, {{"kind", "commit"}, {"targetId", b}, {"data", "Y29tbWl0"}, {"welcome", "d2VsY29tZQ=="}});

    // History pages from the middle of a room.
    const std::uint64_t middle = count / kRooms / 2;
    const std::string page_request = Json{{"type", "history"}, {"roomId", room_id(1)}, {"after", middle}}.dump();
    std::vector<double> page_ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        sender.send_text(page_request);
        sender.wait_for("\"type\":\"history\"}");
        page_ms.push_back(ms_since(start));
        std::this_thread::sleep_for(kEnvelopePace);
    }
    // Envelopes: acknowledged to the sender, pushed to the other member.
    std::vector<double> append_ms;
    std::vector<double> push_ms;
    for (int i = 0; i < rounds; ++i) {
        const std::string id = tw::new_uuid_v4();
        const std::string text = tw::json_compact({{"type", "envelope"},
                                                   {"kind", "message"},
                                                   {"id", id},
                                                   {"roomId", room},
                                                   {"data", std::string(440, 'Q')}});
        const auto start = Clock::now();
        sender.send_text(text);
        std::thread acked([&] {
            const std::string answer = sender.wait_for("\"eventId\":\"" + id + "\"");
            if (answer.find("success") == std::string::npos) die("refused: " + answer);
            append_ms.push_back(ms_since(start));
        });
        receiver.wait_for(id);
        push_ms.push_back(ms_since(start));
        acked.join();
        std::this_thread::sleep_for(kEnvelopePace);
    }
    stop = true;
    prober.join();
    figures.page_ms = median(page_ms);
    figures.append_ms = median(append_ms);
    figures.push_ms = median(push_ms);
    figures.longest_health_ms = longest;

    ::kill(server_pid, SIGINT);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
    server_pid = -1;
    std::filesystem::remove_all(dir);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t large = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
    const char* override_bin = std::getenv("TW_BENCH_SERVER");
    const std::string server_bin = override_bin != nullptr ? override_bin : TW_SERVER_BIN;
    ::signal(SIGPIPE, SIG_IGN);
    const Figures small = run(1'000, rounds, server_bin);
    const Figures big = run(large, rounds, server_bin);
    twbench::Gates gates;
    std::printf("stored events        %12zu %12zu   ratio\n", small.events, big.events);
    std::printf("ready (s)            %12.2f %12.2f   (target < 5 s at the large store: %s)\n", small.ready_s,
                big.ready_s, gates.mark("ready at the large store", big.ready_s < 5));
    std::printf("RSS after start (MiB)%12.1f %12.1f   (target < 250 MiB: %s)\n", small.rss_mib, big.rss_mib,
                gates.mark("RSS after start at the large store", big.rss_mib < 250));
    const auto line = [&](const char* what, double a, double b) {
        std::printf("%-21s%12.3f %12.3f   %.2f (target <= 1.5: %s)\n", what, a, b, b / a,
                    gates.mark(what, b / a <= 1.5));
    };
    line("history page (ms)", small.page_ms, big.page_ms);
    line("envelope ack (ms)", small.append_ms, big.append_ms);
    line("push (ms)", small.push_ms, big.push_ms);
    std::printf("longest server-lock wait seen by /health (ms) %.2f %.2f\n", small.longest_health_ms,
                big.longest_health_ms);
    return gates.finish();
}
