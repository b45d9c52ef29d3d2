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
// own row's floor.
//
// Then, on the same server, a mixed load for a while: the owner renames the
// room about three times a second and changes the icon every seven seconds,
// two members upload files at their chunk budgets (batches of 8 chunks),
// new devices of two members connect every two seconds, and a member joins
// and leaves a call every three, while another member sends envelopes ten
// times a second and times their acknowledgements; the load goes on past its
// seconds until that member has 1,000 of them, so that their p99 is read
// from that many (about 100 s). The server keeps the
// server-state lock's hold times (TW_LOCK_HOLD_STATS names its file, which
// it rewrites every second); the load's share is the difference between a
// rewrite read before it and one read after. Printed for each community:
// the lock hold p50, p99 and max, the holding thread's processor time in
// those holds (p50, p99, max: the work done under the lock, without the
// waits for a processor that a busy machine adds to a hold), the envelope
// acknowledgement p50 and p99 under the load, and the operations of each
// kind done. Gated: the big
// community's lock hold p99 and max within 1.5 times the small one's, and
// its envelope acknowledgement p99 under the load within twice its own
// state row's disk floor. Exits 1 when a gate is missed.
//
// Usage: bench_big_community [bursts] [seconds]
//   bursts    bursts of 150 envelopes, default 3
//   seconds   of the mixed load at each size, default 30 (0 leaves it out);
//             longer while the envelopes have fewer than 1,000 answers
//   TW_BENCH_SERVER   another server binary to measure (say, an older build)
// Takes about six minutes; "1 10" takes about five.

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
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
#include "acknowledging_member.hpp"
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

// The mixed load, each stream within its member's budgets: 60 commands
// refilled at 4 a second; 64 file chunks refilled at 32 a second beside 12
// other requests refilled at 1 a second (a file's creation and completion
// cost one each, so a file of 128 chunks leaves the chunks the limit); 20
// connections a minute (devices of two members in turn); 12 voice joins
// refilled at one every 3 s; 200 envelopes refilled at 20 a second.
constexpr const char* kCallRoom = "5a6b7c8d-2222-4000-8000-000000000002";
constexpr auto kRenamePace = 300ms;
// The community takes 10 image changes a minute.
constexpr auto kIconPace = 7s;
constexpr auto kDevicePace = 2s;
constexpr auto kVoicePace = 3s;
constexpr auto kVoiceStay = 1s;
constexpr auto kEnvelopePace = 100ms;
// The acknowledgements the envelopes' p99 under the mixed load is read
// from; the load stops without them once it has run this long.
constexpr int kAckSamples = 1000;
constexpr auto kMixedLongest = 3 * kAckSamples * kEnvelopePace;
constexpr std::uint64_t kChunk = 524'288;
constexpr std::uint64_t kWire = kChunk + 28;
constexpr std::uint64_t kFileChunks = 128;
constexpr std::uint64_t kBatchChunks = 8;
constexpr auto kAnswerLimit = 60s;

// What the mixed load did, by kind.
enum Op { renames, icons, batches, files, devices, voice_joins, voice_leaves, envelopes, throttled, kOps };
constexpr const char* kOpNames[kOps] = {"room renames",   "icon changes", "upload batches of 8",
                                        "files uploaded", "new devices",  "voice joins",
                                        "voice leaves",   "envelopes",    "refusals to wait for"};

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

// The next message for which `match` holds, everything else read and
// passed over; empty when `deadline` passes first. A connection that ends
// is fatal.
std::string next_before(Socket& socket, const std::function<bool(const std::string&)>& match,
                        Clock::time_point deadline) {
    while (true) {
        while (auto text = socket.take_text())
            if (match(*text)) return *text;
        if (socket.closed) die("a member was closed by the server");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {};
        pollfd ready{socket.fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        bool ended = false;
        if (!socket.read_chunk(ended) && ended) die("a member was disconnected");
    }
}

// Reads and passes over everything that arrives until `deadline`.
void read_until(Socket& socket, Clock::time_point deadline) {
    next_before(socket, [](const std::string&) { return false; }, deadline);
}

// Sleeps until `deadline`, or less once `stop` is set.
void pause_until(Clock::time_point deadline, const std::atomic<bool>& stop) {
    while (!stop && Clock::now() < deadline) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, deadline - Clock::now()));
}

