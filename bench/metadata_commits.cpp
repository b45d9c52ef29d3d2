// Changes of the community beside room events, end to end over real sockets
// on the server binary. Eight members send envelopes, each as soon as the
// last is acknowledged (each through the next of its room's four
// sessions), while six others rename a room over the socket, each as soon
// as the last rename is answered, and two more post "/activity" read
// positions over HTTP/1.1, one every 50 ms at most; another client asks
// "/health" (which reads the committed state, not under the server lock)
// every 20 ms. The HTTP requests
// stay below the server's budget of 100 a second, so the loaded phase lasts
// until "/health" has answered 1,000 times (21 s at the least by default),
// and so does the idle one. Each
// sender's and each renamer's room is seen by its own accounts only.
// Prints, against baselines measured in the same run on the same disk:
//   1. the "/health" p50/p99 idle and under that load, and the difference of
//      the p99s (gate: at most 2 ms, each p99 from at least 1,000 samples);
//   2. the metadata commits a second (renames and read positions answered)
//      against raw durable SQLite transactions on the same disk that each
//      rewrite one sealed row the size of this community's state row, as
//      every metadata commit must (gate: at least 0.5), with raw durable
//      one-row inserts beside them (each the faster of a run right before
//      the load and one right after); the envelopes a second beside them;
//   3. the server's CPU time per operation answered in the loaded phase.
// Each gate is printed with PASS or FAILED; the exit status is 1 when one
// is missed. The client's own CPU time in the loaded phase is printed
// beside the server's, so a client that runs short of CPU itself shows.
// The members' budgets (commands 60 at once and 4 a second, envelopes 200
// and 20, API writes 12 and 1) are met by sending through many accounts in
// turn.
//
// Usage: bench_metadata_commits [seconds]   (the shortest loaded phase,
// default and at most 21) TW_BENCH_SERVER=path measures another server binary. Takes
// about a minute and a half.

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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "dev_issuer/tickets.hpp"
#include "platform/file_lock.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"
#include "community_config.hpp"
#include "gates.hpp"
#include "loopback.hpp"
#include "process_probe.hpp"
#include "store_bench_support.hpp"

