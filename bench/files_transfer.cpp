// File transfer through the real server over TLS, on this machine: the same
// large file uploaded twice in batches of 8 sealed chunks, once over
// HTTP/1.1 and once over HTTP/2, batch by batch side by side, each batch
// also stored raw in the same round: written and fsynced as chunk files on
// the same disk, and then, as the server must record every batch durably in
// the community's state, one durable SQLite transaction rewriting a sealed
// row the size of that community's state row; then the download of the
// HTTP/2 upload chunk by chunk with the server's resident memory sampled
// throughout. Prints its figures: for each protocol the server's own rate
// against the raw store and the server's CPU time per MiB (read from the
// kernel's nanosecond clock of the server's CPU time), and the gates, each
// with PASS or FAILED: HTTP/2's CPU per MiB at most 1.3 times HTTP/1.1's,
// and each protocol's upload at least 60% of the raw store's rate. Exits 1
// when a gate is missed.
//
// Usage: bench_files_transfer [MiB]   (default 256 MiB, uploaded once over
// each protocol)
//
// Each protocol's upload belongs to a member of its own, so to an account of
// its own, whose chunk budget holds 64 chunks and refills at 32 a second.
// Each client keeps its account's budget and sends a request only once the
// budget has room for it, as a well-behaved client does, so the server never
// has to refuse one. The server's own rate counts the times from sending
// each request to its answer, without the budget's waits.
//
// Interleaving the two protocols batch by batch gives both the same disk and
// the same load from the rest of the machine. Within a round the order
// alternates (HTTP/1.1, raw, HTTP/2, then HTTP/2, raw, HTTP/1.1), so the
// server's CPU time between one request and the next is charged to the
// protocol of the first: the raw write, which costs the server nothing,
// separates the protocols, and the work a request leaves after its answer
// is charged to its own protocol.
//
// TW_BENCH_SERVER_BIN names another server binary to run instead of the one
// built beside this benchmark, to compare two builds on the same machine.
//
// bench_files_transfer records [N] [rounds]   (default 5000 records, 3
// rounds) measures instead what the community's stored upload records cost
// each batch: the same upload of 96 chunks in batches of 8, one member, over
// HTTP/1.1, in a community holding no other upload record and in one holding
// N complete ones, round by round alternately (a fresh store and server
// each). Prints per community the acknowledgement p50 and p90 of a batch,
// the server's CPU per batch and the disk floor of its state row (one
// durable transaction rewriting a sealed row of that size, measured in the
// same round), and the ratios of N records to none. No gate.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "dev_issuer/tickets.hpp"
#include "platform/file_lock.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"
#include "community_config.hpp"
#include "gates.hpp"
#include "process_probe.hpp"
#include "store_bench_support.hpp"