// The delay a refusal asks for; none when it is no refusal to wait out.
std::optional<std::chrono::milliseconds> retry_after(const std::string& answer) {
    const auto parsed = tw::parse_json(answer);
    if (!parsed || !parsed->is_object() || !parsed->contains("retryAfterMs")) return std::nullopt;
    return std::chrono::milliseconds((*parsed)["retryAfterMs"].get<std::int64_t>());
}

// The server-state lock's hold times as the server last wrote them.
struct HoldTimes {
    std::uint64_t writes = 0;
    double max_us = 0;
    // Each bucket's top (us) and count.
    std::map<double, std::uint64_t> buckets;
    // The same of the holding thread's processor time ("cpu"); no writes.
    // None from a server that does not write them (an older build).
    std::shared_ptr<const HoldTimes> cpu;
};

HoldTimes hold_times_of(const Json& written) {
    HoldTimes times;
    times.max_us = written.at("max_us").get<double>();
    for (const auto& bucket : written.at("buckets")) times.buckets[bucket[0].get<double>()] = bucket[1].get<std::uint64_t>();
    return times;
}

std::optional<HoldTimes> read_hold_times(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    const auto parsed = tw::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    HoldTimes times = hold_times_of(*parsed);
    times.writes = (*parsed)["writes"].get<std::uint64_t>();
    if (parsed->contains("cpu")) times.cpu = std::make_shared<const HoldTimes>(hold_times_of((*parsed)["cpu"]));
    return times;
}

// A rewrite begun after this call: the second after the one read now.
HoldTimes fresh_hold_times(const std::filesystem::path& path) {
    const auto start = Clock::now();
    std::optional<HoldTimes> first;
    while (!(first = read_hold_times(path))) {
        if (twbench::seconds_since(start) > 30) die("the server wrote no lock hold times (TW_LOCK_HOLD_STATS)");
        std::this_thread::sleep_for(50ms);
    }
    while (true) {
        if (auto now = read_hold_times(path); now && now->writes >= first->writes + 2) return *now;
        if (twbench::seconds_since(start) > 30) die("the server stopped rewriting its lock hold times");
        std::this_thread::sleep_for(50ms);
    }
}

struct HoldFigures {
    std::uint64_t count = 0;
    double p50_us = 0;
    double p99_us = 0;
    double max_us = 0;
};

// The holds between two readings: nearest-rank percentiles as their
// buckets' tops (at most an eighth above the true value), and the largest
// hold exactly when it fell between them, else its bucket's top.
HoldFigures holds_between(const HoldTimes& before, const HoldTimes& after) {
    std::map<double, std::uint64_t> counts;
    HoldFigures figures;
    for (const auto& [top, count] : after.buckets) {
        const auto earlier = before.buckets.find(top);
        const std::uint64_t added = count - (earlier == before.buckets.end() ? 0 : earlier->second);
        if (added == 0) continue;
        counts[top] = added;
        figures.count += added;
    }
    if (figures.count == 0) return figures;
    const auto at = [&](double p) {
        const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(figures.count))));
        std::uint64_t seen = 0;
        for (const auto& [top, count] : counts)
            if ((seen += count) >= rank) return std::min(top, after.max_us);
        return after.max_us;
    };
    figures.p50_us = at(0.5);
    figures.p99_us = at(0.99);
    figures.max_us = after.max_us > before.max_us ? after.max_us : std::min(counts.rbegin()->first, after.max_us);
    return figures;
}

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
    // The mixed load.
    double mixed_seconds = 0;
    HoldFigures holds;
    std::optional<HoldFigures> hold_cpu;
    double mixed_ack_p50_ms = 0;
    double mixed_ack_p99_ms = 0;
    std::size_t mixed_acks = 0;
    std::array<int, kOps> ops{};
};

