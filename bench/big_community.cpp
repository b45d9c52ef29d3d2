// A big community at the cost of a small one, end to end against the real
// server binary: a community of 100 members and no bans, then one of 10,000
// members and 10,000 bans, the server started on each in turn (the members
// who connect come last in the list, where a search through it costs the
// most). For each it prints
//   - one envelope's server CPU: the server process's CPU time over bursts of
//     acknowledged envelopes (each sent when the previous one is answered,
//     pushed to a second connected member), less what the idle server
//     spends in as long, per envelope;
//   - that envelope's acknowledgement p50 (sent to "success" read);
//   - one command's acknowledgement p50 (a room's topic changed, sent to
//     "success" read);
//   - a member's upgrade-to-snapshot time: the socket opened and upgraded to
//     its first "snapshot" read, p50, with the snapshot's size;
// and the ratios of the big community to the small one, the envelope's and
// the upgrade's gated at 1.5 times. Beside them, what the disk alone costs:
// durable one-row transactions (the store's pragmas, one UPDATE of the
// state row per COMMIT) of a row the size of each community's stored state
// row, on the same disk; the big community's command is gated at twice its
// own row's floor. Exits 1 when a gate is missed.
//
// Usage: bench_big_community [bursts]   (bursts of 150 envelopes, default 3)
//   TW_BENCH_SERVER   another server binary to measure (say, an older build)
// Takes about two minutes.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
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
#include "fixture_ids.hpp"
#include "gates.hpp"
#include "process_probe.hpp"
#include "raw_websocket.hpp"
#include "store_bench_support.hpp"

