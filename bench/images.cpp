// Image intake of the two heaviest ordinary uploads: a 4,000 x 3,000 JPEG
// photo as the icon, and 480 x 480 GIF animations as a "gif" expression
// (200 frames, which the frame/pixel limit refuses after 139, and 138, the
// most it accepts at that size). Each case runs in a child process of its
// own, so its peak resident memory is its own; the inputs are made row by
// row in the parent so the child starts small.
//
// Then the JPEG again as an icon change over HTTP against the real server:
// the time to the answer, the server's peak resident memory, and the round
// trips of "/health" and of a socket "ping" during the change beside the
// same while idle (the conversion must not stall the server).
//
// Usage: bench_images [http]   (http: the HTTP case alone)

#include <fcntl.h>
#include <gif_lib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "dev_issuer/tickets.hpp"
#include "media/image_codecs.hpp"
#include "media/images.hpp"
#include "platform/file_lock.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"
#include "community_config.hpp"
#include "loopback.hpp"
#include "process_probe.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A photo-like picture: smooth light, an edge pattern, some grain.
Bytes make_jpeg(int width, int height) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    std::uint32_t noise = 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = static_cast<int>(noise >> 28) - 8;
            const int ring = ((x / 37 + y / 53) % 2) * 40;
            row[x * 3 + 0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + grain, 0, 255));
            row[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + ring + grain, 0, 255));
            row[x * 3 + 2] = static_cast<std::uint8_t>(std::clamp(128 + grain - ring, 0, 255));
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

int append(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// Moving diagonal stripes, one frame every 40 ms.
Bytes make_gif(int side, int frames) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append, &error);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i), static_cast<GifByteType>(i / 2)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, side, side, 8, 0, map);
    std::vector<GifPixelType> line(static_cast<std::size_t>(side));
    for (int f = 0; f < frames; ++f) {
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 4, NO_TRANSPARENT_COLOR};
        GifByteType extension[4];
        const auto length = EGifGCBToExtension(&control, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
        EGifPutImageDesc(gif, 0, 0, side, side, false, nullptr);
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(((x + y + f * 3) / 16) * 16);
            EGifPutLine(gif, line.data(), side);
        }
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void run_case(const char* name, const Bytes& input, std::string_view kind, std::string_view type) {
    std::fflush(stdout);
    // The child starts with the parent's resident pages.
    const long start_rss = rss_kib();
    const pid_t child = fork();
    if (child == 0) {
        constexpr int kRuns = 3;
        double best = 1e9;
        std::string outcome;
        for (int i = 0; i < kRuns; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto result = tw::process_image(input, kind, type, {});
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            best = std::min(best, ms);
            outcome = result ? std::to_string(result->size()) + " bytes of WebP" : "refused: " + result.error().message;
        }
        std::printf("%-34s input %7zu bytes  best of %d: %8.1f ms  (%s)  resident at start %ld KiB\n", name,
                    input.size(), kRuns, best, outcome.c_str(), start_rss);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double grown_mib = static_cast<double>(usage.ru_maxrss - start_rss) / 1024.0;
    std::printf("%-34s peak resident %ld KiB (%.1f MiB), grown by %.1f MiB: %.2f of the decoder's %.0f MiB\n", name,
                usage.ru_maxrss, usage.ru_maxrss / 1024.0, grown_mib, grown_mib * 1024 * 1024 / tw::kDecodeMaxBytes,
                tw::kDecodeMaxBytes / (1024.0 * 1024.0));
}


// ---- The same icon change over HTTP, against the real server ---------------

namespace dev = tw::dev_issuer;
using Clock = std::chrono::steady_clock;

constexpr const char* kCommunityId = "4f6c1d2e-8a3b-4c5d-9e7f-0a1b2c3d4e5f";
constexpr const char* kIssuer = "http://127.0.0.1:8787";

using twbench::free_port;

using twbench::connect_loopback;

// "VmHWM" (peak resident) or "VmRSS" of a process, in KiB.
long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return 0;
}