// A member's HTTP client: one keep-alive connection, the member's ticket.
class HttpClient {
public:
    HttpClient(std::uint16_t port, const std::string& ticket)
        : base_("http://127.0.0.1:" + std::to_string(port)), auth_("Authorization: Bearer " + ticket) {
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &HttpClient::collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    }
    ~HttpClient() { curl_easy_cleanup(curl_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    struct Reply {
        long status = 0;
        std::string body;
    };
    Reply send(const char* method, const std::string& path, const std::string& body, const std::string& type = {}) {
        body_.clear();
        curl_slist* headers = curl_slist_append(nullptr, auth_.c_str());
        // No "Expect: 100-continue" round trip before a large body.
        headers = curl_slist_append(headers, "Expect:");
        const std::string content_type = "Content-Type: " + type;
        if (!type.empty()) headers = curl_slist_append(headers, content_type.c_str());
        const std::string url = base_ + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        const CURLcode rc = curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK) die(std::string("HTTP: ") + curl_easy_strerror(rc));
        Reply reply;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        reply.body = std::move(body_);
        return reply;
    }

private:
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    std::string base_;
    std::string auth_;
    CURL* curl_ = nullptr;
    std::string body_;
};

// The account's chunk budget as the server keeps it (64, refilled at 32 a
// second), charged at each answer, which never leaves the client with more
// than the server has.
class ChunkBudget {
public:
    void wait_for(double chunks) {
        refill();
        if (tokens_ < chunks + 0.25) std::this_thread::sleep_for(std::chrono::duration<double>((chunks + 0.25 - tokens_) / 32));
    }
    void charge(double chunks) {
        refill();
        tokens_ -= chunks;
    }

private:
    void refill() {
        const auto now = Clock::now();
        tokens_ = std::min(64.0, tokens_ + std::chrono::duration<double>(now - last_).count() * 32);
        last_ = now;
    }
    double tokens_ = 64;
    Clock::time_point last_ = Clock::now();
};

// A 512 x 512 icon, its colours shifted by `k` so each change is a new one.
std::string webp_icon(int k) {
    constexpr int kSide = 512;
    std::vector<std::uint8_t> rgb(kSide * kSide * 3);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            std::uint8_t* pixel = &rgb[static_cast<std::size_t>((y * kSide + x) * 3)];
            pixel[0] = static_cast<std::uint8_t>(x / 2 + k * 37);
            pixel[1] = static_cast<std::uint8_t>(y / 2);
            pixel[2] = static_cast<std::uint8_t>((x + y) / 4 + k * 53);
        }
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), kSide, kSide, kSide * 3, 80, &out);
    if (size == 0) die("the icon could not be encoded");
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

using Done = std::array<std::atomic<int>, kOps>;