namespace {

namespace dev = tw::dev_issuer;
using twbench::Clock;
using namespace std::chrono_literals;
using tw::Json;

constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr const char* kRoom = "5a6b7c8d-1111-4000-8000-000000000001";
// Below a member's budget of 200 envelopes at once; it refills at 20 a
// second, so bursts are this far apart.
constexpr int kBurst = 150;
constexpr auto kBudgetRefill = 8s;
constexpr int kCommands = 40;
constexpr auto kCommandPace = 100ms;
// A member may try 20 connections a minute.
constexpr int kUpgrades = 15;
constexpr auto kUpgradePace = 150ms;

pid_t server_pid = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_big_community: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

double ms_since(Clock::time_point start) { return twbench::seconds_since(start) * 1e3; }
using twbench::median;

// The process's CPU time, all its threads (those that ended included), in
// nanoseconds: finer than the clock ticks of /proc.
double cpu_ns(pid_t pid) {
    clockid_t clock{};
    if (::clock_getcpuclockid(pid, &clock) != 0) die("no CPU clock for the server");
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct Socket : twbench::RawWebSocket {
    using RawWebSocket::RawWebSocket;

    std::string wait_for(const std::string& needle) {
        std::string text = next_text_with(needle);
        if (text.empty()) {
            const std::string code =
                close_payload.size() >= 2
                    ? std::to_string((static_cast<unsigned char>(close_payload[0]) << 8) |
                                     static_cast<unsigned char>(close_payload[1])) + " " + close_payload.substr(2)
                    : "no close frame";
            die("a member was disconnected (" + code + ") waiting for " + needle);
        }
        return text;
    }
};

struct Figures {
    std::size_t members = 0;
    std::size_t bans = 0;
    double idle_cpu_us_per_s = 0;
    double envelope_cpu_us = 0;
    double envelope_ack_ms = 0;
    double command_ack_ms = 0;
    double snapshot_ms = 0;
    std::size_t snapshot_bytes = 0;
    std::size_t state_row_bytes = 0;
    double floor_commit_ms = 0;
};

// A member record as the server keeps one.
Json member_record(const std::string& id, std::size_t n) {
    return Json{{"id", id},
                {"name", "Member " + std::to_string(n)},
                {"username", "member" + std::to_string(n)},
                {"image", ""},
                {"publicKey", std::string(44, 'k')},
                {"availability", "online"},
                {"statusText", ""},
                {"roleIds", Json::array()}};
}

// The community: `members` members (the accounts that connect last), `bans`
// bans of other accounts, one chat room.
void seed(const std::filesystem::path& config_path, const Json& config, const tw::Bytes& storage_key,
          const std::vector<std::string>& connecting, std::size_t members, std::size_t bans) {
    auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
    if (!lock) die("no lock");
    auto store = tw::open_store(tw::legacy_store_path(config_path), storage_key, tw::first_start_document(config),
                                std::move(*lock));
    if (!store) die("store: " + store.error().message);
    tw::CommunityDocument next = store->document();
    std::uint64_t ids = 7;
    next.state["ownerId"] = connecting.front();
    next.state["setupHash"] = nullptr;
    Json list = Json::array();
    for (std::size_t m = 0; m + connecting.size() < members; ++m) list.push_back(member_record(twbench::member_id(ids), m));
    for (const std::string& id : connecting) list.push_back(member_record(id, list.size()));
    next.state["members"] = std::move(list);
    Json banned = Json::array();
    for (std::size_t b = 0; b < bans; ++b)
        banned.push_back(Json{{"userId", twbench::member_id(ids)},
                              {"name", "Banned " + std::to_string(b)},
                              {"reason", "spam"},
                              {"actorId", connecting.front()},
                              {"createdAt", "2026-01-01T00:00:00.000Z"}});
    next.state["bans"] = std::move(banned);
    next.state["rooms"] = Json::array(
        {{{"id", kRoom},
          {"name", "room"},
          {"type", "chat"},
          {"topic", "start"},
          {"position", 0},
          {"creatorId", connecting.front()}}});
    if (!tw::commit_change(*store, next)) die("seed failed");
    if (!store->close()) die("close failed");
}

void sql_or_die(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (::sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error != nullptr ? error : "unknown";
        ::sqlite3_free(error);
        die(std::string("sqlite: ") + why);
    }
}

// The disk's floor for one command: p50 of `count` durable transactions
// that each rewrite a state row of `bytes` (random bytes, as sealed ones
// are) in a database of its own in `dir`, with the store's pragmas.
double floor_commit_ms(const std::filesystem::path& dir, std::size_t bytes, int count) {
    const auto path = dir / "floor.sqlite3";
    sqlite3* db = nullptr;
    if (::sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot open the floor database");
    sql_or_die(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-32768;"
                   "CREATE TABLE state (id INTEGER PRIMARY KEY CHECK(id=1), payload BLOB NOT NULL);"
                   "INSERT INTO state VALUES (1, x'00');");
    sqlite3_stmt* update = nullptr;
    ::sqlite3_prepare_v2(db, "UPDATE state SET payload=?1 WHERE id=1", -1, &update, nullptr);
    if (update == nullptr) die("cannot prepare the floor's update");
    std::vector<double> commit_ms;
    for (int i = 0; i <= count; ++i) {
        const tw::Bytes payload = tw::random_bytes(bytes);
        const auto start = Clock::now();
        sql_or_die(db, "BEGIN");
        ::sqlite3_bind_blob(update, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        if (::sqlite3_step(update) != SQLITE_DONE) die("the floor's update failed");
        ::sqlite3_reset(update);
        sql_or_die(db, "COMMIT");
        // The first writes the row at its full size for the first time.
        if (i > 0) commit_ms.push_back(ms_since(start));
        std::this_thread::sleep_for(kCommandPace);
    }
    ::sqlite3_finalize(update);
    ::sqlite3_close(db);
    return median(commit_ms);
}

Figures run(std::size_t members, std::size_t bans, int bursts, const std::string& server_bin) {
    Figures figures;
    figures.members = members;
    figures.bans = bans;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tw-big-community-" + std::to_string(::getpid()) + "-" + std::to_string(members));
    std::filesystem::create_directories(dir);
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    const Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    std::ofstream(dir / "server.json") << config.dump(2);
    const auto key_a = dev::new_signing_key_pair();
    const auto key_b = dev::new_signing_key_pair();
    const auto key_c = dev::new_signing_key_pair();
    const std::string a = dev::key_id(key_a);
    const std::string b = dev::key_id(key_b);
    const std::string c = dev::key_id(key_c);
    seed(dir / "server.json", config, tw::Bytes(storage_key.begin(), storage_key.end()), {a, b, c}, members, bans);
    figures.state_row_bytes = twbench::state_row_bytes(tw::sqlite_path_of(tw::legacy_store_path(dir / "server.json")));
    if (figures.state_row_bytes == 0) die("no state row");

    const std::uint16_t port = twbench::free_port();
    const auto started = Clock::now();
    server_pid = twbench::spawn_server(server_bin, dir / "server.json", port);
    while (!twbench::health_answer(port).starts_with("HTTP/1.1 200")) {
        if (ms_since(started) > 120'000) die("the server did not start");
        std::this_thread::sleep_for(10ms);
    }
    auto ticket = [&](const dev::SigningKeyPair& account) {
        return twbench::member_ticket(key_pem, kIssuer, kCommunityId, account);
    };

    // A member's upgrade to its first snapshot, the member's record already
    // written by an earlier connection as it is for a returning member.
    {
        Socket first(port, ticket(key_c));
        if (!first.ok) die("a member was refused");
        first.wait_for("\"type\":\"snapshot\"");
    }
    std::this_thread::sleep_for(kUpgradePace);
    std::vector<double> upgrade_ms;
    for (int i = 0; i < kUpgrades; ++i) {
        const std::string member_ticket = ticket(key_c);
        const auto start = Clock::now();
        Socket socket(port, member_ticket);
        if (!socket.ok) die("a member was refused");
        const std::string snapshot = socket.wait_for("\"type\":\"snapshot\"");
        upgrade_ms.push_back(ms_since(start));
        figures.snapshot_bytes = snapshot.size();
        std::this_thread::sleep_for(kUpgradePace);
    }
    figures.snapshot_ms = median(upgrade_ms);

    Socket sender(port, ticket(key_a));
    Socket receiver(port, ticket(key_b));
    if (!sender.ok || !receiver.ok) die("a member was refused");
    // The encryption group of the room, through the server.
    auto exchange = [&](Socket& socket, Json envelope) {
        const std::string id = tw::new_uuid_v4();
        envelope["type"] = "envelope";
        envelope["id"] = id;
        envelope["roomId"] = kRoom;
        if (!socket.send_text(envelope.dump())) die("send failed");
        const std::string answer = socket.wait_for("\"eventId\":\"" + id + "\"");
        if (answer.find("success") == std::string::npos) die("refused: " + answer);
    };
    exchange(sender, {{"kind", "init"}, {"data", "aW5pdA=="}});
    exchange(receiver, {{"kind", "join"}, {"data", "am9pbg=="}});
    exchange(sender, {{"kind", "commit"}, {"targetId", b}, {"data", "Y29tbWl0"}, {"welcome", "d2VsY29tZQ=="}});
    // The receiver reads everything it is sent, as a live client does.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && !receiver.next_text().empty()) {
        }
    });
    std::this_thread::sleep_for(kBudgetRefill);

    // What the server spends with nobody doing anything.
    const double idle_seconds = 3;
    const double idle_start = cpu_ns(server_pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    const double idle_ns_per_s = (cpu_ns(server_pid) - idle_start) / idle_seconds;
    figures.idle_cpu_us_per_s = idle_ns_per_s / 1e3;

    std::vector<double> ack_ms;
    std::vector<double> cpu_per_envelope_ns;
    for (int burst = 0; burst < bursts; ++burst) {
        const auto burst_start = Clock::now();
        const double cpu_start = cpu_ns(server_pid);
        for (int i = 0; i < kBurst; ++i) {
            const std::string id = tw::new_uuid_v4();
            const std::string text = tw::json_compact(
                {{"type", "envelope"}, {"kind", "message"}, {"id", id}, {"roomId", kRoom}, {"data", std::string(440, 'Q')}});
            const auto start = Clock::now();
            if (!sender.send_text(text)) die("send failed");
            const std::string answer = sender.wait_for("\"eventId\":\"" + id + "\"");
            if (answer.find("success") == std::string::npos) die("refused: " + answer);
            ack_ms.push_back(ms_since(start));
        }
        const double spent = cpu_ns(server_pid) - cpu_start - idle_ns_per_s * ms_since(burst_start) / 1000;
        cpu_per_envelope_ns.push_back(spent / kBurst);
        std::this_thread::sleep_for(kBudgetRefill);
    }
    figures.envelope_cpu_us = median(cpu_per_envelope_ns) / 1e3;
    figures.envelope_ack_ms = median(ack_ms);

    std::vector<double> command_ms;
    Json topic = "start";
    for (int i = 0; i < kCommands; ++i) {
        const std::string request = tw::new_uuid_v4();
        const Json command{{"type", "updateRoom"}, {"requestId", request},   {"roomId", kRoom},
                           {"name", "room"},       {"expectedName", "room"}, {"expectedTopic", topic}, {"topic", "topic " + std::to_string(i)}};
        topic = command["topic"];
        const auto start = Clock::now();
        if (!sender.send_text(command.dump())) die("send failed");
        const std::string answer = sender.wait_for("\"requestId\":\"" + request + "\"");
        if (answer.find("success") == std::string::npos) die("refused: " + answer);
        command_ms.push_back(ms_since(start));
        std::this_thread::sleep_for(kCommandPace);
    }
    figures.command_ack_ms = median(command_ms);

    stop = true;
    ::kill(server_pid, SIGINT);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
    server_pid = -1;
    reader.join();
    // After the server, on the same disk, paced as the commands were.
    figures.floor_commit_ms = floor_commit_ms(dir, figures.state_row_bytes, kCommands);
    std::filesystem::remove_all(dir);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int bursts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const char* override_bin = std::getenv("TW_BENCH_SERVER");
    const std::string server_bin = override_bin != nullptr ? override_bin : TW_SERVER_BIN;
    ::signal(SIGPIPE, SIG_IGN);
    const Figures small = run(100, 0, bursts, server_bin);
    const Figures big = run(10'000, 10'000, bursts, server_bin);
    std::printf("members / bans              %9zu/%-6zu %9zu/%-6zu ratio\n", small.members, small.bans, big.members,
                big.bans);
    std::printf("idle server CPU (us/s)      %16.1f %16.1f\n", small.idle_cpu_us_per_s, big.idle_cpu_us_per_s);
    twbench::Gates gates;
    const auto line = [&](const char* what, double a, double b) {
        std::printf("%-28s%16.3f %16.3f %6.2f (gate <= 1.5: %s)\n", what, a, b, b / a, gates.mark(what, b / a <= 1.5));
    };
    line("envelope server CPU (us)", small.envelope_cpu_us, big.envelope_cpu_us);
    line("envelope ack p50 (ms)", small.envelope_ack_ms, big.envelope_ack_ms);
    std::printf("%-28s%16.3f %16.3f %6.2f\n", "command ack p50 (ms)", small.command_ack_ms, big.command_ack_ms,
                big.command_ack_ms / small.command_ack_ms);
    line("upgrade to snapshot (ms)", small.snapshot_ms, big.snapshot_ms);
    std::printf("snapshot size (bytes)       %16zu %16zu\n", small.snapshot_bytes, big.snapshot_bytes);
    std::printf("state row (bytes)           %16zu %16zu\n", small.state_row_bytes, big.state_row_bytes);
    std::printf("disk floor: row commit p50 (ms)%13.3f %16.3f %6.2f\n", small.floor_commit_ms, big.floor_commit_ms,
                big.floor_commit_ms / small.floor_commit_ms);
    std::printf("command ack above the floor (ms) %11.3f %16.3f\n", small.command_ack_ms - small.floor_commit_ms,
                big.command_ack_ms - big.floor_commit_ms);
    // The big community's command pays for rewriting its state row, which
    // the stored format makes as long as the members and bans: the gate is
    // that row's own disk floor, not the small community's command.
    const double to_floor = big.command_ack_ms / big.floor_commit_ms;
    std::printf("command ack p50 at %zu/%zu: %.2f times its state row's disk floor (gate <= 2: %s)\n", big.members,
                big.bans, to_floor, gates.mark("command ack against the disk floor", to_floor <= 2.0));
    return gates.finish();
}
