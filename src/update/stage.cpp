#include "update/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/ascii.hpp"
#include "base/blocking_pool.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "edge/download.hpp"
#include "edge/http_client.hpp"
#include "platform/fs.hpp"

namespace tw {

namespace {

constexpr ClientTimeouts kManifestTimeouts{std::chrono::seconds(120), std::chrono::seconds(30), std::chrono::seconds(60)};
constexpr ClientTimeouts kBinaryTimeouts{std::chrono::seconds(1800), std::chrono::seconds(30), std::chrono::seconds(60)};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the failure that a destructor would swallow.
    Result<void> close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return fail(system_error_text(errno));
        return {};
    }

private:
    int fd_;
};

enum class Stop { none, status, length_mismatch, too_long, file_failed };

struct BinaryTransfer {
    std::filesystem::path partial_path;
    // Opened once the reply's head has passed its checks.
    std::unique_ptr<Fd> partial;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    Sha256 digest;
    Stop stop = Stop::none;
    long status = 0;
    // Why the partial file could not be made or written.
    Error file_error;
};

// At the end of the final head: a 4xx/5xx reply or a declared length other
// than the signed size ends the transfer before any body byte.
bool on_binary_head(BinaryTransfer& t, const ResponseHead& head) {
    if (head.status >= 400 && head.status <= 599) {
        t.stop = Stop::status;
        t.status = head.status;
        return false;
    }
    if (head.declared_length && *head.declared_length != t.size) {
        t.stop = Stop::length_mismatch;
        return false;
    }
    // The directory is new, so the partial file cannot exist yet.
    const int fd = ::open(t.partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) {
        t.stop = Stop::file_failed;
        t.file_error = Error(system_error_text(errno));
        return false;
    }
    t.partial = std::make_unique<Fd>(fd);
    return true;
}

// The size check comes before hashing and writing, so the file never grows
// past the signed size.
bool on_binary_body(BinaryTransfer& t, std::string_view bytes) {
    t.received += bytes.size();
    if (t.received > t.size) {
        t.stop = Stop::too_long;
        return false;
    }
    t.digest.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!t.partial) {
        t.stop = Stop::file_failed;
        t.file_error = Error(system_error_text(EBADF));
        return false;
    }
    if (auto written = write_all(t.partial->get(), bytes); !written) {
        t.stop = Stop::file_failed;
        t.file_error = std::move(written.error());
        return false;
    }
    return true;
}

std::string status_error(long status, const std::string& url) {
    const char* kind = status < 500 ? "client" : "server";
    return "HTTP status " + std::string(kind) + " error (" + std::to_string(status) + ") for url (" + url + ")";
}

bool exists_following_links(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The manifest URL may carry a user name; what the client reports about it
// must not.
std::string without_credentials(std::string message, const Url& url) {
    return redact(redact(std::move(message), url.password), url.username);
}

}  // namespace

Result<void> stage_release_files(const Manifest& manifest, std::string_view envelope, const std::string& binary_name,
                                 const std::filesystem::path& destination, const EnvLookup& env) {
    const auto final_path = destination / binary_name;
    const auto partial_path = destination / (binary_name + ".partial");

    BinaryTransfer t;
    t.partial_path = partial_path;
    t.size = manifest.size;
    const ResponseHandlers handlers{
        .head = [&t](const ResponseHead& head) { return on_binary_head(t, head); },
        .body = [&t](std::string_view bytes) { return on_binary_body(t, bytes); },
    };
    // The client fetches the URL as it was checked, written out, never the
    // signed text read again by a parser of other rules.
    const auto url = parse_url(manifest.url);
    if (!url) return std::unexpected(url.error());
    const std::string fetched = url->serialize(true);
    const auto transferred = http_get(fetched, kBinaryTimeouts, env, handlers);
    switch (t.stop) {
    case Stop::status: return fail(status_error(t.status, fetched));
    case Stop::length_mismatch: return fail("Binary length mismatch");
    case Stop::too_long: return fail("Binary exceeds signed size");
    case Stop::file_failed: return fail(std::move(t.file_error));
    case Stop::none: break;
    }
    if (!transferred) return std::unexpected(transferred.error());
    if (!t.partial || t.received != manifest.size || hex_encode(t.digest.finish()) != ascii_lowercase(manifest.sha256))
        return fail("Binary checksum mismatch");

    if (::fsync(t.partial->get()) != 0) return fail(system_error_text(errno));
    if (auto closed = t.partial->close(); !closed) return closed;
    if (::rename(partial_path.c_str(), final_path.c_str()) != 0) return fail(system_error_text(errno));
    // The directory is new: both files are created there, written and synced.
    bool created = false;
    if (auto w = write_new_file(destination / "release.json", manifest_to_json(manifest), 0644, created); !w)
        return w;
    if (auto w = write_new_file(destination / "manifest.json", envelope, 0644, created); !w) return w;
    // The rename and both new entries are durable before success is told.
    return sync_directory(destination);
}

void remove_staged_files(const std::filesystem::path& destination, const std::string& binary_name) {
    for (const auto& name : {binary_name, binary_name + ".partial", std::string("release.json"),
                             std::string("manifest.json")})
        ::unlink((destination / name).c_str());
    ::rmdir(destination.c_str());
}

boost::asio::awaitable<Result<void>> stage_update(Runtime& runtime, StageRequest request) {
    const EnvLookup env = process_env;
    auto url = parse_url(request.manifest_url);
    if (!url) co_return std::unexpected(url.error());
    if (url->scheme != "https") co_return fail("Manifest must use HTTPS");

    DownloadRequest fetch_request{url->serialize(true), kManifestByteLimit, kManifestTimeouts.total,
                                  kManifestTimeouts.connect, kManifestTimeouts.read};
    // A named job: g++ 12 destroys a capturing lambda written inside the
    // co_await expression twice.
    auto fetch = [fetch_request, env] { return download_with_limit(fetch_request, env); };
    auto envelope = co_await run_blocking(runtime.blocking(), std::move(fetch));
    if (!envelope) co_return fail(without_credentials(envelope.error().message, *url));

    auto key = read_release_key(request.key);
    if (!key) co_return std::unexpected(key.error());
    const std::int64_t now = unix_seconds(system_wall_clock().now());
    auto manifest = open_signed_manifest(*envelope, *key);
    if (!manifest) co_return std::unexpected(manifest.error());
    auto binary_name = check_manifest(*manifest, request.target, request.minimum_sequence, now);
    if (!binary_name) co_return std::unexpected(binary_name.error());

    if (exists_following_links(request.destination)) co_return fail("Staging destination already exists");
    if (::mkdir(request.destination.c_str(), 0755) != 0) co_return fail(system_error_text(errno));

    auto stage = [m = *manifest, e = *envelope, name = *binary_name, dest = request.destination, env] {
        auto staged = stage_release_files(m, e, name, dest, env);
        if (!staged) remove_staged_files(dest, name);
        return staged;
    };
    auto staged = co_await run_blocking(runtime.blocking(), std::move(stage));
    if (!staged) co_return std::unexpected(staged.error());

    const std::string line =
        "Verified release " + manifest->version + " staged at " + request.destination.string() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    co_return Result<void>{};
}

}  // namespace tw
