// File transfer through the real server over HTTP/2 with TLS, on this
// machine: a large upload in batches of 8 sealed chunks against writing and
// fsyncing the same chunk files directly on the same disk in the same run,
// then the download of that file chunk by chunk with the server's resident
// memory sampled throughout. Prints its figures.
//
// Usage: bench_files_transfer [MiB] [http1.1]   (default 256 MiB over HTTP/2;
// "http1.1" sends the same over HTTP/1.1 with TLS, for comparison)
//
// One member's chunk transfers are charged to one account, whose chunk
// budget holds 64 chunks and refills at 32 a second. The client keeps the
// same budget and sends a request only once the budget has room for it, as
// a well-behaved client does, so the server never has to refuse one. Two
// rates come out of the one run: end to end, as the member sees it (the
// budget's waits included), and while serving: the sum of the times from
// sending each request to its answer, which is the server's own path.
//
// TW_BENCH_SERVER_BIN names another server binary to run instead of the one
// built beside this benchmark, to compare two builds on the same machine.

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
#include "dev_issuer/tickets.hpp"
#include "platform/file_lock.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"
#include "community_config.hpp"
#include "process_probe.hpp"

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
long http_version = CURL_HTTP_VERSION_2TLS;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_files_transfer: %s\n", why.c_str());
    if (server_pid > 0) ::kill(server_pid, SIGKILL);
    std::exit(1);
}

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