// One HTTP/1.1 keep-alive GET of "/health": its round trip in ms, or a
// negative value when the connection failed.
double health_round_trip(int fd) {
    static const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto start = Clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
    std::string in;
    char buf[8192];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            auto at = in.find("ontent-length: ");
            if (at == std::string::npos) at = in.find("ontent-Length: ");
            need = end + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 15)));
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A masked text frame.
std::string text_frame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// One "ping" message on an open session, up to its "pong": ms.
double ping_round_trip(int fd) {
    const std::string nonce = tw::new_uuid_v4();
    const std::string frame = text_frame(R"({"type":"ping","nonce":")" + nonce + "\"}");
    const auto start = Clock::now();
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return -1;
    std::string in;
    char buf[65536];
    while (in.find("\"" + nonce + "\"") == std::string::npos) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return -1;
        in.append(buf, static_cast<std::size_t>(r));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Samples "/health" and a socket message every 20 ms (below the server's
// request pace) while `busy` holds; what it measured.
struct Sampler {
    std::vector<double> health, socket;
    int failures = 0;
};

Sampler sample_while(std::uint16_t port, const std::string& ticket, const std::function<void()>& busy) {
    Sampler out;
    const int health_fd = connect_loopback(port);
    const int socket_fd = connect_loopback(port);
    const std::string upgrade = "GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Protocol: tessellwind, " + ticket + "\r\n\r\n";
    ::send(socket_fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(socket_fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            const double h = health_round_trip(health_fd);
            const double s = ping_round_trip(socket_fd);
            if (h < 0 || s < 0) {
                ++out.failures;
                break;
            }
            out.health.push_back(h);
            out.socket.push_back(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    busy();
    done = true;
    sampler.join();
    ::close(health_fd);
    ::close(socket_fd);
    return out;
}

void run_http_case(const Bytes& jpeg) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tw-bench-images-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string key_pem = *dev::generate_ticket_key_pem();
    const auto owner = dev::new_signing_key_pair();
    const auto storage_key = tw::random_bytes(32);
    const tw::Json config = twbench::community_config(kCommunityId, kIssuer, key_pem, storage_key);
    const fs::path config_path = dir / "server.json";
    std::ofstream(config_path) << config.dump(2);
    {
        auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path));
        auto store = tw::open_store(tw::legacy_store_path(config_path), storage_key, tw::first_start_document(config),
                                    std::move(*lock));
        tw::CommunityDocument next = store->document();
        next.state["ownerId"] = dev::key_id(owner);
        next.state["members"] = tw::Json::array({{{"id", dev::key_id(owner)}}});
        if (!tw::commit_change(*store, next) || !store->close()) {
            std::fprintf(stderr, "bench_images: could not seed the store\n");
            std::exit(1);
        }
    }
    const fs::path upload = dir / "photo.jpg";
    std::ofstream(upload, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                  static_cast<std::streamsize>(jpeg.size()));
    const std::uint16_t port = free_port();
    std::fflush(stdout);
    const pid_t server = ::fork();
    if (server == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::execl(TW_SERVER_BIN, TW_SERVER_BIN, "serve", "--config", config_path.c_str(), "--port",
                std::to_string(port).c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string ticket =
        *dev::mint_ticket(key_pem, dev::member_ticket_claims(kIssuer, kCommunityId, owner, nullptr, {}, now - 5, 3600));

    const long rss_before = status_kib(server, "VmRSS");
    // Idle first, as long as the change takes below, for comparison.
    double change_ms = 0;
    std::string status_code;
    auto change = [&] {
        const std::string command = "curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer " +
                                    ticket + "' -H 'Content-Type: image/jpeg' --data-binary @" + upload.string() +
                                    " http://127.0.0.1:" + std::to_string(port) + "/branding/icon";
        const auto start = Clock::now();
        FILE* pipe = ::popen(command.c_str(), "r");
        char code[16] = {};
        if (pipe) {
            std::fgets(code, sizeof code, pipe);
            ::pclose(pipe);
        }
        change_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        status_code = code;
    };
    const Sampler busy = sample_while(port, ticket, change);
    const Sampler idle = sample_while(port, ticket, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(change_ms)));
    });
    const long peak = status_kib(server, "VmHWM");
    std::printf("4000x3000 JPEG icon over HTTP: %s in %.1f ms; server resident %.1f MiB before, peak %.1f MiB\n",
                status_code.c_str(), change_ms, rss_before / 1024.0, peak / 1024.0);
    std::printf("  during the change (%zu samples):  /health p50 %.2f ms p99 %.2f ms; socket ping p50 %.2f ms p99 %.2f ms%s\n",
                busy.health.size(), percentile(busy.health, 0.5), percentile(busy.health, 0.99),
                percentile(busy.socket, 0.5), percentile(busy.socket, 0.99), busy.failures ? "  (a sample failed)" : "");
    std::printf("  idle, as long (%zu samples):      /health p50 %.2f ms p99 %.2f ms; socket ping p50 %.2f ms p99 %.2f ms\n",
                idle.health.size(), percentile(idle.health, 0.5), percentile(idle.health, 0.99),
                percentile(idle.socket, 0.5), percentile(idle.socket, 0.99));
    ::kill(server, SIGINT);
    int status = 0;
    ::waitpid(server, &status, 0);
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    const bool http_only = argc > 1 && std::string_view(argv[1]) == "http";
    const Bytes jpeg = make_jpeg(4000, 3000);
    if (!http_only) run_case("4000x3000 JPEG icon", jpeg, "icon", "image/jpeg");
    run_http_case(jpeg);
    if (http_only) return 0;
    const Bytes gif200 = make_gif(480, 200);
    run_case("480x480 GIF, 200 frames, as gif", gif200, "gif", "");
    const Bytes gif138 = make_gif(480, 138);
    run_case("480x480 GIF, 138 frames, as gif", gif138, "gif", "");
    return 0;
}