namespace {

namespace dev = tw::dev_issuer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr std::size_t kChunk = 524'288;
constexpr std::size_t kWire = kChunk + 28;
constexpr std::size_t kBatch = 8;

pid_t server_pid = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_files_transfer: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

using twbench::cpu_seconds;
using twbench::free_port;
using twbench::rss_bytes;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib_per_s(std::size_t bytes, Clock::duration d) { return static_cast<double>(bytes) / 1048576.0 / seconds(d); }

// The account's budget of chunk transfers as the server keeps it: 64
// chunks, refilled at 32 a second. The server charges a request somewhere
// between its sending and its answer; the client's copy charges it at the
// answer, which never leaves it with more than the server's.
class ChunkBudget {
public:
    void wait_for(double chunks) {
        refill(Clock::now());
        if (tokens_ < chunks + kMargin) {
            std::this_thread::sleep_for(
                std::chrono::duration<double>((chunks + kMargin - tokens_) / kRefillPerSecond));
        }
    }
    void charge(double chunks) {
        refill(Clock::now());
        tokens_ -= chunks;
    }

private:
    static constexpr double kCapacity = 64;
    static constexpr double kRefillPerSecond = 32;
    static constexpr double kMargin = 0.25;
    void refill(Clock::time_point now) {
        if (last_) tokens_ = std::min(kCapacity, tokens_ + seconds(now - *last_) * kRefillPerSecond);
        last_ = now;
    }
    double tokens_ = kCapacity;
    std::optional<Clock::time_point> last_;
};

// One connection over TLS, reused for every request, with the member's
// chunk budget, which all of the member's clients share.
class Client {
public:
    Client(std::string base, std::string ticket, long http_version, ChunkBudget& budget)
        : budget_(budget), base_(std::move(base)), auth_("Authorization: Bearer " + ticket) {
        curl_ = curl_easy_init();
        headers_ = curl_slist_append(nullptr, auth_.c_str());
        // No "Expect: 100-continue" round trip before each batch.
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, http_version);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    }
    ~Client() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }

    struct Reply {
        long status = 0;
        std::string body;
    };

    // Sends once the account's chunk budget has room for `chunks` (none for
    // a request outside it). The time from sending to the answer is added to
    // `serving`; should the server refuse for the budget after all, the
    // client waits as told and sends again, and counts the refusal.
    Reply send(const std::string& method, const std::string& path, const std::string& body, std::size_t chunks,
               Clock::duration& serving) {
        for (;;) {
            if (chunks != 0) budget_.wait_for(static_cast<double>(chunks));
            const auto started = Clock::now();
            Reply reply = once(method, path, body);
            if (chunks != 0) budget_.charge(static_cast<double>(chunks));
            if (reply.status != 429) {
                serving += Clock::now() - started;
                return reply;
            }
            ++refusals;
            const auto delay = tw::parse_json(reply.body).value_or(tw::Json()).value("retryAfterMs", 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }

    std::size_t refusals = 0;

private:
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    Reply once(const std::string& method, const std::string& path, const std::string& body) {
        body_.clear();
        const std::string url = base_ + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "GET") {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        if (const CURLcode rc = curl_easy_perform(curl_); rc != CURLE_OK) die(curl_easy_strerror(rc));
        Reply reply;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        reply.body = std::move(body_);
        return reply;
    }

    ChunkBudget& budget_;
    std::string base_;
    std::string auth_;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

// Stores batches raw as the server must: each chunk file created new,
// written and fsynced, the directory fsynced, then the batch recorded in one
// durable transaction that rewrites a sealed row of `record_bytes` (the
// community's state row). The files stay until the writer goes, as the
// server's do.
class RawWriter {
public:
    RawWriter(fs::path dir, std::size_t record_bytes)
        : dir_(std::move(dir)), record_((fs::create_directories(dir_), dir_ / "record.sqlite3"), record_bytes) {
        dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir_fd_ < 0) die("raw directory");
    }
    ~RawWriter() {
        ::close(dir_fd_);
        fs::remove_all(dir_);
    }
    RawWriter(const RawWriter&) = delete;
    RawWriter& operator=(const RawWriter&) = delete;

    Clock::duration write(const std::string& batch) {
        const auto started = Clock::now();
        for (std::size_t at = 0; at < batch.size(); at += kWire, ++index_) {
            const auto path = dir_ / ("raw-" + std::to_string(index_));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const std::size_t length = std::min(kWire, batch.size() - at);
            if (fd < 0 || ::write(fd, batch.data() + at, length) != static_cast<ssize_t>(length) || ::fsync(fd) != 0)
                die("raw write failed");
            ::close(fd);
        }
        ::fsync(dir_fd_);
        record_.write_one();
        return Clock::now() - started;
    }

private:
    fs::path dir_;
    twbench::StateRowTable record_;
    int dir_fd_ = -1;
    std::size_t index_ = 0;
};

// One protocol's upload of the whole file.
class Upload {
public:
    Upload(const char* protocol, Client& client, pid_t server) : protocol(protocol), client_(client), server_(server) {}

    void create(std::size_t chunks) {
        Clock::duration unused{};
        auto created = client_.send("POST", "/files",
                                    tw::Json{{"roomId", "r1"}, {"size", chunks * kChunk}}.dump(), 0, unused);
        if (created.status != 200) die(std::string(protocol) + " create: " + created.body);
        id = tw::parse_json(created.body)->value("id", "");
    }
    // Stores batch `b`. The server's CPU time from now to the next store of
    // either upload (or to `settle`) is charged to this one.
    void store(std::size_t b, const std::string& batch, double& cpu_mark, Upload*& charged) {
        charge(cpu_mark, charged);
        charged = this;
        const std::size_t count = batch.size() / kWire;
        const std::string path = "/files/" + id + "/" + std::to_string(b * kBatch) + "/batch/" + std::to_string(count);
        auto stored = client_.send("PUT", path, batch, count, serving);
        if (stored.status != 200) die(std::string(protocol) + " store: " + stored.body);
    }
    void complete() {
        Clock::duration unused{};
        if (client_.send("POST", "/files/" + id + "/complete", "", 0, unused).status != 200)
            die(std::string(protocol) + " complete failed");
    }
    void charge(double& cpu_mark, Upload*& charged) {
        const double now = cpu_seconds(server_);
        if (charged != nullptr) charged->cpu += now - cpu_mark;
        cpu_mark = now;
    }

    const char* protocol;
    std::string id;
    Clock::duration serving{};
    double cpu = 0;

private:
    Client& client_;
    pid_t server_;
};

// Seeds the store of the configuration at `config_path`: the community of
// `owner` with `member` besides, one room ("r1"), and `files` as its upload
// records unless there are none.
void seed_store(const fs::path& config_path, const tw::Bytes& storage_key, const tw::Json& config,
                const dev::SigningKeyPair& owner, const dev::SigningKeyPair& member,
                tw::Json files = tw::Json::object()) {
    auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
    if (!lock) die("no instance lock");
    auto store = tw::open_store(tw::legacy_store_path(config_path), storage_key, tw::first_start_document(config),
                                std::move(*lock));
    if (!store) die(store.error().message);
    auto next = store->document();
    next.state["ownerId"] = dev::key_id(owner);
    next.state["setupHash"] = nullptr;
    next.state["members"] = tw::Json::array({{{"id", dev::key_id(owner)}}, {{"id", dev::key_id(member)}}});
    next.lists.edit_whole(tw::LongList::rooms) = tw::Json::array({{{"id", "r1"}, {"type", "chat"}}});
    if (!files.empty()) next.state["files"] = std::move(files);
    if (!tw::commit_change(*store, next)) die("seeding failed");
    (void)store->close();
}

// A self-signed certificate for 127.0.0.1 in `dir` (cert.pem, key.pem).
void make_certificate(const fs::path& dir) {
    const std::string tls = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
    if (std::system(tls.c_str()) != 0) die("openssl could not make a certificate");
}

// Starts the server (TW_BENCH_SERVER_BIN, or the one built beside this
// benchmark) on `port` with the configuration at `config_path` and the
// certificate in `dir`, and waits until `base` answers "/health". Its pid is
// kept in server_pid too, for `die`.
pid_t start_server(const fs::path& dir, const fs::path& config_path, std::uint16_t port, const std::string& base) {
    const pid_t server = ::fork();
    if (server == 0) {
        const char* binary = std::getenv("TW_BENCH_SERVER_BIN");
        if (binary == nullptr || *binary == '\0') binary = TW_SERVER_BIN;
        ::execl(binary, binary, "serve", "--config", config_path.c_str(), "--port", std::to_string(port).c_str(),
                "--tls-cert", (dir / "cert.pem").c_str(), "--tls-key", (dir / "key.pem").c_str(),
                static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    server_pid = server;
    for (int attempt = 0;; ++attempt) {
        std::this_thread::sleep_for(200ms);
        if (attempt > 100) die("the server did not start");
        CURL* check = curl_easy_init();
        const std::string url = base + "/health";
        curl_easy_setopt(check, CURLOPT_URL, url.c_str());
        curl_easy_setopt(check, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(check, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(check, CURLOPT_NOBODY, 1L);
        const bool up = curl_easy_perform(check) == CURLE_OK;
        curl_easy_cleanup(check);
        if (up) return server;
    }
}

// A community's store with `records` complete upload records besides the
// owner and one member, its TLS key, and a server serving it.
struct Community {
    fs::path dir;
    std::string key_pem;
    dev::SigningKeyPair owner = dev::new_signing_key_pair();
    dev::SigningKeyPair member = dev::new_signing_key_pair();
    fs::path config_path;
    pid_t server = -1;
    std::string base;

    Community(const std::string& name, std::size_t records) {
        dir = fs::temp_directory_path() / ("tw-files-bench-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir);
        key_pem = *dev::generate_ticket_key_pem();
        const auto storage_key = tw::random_bytes(32);
        const tw::Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
        config_path = dir / "server.json";
        std::ofstream(config_path) << config.dump(2);
        // Earlier uploads of the owner, each complete, as a community keeps
        // them for as long as their files.
        tw::Json files = tw::Json::object();
        for (std::size_t i = 0; i < records; ++i)
            files[tw::new_uuid_v4()] = tw::Json{{"created", 1'700'000'000 + static_cast<std::int64_t>(i)},
                                                {"room", "r1"},
                                                {"owner", dev::key_id(owner)},
                                                {"size", 1'000'000},
                                                {"reserved", 1'000'056},
                                                {"written", 1'000'056},
                                                {"next", 2},
                                                {"complete", true}};
        seed_store(config_path, storage_key, config, owner, member, std::move(files));
    }
    ~Community() {
        stop();
        fs::remove_all(dir);
    }

    void start() {
        make_certificate(dir);
        const std::uint16_t port = free_port();
        base = "https://127.0.0.1:" + std::to_string(port);
        server = start_server(dir, config_path, port, base);
    }
    void stop() {
        if (server <= 0) return;
        ::kill(server, SIGINT);
        ::waitpid(server, nullptr, 0);
        server = -1;
        server_pid = -1;
    }
};

// What one community's batches took over the rounds.
struct RecordsFigures {
    std::vector<double> ack_ms;
    double cpu = 0;
    std::size_t batches = 0;
    std::vector<double> floor_ms;
    std::size_t row_bytes = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// One round in one community: the member's upload, batch by batch, then the
// row's disk floor at the row's size after it.
void records_round(std::size_t records, RecordsFigures& figures) {
    constexpr std::size_t kChunks = 96;
    Community community(std::to_string(records), records);
    community.start();
    ChunkBudget budget;
    Client client(community.base, twbench::member_ticket(community.key_pem, kIssuer, kCommunityId, community.member),
                  CURL_HTTP_VERSION_1_1, budget);
    Upload upload("HTTP/1.1", client, community.server);
    upload.create(kChunks);
    double cpu_mark = 0;
    Upload* charged = nullptr;
    for (std::size_t b = 0; b < kChunks / kBatch; ++b) {
        std::string body;
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::string chunk(kWire, static_cast<char>(b * kBatch + i));
            tw::random_fill(reinterpret_cast<std::uint8_t*>(chunk.data()), 4096);
            body += chunk;
        }
        const Clock::duration before = upload.serving;
        upload.store(b, body, cpu_mark, charged);
        figures.ack_ms.push_back(1000.0 * seconds(upload.serving - before));
        ++figures.batches;
    }
    upload.charge(cpu_mark, charged);
    figures.cpu += upload.cpu;
    upload.complete();
    community.stop();
    figures.row_bytes = twbench::state_row_bytes(tw::sqlite_path_of(tw::legacy_store_path(community.config_path)));
    twbench::StateRowTable row(community.dir / "floor.sqlite3", figures.row_bytes);
    for (int i = 0; i < 12; ++i) {
        const auto started = Clock::now();
        row.write_one();
        figures.floor_ms.push_back(1000.0 * seconds(Clock::now() - started));
    }
}

int records_main(std::size_t records, std::size_t rounds) {
    RecordsFigures none;
    RecordsFigures many;
    for (std::size_t round = 0; round < rounds; ++round) {
        // Alternately first, so neither community always follows the other.
        if (round % 2 == 0) {
            records_round(0, none);
            records_round(records, many);
        } else {
            records_round(records, many);
            records_round(0, none);
        }
    }
    const auto line = [](const char* name, const RecordsFigures& f) {
        std::printf("%-22s state row %9zu bytes, disk floor p50 %6.2f ms; batch of %zu chunks acknowledged "
                    "p50 %7.2f ms p90 %7.2f ms (%zu batches); server CPU %.2f ms per batch\n",
                    name, f.row_bytes, percentile(f.floor_ms, 0.5), kBatch, percentile(f.ack_ms, 0.5),
                    percentile(f.ack_ms, 0.9), f.batches, 1000.0 * f.cpu / static_cast<double>(f.batches));
    };
    char name[64];
    std::snprintf(name, sizeof name, "%zu upload records", records);
    line("no other upload record", none);
    line(name, many);
    const double ack = percentile(many.ack_ms, 0.5) / percentile(none.ack_ms, 0.5);
    const double cpu = (many.cpu / static_cast<double>(many.batches)) / (none.cpu / static_cast<double>(none.batches));
    const double floor_gap = percentile(many.floor_ms, 0.5) - percentile(none.floor_ms, 0.5);
    std::printf("%zu records against none: acknowledgement p50 %.2fx, server CPU per batch %.2fx; "
                "the bigger row's disk floor adds %.2f ms\n",
                records, ack, cpu, floor_gap);
    curl_global_cleanup();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "records") {
        ::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const std::size_t records = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 5000;
        const std::size_t rounds = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 3;
        return records_main(records, rounds);
    }
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 256;
    const std::size_t chunks = mib * 2;
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto dir = fs::temp_directory_path() / ("tw-files-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    const tw::Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    const fs::path config_path = dir / "server.json";
    std::ofstream(config_path) << config.dump(2);
    const auto owner = dev::new_signing_key_pair();
    const auto member = dev::new_signing_key_pair();
    seed_store(config_path, storage_key, config, owner, member);
    make_certificate(dir);

    const std::uint16_t port = free_port();
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const pid_t server = start_server(dir, config_path, port, base);
    ChunkBudget owner_budget;
    ChunkBudget member_budget;
    Client http1(base, twbench::member_ticket(key_pem, kIssuer, kCommunityId, owner), CURL_HTTP_VERSION_1_1,
                 owner_budget);
    Client http2(base, twbench::member_ticket(key_pem, kIssuer, kCommunityId, member), CURL_HTTP_VERSION_2TLS,
                 member_budget);

    // The sealed chunks, as a client holds them before sending.
    std::vector<std::string> bodies;
    for (std::size_t first = 0; first < chunks; first += kBatch) {
        std::string body;
        for (std::size_t i = first; i < std::min(chunks, first + kBatch); ++i) {
            std::string chunk(kWire, '\0');
            tw::random_fill(reinterpret_cast<std::uint8_t*>(chunk.data()), 4096);
            std::fill(chunk.begin() + 4096, chunk.end(), static_cast<char>(i));
            body += chunk;
        }
        bodies.push_back(std::move(body));
    }
    const std::size_t total = chunks * kWire;
    const double total_mib = static_cast<double>(total) / 1048576.0;

    Upload over1("HTTP/1.1", http1, server);
    Upload over2("HTTP/2", http2, server);
    over1.create(chunks);
    over2.create(chunks);
    // The state row with both uploads' records in it, as each batch rewrites it.
    const std::size_t record_bytes = twbench::state_row_bytes(tw::sqlite_path_of(tw::legacy_store_path(config_path)));
    if (record_bytes == 0) die("the store's state row could not be read");
    Clock::duration raw{};
    {
        RawWriter raw_writer(dir / "raw", record_bytes);
        double cpu_mark = 0;
        Upload* charged = nullptr;
        const auto started = Clock::now();
        for (std::size_t b = 0; b < bodies.size(); ++b) {
            Upload& first = b % 2 == 0 ? over1 : over2;
            Upload& second = b % 2 == 0 ? over2 : over1;
            first.store(b, bodies[b], cpu_mark, charged);
            raw += raw_writer.write(bodies[b]);
            second.store(b, bodies[b], cpu_mark, charged);
        }
        // What the last request leaves after its answer.
        std::this_thread::sleep_for(200ms);
        over1.charge(cpu_mark, charged);
        const auto took = Clock::now() - started;
        std::printf("file of %zu MiB: %zu sealed chunks, %zu bytes, batches of %zu over TLS; uploaded over "
                    "HTTP/1.1 and over HTTP/2 side by side in %.2f s\n",
                    mib, chunks, total, kBatch, seconds(took));
    }
    over1.complete();
    over2.complete();

    // The server gives freed memory back every few seconds.
    std::this_thread::sleep_for(6s);
    const long idle_rss = rss_bytes(server);
    std::atomic<bool> sampling{true};
    std::atomic<long> peak_rss{idle_rss};
    std::thread sampler([&] {
        while (sampling) {
            peak_rss = std::max(peak_rss.load(), rss_bytes(server));
            std::this_thread::sleep_for(2ms);
        }
    });
    Clock::duration down_serving{};
    const auto down_started = Clock::now();
    for (std::size_t i = 0; i < chunks; ++i) {
        auto chunk = http2.send("GET", "/files/" + over2.id + "/" + std::to_string(i), "", 1, down_serving);
        if (chunk.status != 200 || chunk.body.size() != kWire ||
            chunk.body.compare(0, kWire, bodies[i / kBatch], (i % kBatch) * kWire, kWire) != 0)
            die("download of chunk " + std::to_string(i) + " differs");
    }
    const auto down_took = Clock::now() - down_started;
    sampling = false;
    sampler.join();

    ::kill(server, SIGINT);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(dir);

    twbench::Gates gates;
    const double raw_rate = mib_per_s(total, raw);
    std::printf("raw store (chunk files written + fsynced, directory fsynced, then one durable transaction "
                "rewriting a sealed %zu-byte row) per batch: %8.1f MiB/s  (%.2f s)\n",
                record_bytes, raw_rate, seconds(raw));
    for (const Upload* u : {&over1, &over2}) {
        const double serving_rate = mib_per_s(total, u->serving);
        const double share = serving_rate / raw_rate;
        std::printf("%-8s upload while serving (budget waits out): %6.1f MiB/s  (%.2f s) = %.0f%% of the raw store "
                    "(gate: at least 60%%) %s; server CPU %.1f ms per MiB (%.3f s)\n",
                    u->protocol, serving_rate, seconds(u->serving), 100.0 * share,
                    gates.mark(std::string(u->protocol) + " upload rate", share >= 0.60), 1000.0 * u->cpu / total_mib,
                    u->cpu);
    }
    const double cpu_ratio = over1.cpu > 0 ? over2.cpu / over1.cpu : 0.0;
    std::printf("server CPU per MiB, HTTP/2 against HTTP/1.1:       %.2fx  (gate: at most 1.30x) %s\n", cpu_ratio,
                gates.mark("HTTP/2 CPU per MiB", over1.cpu > 0 && cpu_ratio <= 1.30));
    std::printf("download chunk by chunk over HTTP/2, end to end: %8.1f MiB/s  (%.2f s)\n",
                mib_per_s(total, down_took), seconds(down_took));
    std::printf("download while serving:                          %8.1f MiB/s  (%.2f s)\n",
                mib_per_s(total, down_serving), seconds(down_serving));
    std::printf("refusals for the chunk budget: %zu (HTTP/1.1), %zu (HTTP/2)\n", http1.refusals, http2.refusals);
    std::printf("server RSS idle %.1f MiB, peak during download %.1f MiB (idle + 8 chunks = %.1f MiB)\n",
                static_cast<double>(idle_rss) / 1048576.0, static_cast<double>(peak_rss.load()) / 1048576.0,
                static_cast<double>(idle_rss + 8 * static_cast<long>(kWire)) / 1048576.0);
    curl_global_cleanup();
    return gates.finish();
}