namespace {

namespace dev = tw::dev_issuer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCommunityId = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
// Accounts enough for the budgets over a loaded phase of 21 s (a little
// longer when "/health" answers slowly) at about 2.5 times the rates of
// today's server.
constexpr double kLongestPhaseSeconds = 21;
constexpr int kSenders = 8;
constexpr int kSenderAccounts = 10;
constexpr int kRenamers = 6;
constexpr int kRenamerAccounts = 36;
constexpr int kPosters = 2;
constexpr int kPosterAccounts = 16;
constexpr auto kPostEvery = 50ms;
// Events of the room whose read positions the posters move.
constexpr int kReadRoomEvents = 200;
constexpr auto kHealthEvery = 20ms;
// A p99 is read from at least this many samples.
constexpr std::size_t kP99Samples = 1000;
// Each run of a raw baseline.
constexpr auto kRawPhase = 3s;
constexpr auto kConnectPace = 12ms;

pid_t server_pid = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_metadata_commits: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int connect_or_die(std::uint16_t port) {
    const int fd = twbench::connect_loopback(port);
    if (fd < 0) die("connect failed");
    return fd;
}

void send_or_die(int fd, const std::string& bytes) {
    if (!twbench::send_all(fd, bytes)) die("send failed");
}

// Masked with a zero key, which leaves the payload as it is.
std::string client_frame(std::string_view payload) {
    std::string frame(1, static_cast<char>(0x81));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    frame.append(4, '\0');
    frame.append(payload);
    return frame;
}

// The WebSocket sessions one thread of this client keeps: it sends through
// one at a time and reads them all, so no session's queue fills.
class Sessions {
public:
    void open(std::uint16_t port, const std::string& ticket) {
        const int fd = connect_or_die(port);
        send_or_die(fd, "GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Protocol: tessellwind, " + ticket + ", tessellwind-permissions-v2\r\n\r\n");
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) die("handshake failed");
            in.append(buf, static_cast<std::size_t>(n));
        }
        if (!in.starts_with("HTTP/1.1 101")) die("refused: " + in.substr(0, in.find("\r\n")));
        in.erase(0, in.find("\r\n\r\n") + 4);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        fds_.push_back({fd, POLLIN, 0});
        buffers_.push_back(std::move(in));
    }
    std::size_t size() const { return fds_.size(); }
    void send(std::size_t i, const std::string& text) { send_or_die(fds_[i].fd, client_frame(text)); }

    // Reads for up to `wait`, calling on_text(i, text) for each text message.
    void pump(std::chrono::milliseconds wait, const std::function<void(std::size_t, std::string_view)>& on_text) {
        if (::poll(fds_.data(), fds_.size(), static_cast<int>(wait.count())) <= 0) return;
        char buf[1 << 16];
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if ((fds_[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            for (ssize_t n; (n = ::recv(fds_[i].fd, buf, sizeof buf, 0)) != 0;) {
                if (n < 0) break;
                buffers_[i].append(buf, static_cast<std::size_t>(n));
            }
            parse(i, on_text);
        }
    }

private:
    void parse(std::size_t i, const std::function<void(std::size_t, std::string_view)>& on_text) {
        std::string& in = buffers_[i];
        std::size_t at = 0;
        while (in.size() - at >= 2) {
            std::uint64_t len = static_cast<std::uint8_t>(in[at + 1]) & 0x7F;
            std::size_t head = 2;
            if (len >= 126) {
                const std::size_t bytes = len == 126 ? 2 : 8;
                if (in.size() - at < 2 + bytes) break;
                len = 0;
                for (std::size_t b = 0; b < bytes; ++b) len = (len << 8) | static_cast<std::uint8_t>(in[at + 2 + b]);
                head += bytes;
            }
            if (in.size() - at - head < len) break;
            const int opcode = in[at] & 0x0F;
            if (opcode == 0x8) die("the server closed a session");
            if (opcode == 0x1) on_text(i, std::string_view(in.data() + at + head, len));
            at += head + len;
        }
        in.erase(0, at);
    }

    std::vector<pollfd> fds_;
    std::vector<std::string> buffers_;
};

// The end of a phase: its length has passed and "/health" has answered
// kP99Samples times in it. Slow answers lengthen the phase rather than leave
// its p99 short of samples.
class PhaseEnd {
public:
    PhaseEnd(Clock::time_point end, const std::atomic<std::size_t>& samples) : end_(end), samples_(samples) {}
    bool reached() const { return Clock::now() >= end_ && samples_.load() >= kP99Samples; }

private:
    Clock::time_point end_;
    const std::atomic<std::size_t>& samples_;
};

// One client of the loaded phase: sends a request, waits for its answer,
// sends the next; counts the answers and their latency.
struct Loop {
    std::size_t answered = 0;
    std::vector<double> latency_ms;
};

// Each envelope through the next of the room's sessions, once the last is
// acknowledged.
void send_envelopes(Sessions& sessions, const std::string& room, const PhaseEnd& end, Loop& loop) {
    std::size_t next = 0;
    while (!end.reached()) {
        const std::string request = tw::new_uuid_v4();
        sessions.send(next, tw::json_compact({{"type", "envelope"},
                                             {"kind", "message"},
                                             {"id", tw::new_uuid_v4()},
                                             {"roomId", room},
                                             {"requestId", request},
                                             {"data", std::string(320, 'Q')}}));
        const auto sent = Clock::now();
        bool acked = false;
        while (!acked) {
            sessions.pump(100ms, [&](std::size_t, std::string_view text) {
                if (text.find(R"("type":"error")") != std::string_view::npos) die("envelope: " + std::string(text));
                if (text.find(request) != std::string_view::npos) acked = true;
            });
            if (Clock::now() - sent > 10s) die("an envelope was never acknowledged");
        }
        loop.latency_ms.push_back(ms(Clock::now() - sent));
        ++loop.answered;
        next = (next + 1) % sessions.size();
    }
}

// Each rename of the room through the next account's session, once the
// last is answered.
void rename_room(Sessions& sessions, const std::string& room, std::string name, const PhaseEnd& end, Loop& loop) {
    std::size_t next = 0;
    for (int k = 1; !end.reached(); ++k) {
        const std::string request = tw::new_uuid_v4();
        const std::string renamed = name.substr(0, name.find('-')) + "-" + std::to_string(k);
        sessions.send(next, tw::json_compact({{"type", "updateRoom"},
                                             {"roomId", room},
                                             {"name", renamed},
                                             {"expectedName", name},
                                             {"topic", "t"},
                                             {"expectedTopic", "t"},
                                             {"requestId", request}}));
        const auto sent = Clock::now();
        bool answered = false;
        while (!answered) {
            sessions.pump(100ms, [&](std::size_t, std::string_view text) {
                if (text.find(request) == std::string_view::npos) return;
                if (text.find(R"("type":"success")") == std::string_view::npos) die("rename: " + std::string(text));
                answered = true;
            });
            if (Clock::now() - sent > 10s) die("a rename was never answered");
        }
        loop.latency_ms.push_back(ms(Clock::now() - sent));
        ++loop.answered;
        name = renamed;
        next = (next + 1) % sessions.size();
    }
}

// One HTTP/1.1 exchange on a keep-alive connection: the status and body.
std::pair<int, std::string> http_exchange(int fd, const std::string& request) {
    send_or_die(fd, request);
    std::string in;
    char buf[8192];
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    while (true) {
        if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
            header_end += 4;
            std::string lower = in.substr(0, header_end);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
            const auto at = lower.find("content-length:");
            length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
        }
        if (header_end != std::string::npos && in.size() >= header_end + length) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) die("an HTTP connection ended");
        in.append(buf, static_cast<std::size_t>(n));
    }
    return {std::stoi(in.substr(9, 3)), in.substr(header_end, length)};
}