bool holds_text(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The answer carrying `needle`, read before kAnswerLimit passes.
std::string answer_with(Socket& socket, const std::string& needle, const char* what) {
    std::string answer =
        next_before(socket, [&](const std::string& text) { return holds_text(text, needle); }, Clock::now() + kAnswerLimit);
    if (answer.empty()) die(std::string(what) + " was not answered");
    return answer;
}

// The owner renames the room, each rename sent once the last is answered.
void rename_room(Socket& owner, const Json& topic, const std::atomic<bool>& stop, Done& done) {
    std::string name = "room";
    for (int n = 0; !stop; ++n) {
        auto due = Clock::now() + kRenamePace;
        const std::string request = tw::new_uuid_v4();
        const std::string next = "room " + std::to_string(n);
        const Json command{{"type", "updateRoom"}, {"requestId", request}, {"roomId", kRoom},       {"name", next},
                           {"expectedName", name}, {"topic", topic},       {"expectedTopic", topic}};
        if (!owner.send_text(command.dump())) die("send failed");
        const std::string answer = answer_with(owner, "\"requestId\":\"" + request + "\"", "a rename");
        if (holds_text(answer, "\"success\"")) {
            name = next;
            ++done[renames];
        } else if (const auto wait = retry_after(answer)) {
            ++done[throttled];
            due = Clock::now() + *wait;
        } else {
            die("a rename was refused: " + answer);
        }
        read_until(owner, due);
    }
}

// The owner changes the community's icon every kIconPace.
void change_icon(HttpClient& owner, const std::atomic<bool>& stop, Done& done) {
    for (int k = 0; !stop; ++k) {
        const auto due = Clock::now() + kIconPace;
        const auto reply = owner.send("PUT", "/branding/icon", webp_icon(k), "image/webp");
        if (reply.status == 200) ++done[icons];
        else if (reply.status == 429) ++done[throttled];
        else die("an icon change was refused: " + std::to_string(reply.status) + " " + reply.body);
        pause_until(due, stop);
    }
}

// A member uploads files of kFileChunks chunks in batches, each batch sent
// once the account's chunk budget has room for it.
void upload_files(HttpClient& member, const std::atomic<bool>& stop, Done& done) {
    ChunkBudget budget;
    const std::string batch(kBatchChunks * kWire, 'x');
    // A refusal to wait out is waited out and sent again.
    auto send = [&](const char* method, const std::string& path, const std::string& body, double chunks) {
        while (true) {
            if (chunks > 0) budget.wait_for(chunks);
            auto reply = member.send(method, path, body);
            if (chunks > 0) budget.charge(chunks);
            if (reply.status != 429) return reply;
            ++done[throttled];
            std::this_thread::sleep_for(retry_after(reply.body).value_or(100ms));
        }
    };
    while (!stop) {
        const Json create{{"roomId", kRoom}, {"size", kFileChunks * kChunk}};
        const auto created = send("POST", "/files", create.dump(), 0);
        if (created.status != 200) die("an upload was refused: " + created.body);
        const std::string id = tw::parse_json(created.body)->value("id", "");
        for (std::uint64_t first = 0; first < kFileChunks && !stop; first += kBatchChunks) {
            const std::string path = "/files/" + id + "/" + std::to_string(first) + "/batch/" + std::to_string(kBatchChunks);
            const auto stored = send("PUT", path, batch, kBatchChunks);
            if (stored.status != 200) die("a batch was refused: " + stored.body);
            ++done[batches];
        }
        if (stop) break;
        if (send("POST", "/files/" + id + "/complete", "", 0).status != 200) die("an upload did not complete");
        ++done[files];
    }
}

// New devices of two members in turn connect, each until its snapshot.
void connect_devices(std::uint16_t port, const std::string& key_pem, const dev::SigningKeyPair& first,
                     const dev::SigningKeyPair& second, const std::atomic<bool>& stop, Done& done) {
    for (int k = 0; !stop; ++k) {
        const auto due = Clock::now() + kDevicePace;
        const auto device = dev::new_signing_key_pair();
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        const std::string ticket = *dev::mint_ticket(
            key_pem, dev::member_ticket_claims(kIssuer, kCommunityId, k % 2 == 0 ? first : second, &device, {}, now - 5,
                                               3600));
        Socket socket(port, ticket);
        if (!socket.ok) die("a new device was refused: " + socket.pending.substr(0, 60));
        socket.wait_for("\"type\":\"snapshot\"");
        ++done[devices];
        pause_until(due, stop);
    }
}

// A member joins the call, stays a moment and leaves, every few seconds.
void join_and_leave(Socket& member, const std::atomic<bool>& stop, Done& done) {
    while (!stop) {
        auto due = Clock::now() + kVoicePace;
        const std::string session = tw::new_uuid_v4();
        const std::string request = tw::new_uuid_v4();
        const Json join{{"type", "voiceJoin"}, {"roomId", kCallRoom}, {"sessionId", session}, {"requestId", request}};
        if (!member.send_text(join.dump())) die("send failed");
        const std::string joined = next_before(
            member,
            [&](const std::string& text) {
                return (holds_text(text, "\"voiceState\"") && holds_text(text, "\"sessionId\":\"" + session + "\"")) ||
                       (holds_text(text, "\"error\"") && holds_text(text, request));
            },
            Clock::now() + kAnswerLimit);
        if (joined.empty()) die("a voice join was not answered");
        if (holds_text(joined, "\"error\"")) {
            const auto wait = retry_after(joined);
            if (!wait) die("a voice join was refused: " + joined);
            ++done[throttled];
            read_until(member, Clock::now() + *wait);
            continue;
        }
        ++done[voice_joins];
        read_until(member, Clock::now() + kVoiceStay);
        if (!member.send_text(Json{{"type", "voiceLeave"}, {"sessionId", session}}.dump())) die("send failed");
        ++done[voice_leaves];
        read_until(member, due);
    }
}

// The timed member: an envelope every kEnvelopePace, each acknowledgement's
// time from sending to its "success" read.
std::vector<double> time_envelopes(Socket& member, const std::atomic<bool>& stop, Done& done) {
    std::vector<double> ack_ms;
    while (!stop) {
        const std::string id = tw::new_uuid_v4();
        const std::string text = tw::json_compact(
            {{"type", "envelope"}, {"kind", "message"}, {"id", id}, {"roomId", kRoom}, {"data", std::string(440, 'Q')}});
        const auto start = Clock::now();
        if (!member.send_text(text)) die("send failed");
        const std::string answer = answer_with(member, "\"eventId\":\"" + id + "\"", "an envelope");
        if (!holds_text(answer, "\"success\"")) die("an envelope was refused: " + answer);
        ack_ms.push_back(ms_since(start));
        ++done[envelopes];
        read_until(member, start + kEnvelopePace);
    }
    return ack_ms;
}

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
    next.lists.edit_whole(tw::LongList::rooms) = Json::array(
        {{{"id", kRoom},
          {"name", "room"},
          {"type", "chat"},
          {"topic", "start"},
          {"position", 0},
          {"creatorId", connecting.front()}},
         {{"id", kCallRoom},
          {"name", "call"},
          {"type", "call"},
          {"userLimit", 10},
          {"position", 1},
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

Figures run(std::size_t members, std::size_t bans, int bursts, int mixed_seconds, const std::string& server_bin) {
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
    // The mixed load's members: the timed one, two uploaders, two whose new
    // devices connect, and one who joins the call.
    std::vector<dev::SigningKeyPair> mixed_keys;
    std::vector<std::string> connecting = {a, b, c};
    for (int i = 0; i < 6; ++i) {
        mixed_keys.push_back(dev::new_signing_key_pair());
        connecting.push_back(dev::key_id(mixed_keys.back()));
    }
    const auto& key_t = mixed_keys[0];
    const auto& key_d = mixed_keys[1];
    const auto& key_e = mixed_keys[2];
    const auto& key_f = mixed_keys[3];
    const auto& key_g = mixed_keys[4];
    const auto& key_h = mixed_keys[5];
    seed(dir / "server.json", config, tw::Bytes(storage_key.begin(), storage_key.end()), connecting, members, bans);
    figures.state_row_bytes = twbench::state_row_bytes(tw::sqlite_path_of(tw::legacy_store_path(dir / "server.json")));
    if (figures.state_row_bytes == 0) die("no state row");

    const std::uint16_t port = twbench::free_port();
    const auto started = Clock::now();
    const auto holds_path = dir / "lock_holds.json";
    ::setenv("TW_LOCK_HOLD_STATS", holds_path.c_str(), 1);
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

    if (mixed_seconds > 0) {
        // The timed member joins the room's encryption group first.
        Socket timed(port, ticket(key_t));
        Socket voice(port, ticket(key_h));
        if (!timed.ok || !voice.ok) die("a member was refused");
        exchange(timed, {{"kind", "join"}, {"data", "am9pbg=="}});
        exchange(sender, {{"kind", "commit"},
                          {"targetId", connecting[3]},
                          {"data", "Y29tbWl0"},
                          {"welcome", "d2VsY29tZQ=="}});
        HttpClient owner_http(port, ticket(key_a));
        HttpClient uploader_d(port, ticket(key_d));
        HttpClient uploader_e(port, ticket(key_e));
        const HoldTimes before = fresh_hold_times(holds_path);
        std::atomic<bool> stop_load{false};
        Done done{};
        std::vector<double> ack_under_load;
        const auto load_start = Clock::now();
        std::vector<std::thread> load;
        load.emplace_back([&] { rename_room(sender, topic, stop_load, done); });
        load.emplace_back([&] { change_icon(owner_http, stop_load, done); });
        load.emplace_back([&] { upload_files(uploader_d, stop_load, done); });
        load.emplace_back([&] { upload_files(uploader_e, stop_load, done); });
        load.emplace_back([&] { connect_devices(port, key_pem, key_f, key_g, stop_load, done); });
        load.emplace_back([&] { join_and_leave(voice, stop_load, done); });
        load.emplace_back([&] { ack_under_load = time_envelopes(timed, stop_load, done); });
        std::this_thread::sleep_for(std::chrono::seconds(mixed_seconds));
        while (done[envelopes] < kAckSamples && Clock::now() - load_start < kMixedLongest)
            std::this_thread::sleep_for(10ms);
        stop_load = true;
        for (auto& thread : load) thread.join();
        figures.mixed_seconds = twbench::seconds_since(load_start);
        const HoldTimes after = fresh_hold_times(holds_path);
        figures.holds = holds_between(before, after);
        if (before.cpu && after.cpu) figures.hold_cpu = holds_between(*before.cpu, *after.cpu);
        figures.mixed_ack_p50_ms = twbench::percentile(ack_under_load, 0.5);
        figures.mixed_ack_p99_ms = twbench::percentile(ack_under_load, 0.99);
        figures.mixed_acks = ack_under_load.size();
        for (int op = 0; op < kOps; ++op) figures.ops[static_cast<std::size_t>(op)] = done[static_cast<std::size_t>(op)];
    }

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

std::string load_average() {
    double load[3] = {};
    if (::getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

int main(int argc, char** argv) {
    const int bursts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int mixed_seconds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 30;
    const char* override_bin = std::getenv("TW_BENCH_SERVER");
    const std::string server_bin = override_bin != nullptr ? override_bin : TW_SERVER_BIN;
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::printf("load average at the start: %s (%u processors)\n", load_average().c_str(),
                std::thread::hardware_concurrency());
    const Figures small = run(100, 0, bursts, mixed_seconds, server_bin);
    const Figures big = run(10'000, 10'000, bursts, mixed_seconds, server_bin);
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

    if (mixed_seconds > 0) {
        std::printf("\nmixed load: %.1f s and %.1f s\n", small.mixed_seconds, big.mixed_seconds);
        std::printf("%-28s%16llu %16llu %6.2f\n", "lock holds counted", static_cast<unsigned long long>(small.holds.count),
                    static_cast<unsigned long long>(big.holds.count),
                    static_cast<double>(big.holds.count) / static_cast<double>(std::max<std::uint64_t>(1, small.holds.count)));
        std::printf("%-28s%16.3f %16.3f %6.2f\n", "lock hold p50 (us)", small.holds.p50_us, big.holds.p50_us,
                    big.holds.p50_us / small.holds.p50_us);
        line("lock hold p99 (us)", small.holds.p99_us, big.holds.p99_us);
        line("lock hold max (us)", small.holds.max_us, big.holds.max_us);
        const auto ungated = [](const char* name, double a, double b) {
            std::printf("%-28s%16.3f %16.3f %6.2f\n", name, a, b, b / a);
        };
        if (small.hold_cpu && big.hold_cpu) {
            std::printf("%-28s%16llu %16llu\n", "lock holds with CPU times",
                        static_cast<unsigned long long>(small.hold_cpu->count),
                        static_cast<unsigned long long>(big.hold_cpu->count));
            ungated("lock hold CPU p50 (us)", small.hold_cpu->p50_us, big.hold_cpu->p50_us);
            ungated("lock hold CPU p99 (us)", small.hold_cpu->p99_us, big.hold_cpu->p99_us);
            ungated("lock hold CPU max (us)", small.hold_cpu->max_us, big.hold_cpu->max_us);
        } else {
            std::printf("lock hold CPU times: not written by this server\n");
        }
        std::printf("%-28s%16.3f %16.3f %6.2f\n", "envelope ack p50 (ms)", small.mixed_ack_p50_ms, big.mixed_ack_p50_ms,
                    big.mixed_ack_p50_ms / small.mixed_ack_p50_ms);
        std::printf("%-28s%16.3f %16.3f %6.2f\n", "envelope ack p99 (ms)", small.mixed_ack_p99_ms, big.mixed_ack_p99_ms,
                    big.mixed_ack_p99_ms / small.mixed_ack_p99_ms);
        for (std::size_t op = 0; op < kOps; ++op)
            std::printf("  %-26s%16d %16d\n", kOpNames[op], small.ops[op], big.ops[op]);
        const double ack_to_floor = big.mixed_ack_p99_ms / big.floor_commit_ms;
        std::printf("envelope ack p99 under the mixed load at %zu/%zu: %.3f ms from %zu acknowledgements, %.2f times "
                    "its state row's disk floor of %.3f ms (gate <= 2, from at least %d: %s)\n",
                    big.members, big.bans, big.mixed_ack_p99_ms, big.mixed_acks, ack_to_floor, big.floor_commit_ms,
                    kAckSamples,
                    gates.mark("envelope ack under the mixed load against the disk floor",
                               ack_to_floor <= 2.0 && big.mixed_acks >= static_cast<std::size_t>(kAckSamples)));
    }
    std::printf("load average at the end: %s\n", load_average().c_str());
    return gates.finish();
}