// One HTTP/2 connection over TLS, reused for every request.
class Client {
public:
    Client(std::string base, std::string ticket) : base_(std::move(base)), auth_("Authorization: Bearer " + ticket) {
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

    ChunkBudget budget_;
    std::string base_;
    std::string auth_;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

// Writes `chunks` chunk files as the server does: each created new, written
// and fsynced, the directory fsynced after every batch.
Clock::duration raw_write(const fs::path& dir, const std::vector<std::string>& bodies) {
    fs::create_directories(dir);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const auto started = Clock::now();
    std::size_t index = 0;
    for (const auto& body : bodies) {
        for (std::size_t at = 0; at < body.size(); at += kWire, ++index) {
            const auto path = dir / ("raw-" + std::to_string(index));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const std::size_t length = std::min(kWire, body.size() - at);
            if (fd < 0 || ::write(fd, body.data() + at, length) != static_cast<ssize_t>(length) || ::fsync(fd) != 0)
                die("raw write failed");
            ::close(fd);
        }
        ::fsync(dir_fd);
    }
    const auto took = Clock::now() - started;
    ::close(dir_fd);
    fs::remove_all(dir);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 256;
    const std::size_t chunks = mib * 2;
    const bool http1 = argc > 2 && std::string(argv[2]) == "http1.1";
    if (http1) http_version = CURL_HTTP_VERSION_1_1;
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto dir = fs::temp_directory_path() / ("tw-files-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto storage_key = tw::random_bytes(32);
    const tw::Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    const fs::path config_path = dir / "server.json";
    std::ofstream(config_path) << config.dump(2);
    const auto member = dev::new_signing_key_pair();
    {
        auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
        if (!lock) die("no instance lock");
        auto store = tw::open_store(tw::legacy_store_path(config_path), storage_key, tw::first_start_document(config),
                                    std::move(*lock));
        if (!store) die(store.error().message);
        auto next = store->document();
        next.state["ownerId"] = dev::key_id(member);
        next.state["setupHash"] = nullptr;
        next.state["members"] = tw::Json::array({{{"id", dev::key_id(member)}}});
        next.state["rooms"] = tw::Json::array({{{"id", "r1"}, {"type", "chat"}}});
        if (!tw::commit_change(*store, next)) die("seeding failed");
        (void)store->close();
    }
    const std::string tls = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
    if (std::system(tls.c_str()) != 0) die("openssl could not make a certificate");

    const std::uint16_t port = free_port();
    const pid_t server = ::fork();
    if (server == 0) {
        const char* binary = std::getenv("TW_BENCH_SERVER_BIN");
        if (binary == nullptr || *binary == '\0') binary = TW_SERVER_BIN;
        ::execl(binary, binary, "serve", "--config", config_path.c_str(), "--port",
                std::to_string(port).c_str(), "--tls-cert", (dir / "cert.pem").c_str(), "--tls-key",
                (dir / "key.pem").c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    server_pid = server;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string ticket =
        *dev::mint_ticket(key_pem, dev::member_ticket_claims(kIssuer, kCommunityId, member, nullptr, {}, now - 5, 3600));
    Client client("https://127.0.0.1:" + std::to_string(port), ticket);
    for (int attempt = 0;; ++attempt) {
        std::this_thread::sleep_for(200ms);
        if (attempt > 100) die("the server did not start");
        CURL* check = curl_easy_init();
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/health";
        curl_easy_setopt(check, CURLOPT_URL, url.c_str());
        curl_easy_setopt(check, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(check, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(check, CURLOPT_NOBODY, 1L);
        const bool up = curl_easy_perform(check) == CURLE_OK;
        curl_easy_cleanup(check);
        if (up) break;
    }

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

    const auto raw = raw_write(dir / "raw", bodies);

    Clock::duration unused{};
    auto created = client.send("POST", "/files", tw::Json{{"roomId", "r1"}, {"size", chunks * kChunk}}.dump(), 0,
                               unused);
    if (created.status != 200) die("create: " + created.body);
    const std::string id = tw::parse_json(created.body)->value("id", "");
    Clock::duration up_serving{};
    const auto up_started = Clock::now();
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        const std::size_t count = bodies[b].size() / kWire;
        const std::string path =
            "/files/" + id + "/" + std::to_string(b * kBatch) + "/batch/" + std::to_string(count);
        auto stored = client.send("PUT", path, bodies[b], count, up_serving);
        if (stored.status != 200) die("store: " + stored.body);
    }
    const auto up_took = Clock::now() - up_started;
    if (client.send("POST", "/files/" + id + "/complete", "", 0, unused).status != 200) die("complete failed");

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
        auto chunk = client.send("GET", "/files/" + id + "/" + std::to_string(i), "", 1, down_serving);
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

    const double raw_rate = mib_per_s(total, raw);
    const double up_rate = mib_per_s(total, up_took);
    const double serving_rate = mib_per_s(total, up_serving);
    std::printf("file of %zu MiB: %zu sealed chunks, %zu bytes, batches of %zu over %s with TLS\n", mib, chunks,
                total, kBatch, http1 ? "HTTP/1.1" : "HTTP/2");
    std::printf("raw write + fsync of the chunk files:   %8.1f MiB/s  (%.2f s)\n", raw_rate, seconds(raw));
    std::printf("upload end to end, as the member sees:  %8.1f MiB/s  (%.2f s) = %.0f%% of raw\n", up_rate,
                seconds(up_took), 100.0 * up_rate / raw_rate);
    std::printf("upload while serving (budget waits out): %7.1f MiB/s  (%.2f s) = %.0f%% of raw\n", serving_rate,
                seconds(up_serving), 100.0 * serving_rate / raw_rate);
    std::printf("download chunk by chunk, end to end:    %8.1f MiB/s  (%.2f s)\n", mib_per_s(total, down_took),
                seconds(down_took));
    std::printf("download while serving:                 %8.1f MiB/s  (%.2f s)\n", mib_per_s(total, down_serving),
                seconds(down_serving));
    std::printf("refusals for the chunk budget: %zu\n", client.refusals);
    std::printf("server RSS idle %.1f MiB, peak during download %.1f MiB (idle + 8 chunks = %.1f MiB)\n",
                static_cast<double>(idle_rss) / 1048576.0, static_cast<double>(peak_rss.load()) / 1048576.0,
                static_cast<double>(idle_rss + 8 * static_cast<long>(kWire)) / 1048576.0);
    curl_global_cleanup();
    return 0;
}