// Each read position one further, through the next account, once the last
// post is answered.
void post_reads(std::uint16_t port, const std::vector<std::string>& tickets, const std::string& room,
                const std::string& generation, const PhaseEnd& end, Loop& loop) {
    const int fd = connect_or_die(port);
    std::vector<int> read(tickets.size(), 0);
    for (std::size_t next = 0; !end.reached(); next = (next + 1) % tickets.size()) {
        if (++read[next] > kReadRoomEvents) die("out of read positions");
        const std::string body = tw::json_compact(
            {{"reads", tw::Json::array({{{"roomId", room}, {"sequence", read[next]}, {"generation", generation}}})}});
        const auto sent = Clock::now();
        const auto [status, answer] = http_exchange(
            fd, "POST /activity HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tickets[next] +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
        if (status != 200) die("/activity answered " + std::to_string(status) + ": " + answer);
        loop.latency_ms.push_back(ms(Clock::now() - sent));
        ++loop.answered;
        std::this_thread::sleep_until(sent + kPostEvery);
    }
    ::close(fd);
}

// "/health" every kHealthEvery until `stop`: each round trip in ms, counted
// in `count` as they come.
std::vector<double> sample_health(std::uint16_t port, const std::atomic<bool>& stop, std::atomic<std::size_t>& count) {
    const int fd = connect_or_die(port);
    std::vector<double> out;
    while (!stop.load()) {
        const auto sent = Clock::now();
        const auto [status, body] = http_exchange(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (status != 200) die("/health answered " + std::to_string(status));
        out.push_back(ms(Clock::now() - sent));
        ++count;
        std::this_thread::sleep_until(sent + kHealthEvery);
    }
    ::close(fd);
    return out;
}

struct Account {
    dev::SigningKeyPair keys = dev::new_signing_key_pair();
    std::string id = dev::key_id(keys);
    std::string ticket;
};

// A renamer room's first name, "q<i>-0"; each rename counts on after the
// dash. Built in steps: g++ 12 warns falsely about the one-line form.
std::string first_room_name(int i) {
    std::string name = "q";
    name += std::to_string(i);
    name += "-0";
    return name;
}

tw::Json event_of(const std::string& room, const std::string& kind, const std::string& sender, std::uint64_t sequence) {
    return tw::Json{{"type", "envelope"}, {"id", tw::new_uuid_v4()}, {"roomId", room},         {"kind", kind},
                    {"data", "ZGF0YQ=="}, {"senderId", sender},      {"sequence", sequence}, {"createdAt", "2026-12-01T10:00:00.000Z"}};
}

}  // namespace

int main(int argc, char** argv) {
    const double phase_seconds = std::min(argc > 1 ? std::atof(argv[1]) : kLongestPhaseSeconds, kLongestPhaseSeconds);
    const auto phase = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase_seconds));
    ::signal(SIGPIPE, SIG_IGN);
    const char* other_server = std::getenv("TW_BENCH_SERVER");
    const std::string server_bin = other_server != nullptr ? other_server : TW_SERVER_BIN;
    const auto dir = std::filesystem::temp_directory_path() / ("tw-metadata-commits-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto config_path = dir / "server.json";
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    const tw::Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    std::ofstream(config_path) << config.dump(2);

    // The community: the owner (never connected), each sender's room seen
    // by its accounts only, with their encryption group; each renamer's
    // room, which a role lets it manage, seen by its accounts only; the room
    // whose read positions move, with its events.
    Account owner;
    // Each account made on its own: a vector's copies would share one key.
    auto accounts = [](int groups, int each) {
        std::vector<std::vector<Account>> out(static_cast<std::size_t>(groups));
        for (auto& group : out)
            for (int i = 0; i < each; ++i) group.emplace_back();
        return out;
    };
    auto senders = accounts(kSenders, kSenderAccounts);
    auto renamers = accounts(kRenamers, kRenamerAccounts);
    auto posters = accounts(kPosters, kPosterAccounts);
    std::vector<std::string> sender_rooms, renamer_rooms;
    for (int i = 0; i < kSenders; ++i) sender_rooms.push_back(tw::new_uuid_v4());
    for (int i = 0; i < kRenamers; ++i) renamer_rooms.push_back(tw::new_uuid_v4());
    const std::string read_room = tw::new_uuid_v4();
    std::string generation;
    {
        auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
        if (!lock) die(lock.error().message);
        auto store = tw::open_store(tw::legacy_store_path(config_path),
                                    tw::Bytes(storage_key.begin(), storage_key.end()), tw::first_start_document(config),
                                    std::move(*lock));
        if (!store) die(store.error().message);
        tw::CommunityDocument next = store->document();
        tw::Json& state = next.state;
        state["ownerId"] = owner.id;
        state["setupHash"] = nullptr;
        state["roles"] = tw::Json::array({{{"id", "renamer"}, {"name", "Renamer"}, {"permissions", {"manageRooms"}}}});
        state["members"] = tw::Json::array({{{"id", owner.id}, {"roleIds", tw::Json::array()}}});
        auto add_members = [&](const std::vector<std::vector<Account>>& groups, const tw::Json& roles) {
            for (const auto& group : groups)
                for (const auto& account : group) state["members"].push_back({{"id", account.id}, {"roleIds", roles}});
        };
        add_members(senders, tw::Json::array());
        add_members(renamers, tw::Json::array({"renamer"}));
        add_members(posters, tw::Json::array());
        state["rooms"] = tw::Json::array();
        int position = 0;
        // Seen by the group's accounts only.
        auto private_room = [&](tw::Json room, const std::vector<Account>& group) {
            room["overwrites"] = tw::Json::array({{{"type", "role"}, {"targetId", tw::kEveryoneRoleId},
                                                   {"allow", tw::Json::array()}, {"deny", {"viewChannel"}}}});
            for (const auto& account : group)
                room["overwrites"].push_back({{"type", "member"}, {"targetId", account.id}, {"allow", {"viewChannel"}},
                                              {"deny", tw::Json::array()}});
            state["rooms"].push_back(std::move(room));
        };
        for (int i = 0; i < kSenders; ++i)
            private_room({{"id", sender_rooms[i]}, {"name", "send"}, {"type", "chat"}, {"position", position++},
                          {"creatorId", owner.id}},
                         senders[i]);
        for (int i = 0; i < kRenamers; ++i)
            private_room({{"id", renamer_rooms[i]}, {"name", first_room_name(i)}, {"topic", "t"}, {"type", "chat"},
                          {"position", position++}, {"creatorId", owner.id}},
                         renamers[i]);
        state["rooms"].push_back(
            {{"id", read_room}, {"name", "read"}, {"type", "chat"}, {"position", position++}, {"creatorId", owner.id}});
        if (auto committed = tw::commit_change(*store, next); !committed) die(committed.error().message);
        auto append = [&](tw::Json event) {
            if (auto appended = twbench::store_event(*store, std::move(event)); !appended)
                die(appended.error().message);
        };
        for (int i = 0; i < kSenders; ++i) {
            std::uint64_t sequence = 0;
            append(event_of(sender_rooms[i], "init", owner.id, ++sequence));
            for (const auto& account : senders[i]) {
                append(event_of(sender_rooms[i], "join", account.id, ++sequence));
                tw::Json commit = event_of(sender_rooms[i], "commit", owner.id, ++sequence);
                commit["targetId"] = account.id;
                commit["welcome"] = "d2VsY29tZQ==";
                append(std::move(commit));
            }
        }
        tw::Json init = event_of(read_room, "init", owner.id, 1);
        generation = init["id"];
        append(std::move(init));
        for (int n = 2; n <= kReadRoomEvents + 1; ++n) append(event_of(read_room, "message", owner.id, n));
        if (auto closed = store->close(); !closed) die(closed.error().message);
    }

    const std::uint16_t port = twbench::free_port();
    server_pid = twbench::spawn_server(server_bin, config_path, port);
    for (int i = 0; !twbench::health_answer(port).starts_with("HTTP/1.1 200"); ++i) {
        if (i > 200) die("the server did not start");
        std::this_thread::sleep_for(50ms);
    }
    auto mint = [&](std::vector<std::vector<Account>>& groups) {
        for (auto& group : groups)
            for (auto& account : group) account.ticket = twbench::member_ticket(key_pem, kIssuer, kCommunityId, account.keys);
    };
    mint(senders);
    mint(renamers);
    mint(posters);

    // The sessions, opened below the server's pace for upgrades.
    std::vector<Sessions> sender_sessions(kSenders), renamer_sessions(kRenamers);
    auto open_all = [&](std::vector<std::vector<Account>>& groups, std::vector<Sessions>& sessions) {
        for (std::size_t g = 0; g < groups.size(); ++g)
            for (const auto& account : groups[g]) {
                sessions[g].open(port, account.ticket);
                std::this_thread::sleep_for(kConnectPace);
            }
    };
    open_all(senders, sender_sessions);
    open_all(renamers, renamer_sessions);
    // Everyone's first snapshots are read and the server is quiet again.
    for (const auto until = Clock::now() + 2s; Clock::now() < until;) {
        for (auto& s : sender_sessions) s.pump(5ms, [](std::size_t, std::string_view) {});
        for (auto& s : renamer_sessions) s.pump(5ms, [](std::size_t, std::string_view) {});
    }

    // The raw baselines on the same disk, each run for kRawPhase right
    // before the load and right after: a disk that others share changes
    // pace within a run, and the faster of the two is the baseline, so a slow
    // moment never eases the gate. One rewrites a sealed row the size of
    // this community's state row in each transaction, as a metadata commit
    // must; the other inserts one small row.
    const std::size_t state_bytes = twbench::state_row_bytes(tw::sqlite_path_of(tw::legacy_store_path(config_path)));
    if (state_bytes == 0) die("the store's state row could not be read");
    auto per_second = [](auto& table) {
        const auto start = Clock::now();
        std::size_t written = 0;
        while (Clock::now() - start < kRawPhase) {
            table.write_one();
            ++written;
        }
        return static_cast<double>(written) / std::chrono::duration<double>(Clock::now() - start).count();
    };
    struct RawRates {
        double state_row, one_row;
    };
    auto raw_rates = [&] {
        twbench::StateRowTable state_table(dir / "raw-state.sqlite3", state_bytes);
        twbench::RawTable row_table(dir / "raw-row.sqlite3", twbench::kPlainRawSchema);
        return RawRates{per_second(state_table), per_second(row_table)};
    };
    const RawRates raw_before = raw_rates();
    // Whatever the sessions were sent meanwhile is read.
    for (const auto until = Clock::now() + 200ms; Clock::now() < until;) {
        for (auto& s : sender_sessions) s.pump(5ms, [](std::size_t, std::string_view) {});
        for (auto& s : renamer_sessions) s.pump(5ms, [](std::size_t, std::string_view) {});
    }

    // "/health" sampled through a phase that `during` runs until its end;
    // first idle, with the sessions read meanwhile.
    auto health_phase = [&](const std::function<void(const PhaseEnd&)>& during) {
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> count{0};
        std::vector<double> samples;
        std::thread health([&] { samples = sample_health(port, stop, count); });
        during(PhaseEnd(Clock::now() + phase, count));
        stop = true;
        health.join();
        return samples;
    };
    const auto idle = health_phase([&](const PhaseEnd& end) {
        while (!end.reached()) {
            for (auto& s : sender_sessions) s.pump(1ms, [](std::size_t, std::string_view) {});
            for (auto& s : renamer_sessions) s.pump(1ms, [](std::size_t, std::string_view) {});
        }
    });

    // The loaded phase.
    std::vector<Loop> sends(kSenders), renames(kRenamers), reads(kPosters);
    Clock::time_point started;
    Clock::duration took{};
    const double server_cpu_before = twbench::cpu_seconds(server_pid);
    const double client_cpu_before = twbench::cpu_seconds(::getpid());
    const auto busy = health_phase([&](const PhaseEnd& end) {
        std::vector<std::thread> threads;
        started = Clock::now();
        for (int i = 0; i < kSenders; ++i)
            threads.emplace_back([&, i] { send_envelopes(sender_sessions[i], sender_rooms[i], end, sends[i]); });
        for (int i = 0; i < kRenamers; ++i)
            threads.emplace_back([&, i] {
                rename_room(renamer_sessions[i], renamer_rooms[i], first_room_name(i), end, renames[i]);
            });
        for (int i = 0; i < kPosters; ++i)
            threads.emplace_back([&, i] {
                std::vector<std::string> tickets;
                for (const auto& account : posters[i]) tickets.push_back(account.ticket);
                post_reads(port, tickets, read_room, generation, end, reads[i]);
            });
        for (auto& t : threads) t.join();
        took = Clock::now() - started;
    });
    const double server_cpu = twbench::cpu_seconds(server_pid) - server_cpu_before;
    const double client_cpu = twbench::cpu_seconds(::getpid()) - client_cpu_before;

    const RawRates raw_after = raw_rates();
    const double state_floor = std::max(raw_before.state_row, raw_after.state_row);
    const double row_floor = std::max(raw_before.one_row, raw_after.one_row);

    auto total = [](const std::vector<Loop>& loops) {
        std::size_t n = 0;
        for (const auto& l : loops) n += l.answered;
        return n;
    };
    auto latencies = [](const std::vector<Loop>& loops) {
        std::vector<double> all;
        for (const auto& l : loops) all.insert(all.end(), l.latency_ms.begin(), l.latency_ms.end());
        return all;
    };
    const double seconds = std::chrono::duration<double>(took).count();
    const double metadata_per_second = static_cast<double>(total(renames) + total(reads)) / seconds;
    const double envelopes_per_second = static_cast<double>(total(sends)) / seconds;
    const auto rename_ms = latencies(renames);
    const auto read_ms = latencies(reads);
    const auto send_ms = latencies(sends);

    std::printf("metadata commits beside envelopes, %s, %.1f s loaded (server CPU %.2f s, this client's %.2f s):\n",
                server_bin.c_str(), seconds, server_cpu, client_cpu);
    twbench::Gates gates;
    const double health_over_idle = percentile(busy, 0.99) - percentile(idle, 0.99);
    std::printf("  /health idle:     p50 %6.2f ms p99 %6.2f ms (%zu samples)\n", percentile(idle, 0.5),
                percentile(idle, 0.99), idle.size());
    std::printf("  /health loaded:   p50 %6.2f ms p99 %6.2f ms (%zu samples); p99 above idle %.2f ms (gate <= 2, each "
                "p99 from at least %zu samples) %s\n",
                percentile(busy, 0.5), percentile(busy, 0.99), busy.size(), health_over_idle, kP99Samples,
                gates.mark("/health p99 above idle",
                           health_over_idle <= 2.0 && idle.size() >= kP99Samples && busy.size() >= kP99Samples));
    std::printf("  renames:          %7.0f a second (ack p50 %.2f ms p99 %.2f ms)\n",
                static_cast<double>(total(renames)) / seconds, percentile(rename_ms, 0.5), percentile(rename_ms, 0.99));
    std::printf("  read positions:   %7.0f a second (answer p50 %.2f ms p99 %.2f ms)\n",
                static_cast<double>(total(reads)) / seconds, percentile(read_ms, 0.5), percentile(read_ms, 0.99));
    std::printf("  envelopes:        %7.0f a second (ack p50 %.2f ms p99 %.2f ms)\n", envelopes_per_second,
                percentile(send_ms, 0.5), percentile(send_ms, 0.99));
    std::printf("  raw durable transactions on the same disk: rewriting a sealed %zu-byte row (the state row) %7.0f a "
                "second (%.0f before the load, %.0f after); inserting one row %7.0f a second (%.0f before, %.0f "
                "after)\n",
                state_bytes, state_floor, raw_before.state_row, raw_after.state_row, row_floor, raw_before.one_row,
                raw_after.one_row);
    const double share = metadata_per_second / state_floor;
    // Every answered request of the loaded phase, for the server's CPU time
    // per operation.
    const std::size_t operations = total(renames) + total(reads) + total(sends);
    std::printf("  server CPU:       %.3f ms per operation (%.2f s over %zu renames, read positions and envelopes; "
                "%.3f ms per metadata commit)\n",
                operations > 0 ? server_cpu * 1000 / static_cast<double>(operations) : 0.0, server_cpu, operations,
                total(renames) + total(reads) > 0
                    ? server_cpu * 1000 / static_cast<double>(total(renames) + total(reads))
                    : 0.0);
    std::printf("  metadata commits: %7.0f a second; %.2f of the state-row rewrites (gate >= 0.5) %s, %.2f of the "
                "one-row inserts\n",
                metadata_per_second, share, gates.mark("metadata commits against the state-row rewrites", share >= 0.5),
                metadata_per_second / row_floor);

    ::kill(server_pid, SIGINT);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
    std::filesystem::remove_all(dir);
    return gates.finish();
}
