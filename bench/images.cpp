// Image intake of the two heaviest ordinary uploads: a 4,000 x 3,000 JPEG
// photo as the icon, and 480 x 480 GIF animations as a "gif" expression
// (200 frames, which the frame/pixel limit refuses after 139, and 138, the
// most it accepts at that size); and of a hostile one, an animated PNG of 3
// frames of 5,600 x 5,600 as an emoji, which its headers already put beyond
// the frame/pixel limit. Each case runs in a child process of its own, so
// its peak resident memory is its own; the inputs are made row by row in the
// parent so the child starts small.
//
// Then the JPEG again as an icon change over HTTP against the real server:
// the time to the answer, the server's peak resident memory, and the round
// trips of "/health" and of a socket "ping" during the change beside the
// same while idle (the conversion must not stall the server); and the
// animated PNG as an emoji change, with the server's peak memory again.
//
// The gate, printed last with its ratios and PASS or FAILED, then the
// verdict: the icon from the JPEG converted within 100 ms into a 256 x 256
// WebP within the icon's cap, with at most 24 MiB above idle, in the process
// and in the server over HTTP. The 100 ms are the conversion's CPU time,
// which is what it costs however busy the machine is; the wall times are
// printed beside it. The process exits 1 when the gate is missed.
//
// Usage: bench_images [http]   (http: the HTTP cases alone)
// TW_BENCH_SERVER_BIN names another server binary to run instead of the one
// built beside this benchmark, to compare two builds on the same machine.

#include <fcntl.h>
#include <gif_lib.h>
#include <webp/decode.h>
#include <zlib.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
#include "gates.hpp"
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

void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(data.size() + 4))));
}

// An animated PNG of `frames` full-canvas RGBA frames, each of one colour,
// compressed row by row so the whole frame is never held.
Bytes make_apng(std::uint32_t side, std::uint32_t frames) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes header;
    put_be32(header, side);
    put_be32(header, side);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    Bytes control;
    put_be32(control, frames);
    put_be32(control, 0);
    put_chunk(out, "acTL", control);
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> row(1 + std::size_t{side} * 4);
    for (std::uint32_t f = 0; f < frames; ++f) {
        Bytes frame;
        put_be32(frame, sequence++);
        for (const std::uint32_t v : {side, side, 0u, 0u}) put_be32(frame, v);
        frame.insert(frame.end(), {0, 1, 0, 10, 0, 0});
        put_chunk(out, "fcTL", frame);
        for (std::size_t i = 1; i < row.size(); ++i)
            row[i] = static_cast<std::uint8_t>(i % 4 == 0 ? 255 : 60 * f + i % 4);
        z_stream z{};
        deflateInit(&z, 1);
        Bytes data;
        if (f > 0) put_be32(data, sequence++);
        std::vector<std::uint8_t> buffer(1 << 16);
        for (std::uint32_t y = 0; y <= side; ++y) {
            const bool last = y == side;
            z.next_in = last ? nullptr : row.data();
            z.avail_in = last ? 0 : static_cast<uInt>(row.size());
            do {
                z.next_out = buffer.data();
                z.avail_out = static_cast<uInt>(buffer.size());
                deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                data.insert(data.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        put_chunk(out, f == 0 ? "IDAT" : "fdAT", data);
    }
    put_chunk(out, "IEND", {});
    return out;
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// "VmRSS" (resident now) or "VmHWM" (peak resident) of this process, in KiB.
long self_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return 0;
}

// What one case measured: the best time, the growth of the peak resident
// memory over the start, and the WebP it gave (0 x 0 when refused).
struct CaseResult {
    double best_ms = 0;
    double best_cpu_ms = 0;
    double grown_mib = 0;
    int width = 0;
    int height = 0;
    std::size_t bytes = 0;
};

CaseResult run_case(const char* name, const Bytes& input, std::string_view kind, std::string_view type) {
    std::fflush(stdout);
    int report[2];
    if (::pipe(report) != 0) std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        ::close(report[0]);
        // The peak starts over at what the child holds before it works.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long start_rss = self_kib("VmRSS");
        constexpr int kRuns = 3;
        CaseResult measured;
        measured.best_ms = 1e9;
        measured.best_cpu_ms = 1e9;
        std::string outcome;
        for (int i = 0; i < kRuns; ++i) {
            const double cpu_start = process_cpu_ms();
            const auto start = std::chrono::steady_clock::now();
            const auto result = tw::process_image(input, kind, type, {});
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            measured.best_ms = std::min(measured.best_ms, ms);
            measured.best_cpu_ms = std::min(measured.best_cpu_ms, process_cpu_ms() - cpu_start);
            outcome = result ? std::to_string(result->size()) + " bytes of WebP" : "refused: " + result.error().message;
            if (result) {
                measured.bytes = result->size();
                WebPGetInfo(result->data(), result->size(), &measured.width, &measured.height);
            }
        }
        const long peak = self_kib("VmHWM");
        measured.grown_mib = static_cast<double>(peak - start_rss) / 1024.0;
        std::printf("%-34s input %7zu bytes  best of %d: %8.1f ms, CPU %8.1f ms  (%s)\n", name, input.size(), kRuns,
                    measured.best_ms, measured.best_cpu_ms, outcome.c_str());
        std::printf("%-34s resident %ld KiB at start, peak %ld KiB (%.1f MiB), grown by %.1f MiB: %.2f of the "
                    "decoder's %.0f MiB\n",
                    name, start_rss, peak, peak / 1024.0, measured.grown_mib,
                    measured.grown_mib * 1024 * 1024 / tw::kDecodeMaxBytes, tw::kDecodeMaxBytes / (1024.0 * 1024.0));
        std::fflush(stdout);
        if (::write(report[1], &measured, sizeof measured) != static_cast<ssize_t>(sizeof measured)) _exit(1);
        _exit(0);
    }
    ::close(report[1]);
    CaseResult measured;
    if (::read(report[0], &measured, sizeof measured) != static_cast<ssize_t>(sizeof measured))
        std::fprintf(stderr, "bench_images: %s reported nothing\n", name);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return measured;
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

// What the icon change over HTTP measured.
struct HttpResult {
    std::string status;
    double change_ms = 0;
    double server_cpu_ms = 0;
    double grown_mib = 0;
};

// Starts the peak resident memory of `pid` over from its present size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// One image change by curl: its status code and its time in ms.
std::pair<std::string, double> put_image(std::uint16_t port, const std::string& ticket, const std::string& path,
                                         const std::string& type, const std::filesystem::path& file) {
    const std::string command = "curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer " + ticket +
                                "' " + (type.empty() ? "" : "-H 'Content-Type: " + type + "' ") + "--data-binary @" +
                                file.string() + " http://127.0.0.1:" + std::to_string(port) + path;
    const auto start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    char code[16] = {};
    if (pipe) {
        if (std::fgets(code, sizeof code, pipe) == nullptr) code[0] = 0;
        ::pclose(pipe);
    }
    return {code, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

HttpResult run_http_case(const Bytes& jpeg, const Bytes& apng) {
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
    const fs::path animation = dir / "frames.png";
    std::ofstream(animation, std::ios::binary).write(reinterpret_cast<const char*>(apng.data()),
                                                     static_cast<std::streamsize>(apng.size()));
    const std::uint16_t port = free_port();
    std::fflush(stdout);
    const pid_t server = ::fork();
    if (server == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        const char* binary = std::getenv("TW_BENCH_SERVER_BIN") ? std::getenv("TW_BENCH_SERVER_BIN") : TW_SERVER_BIN;
        ::execl(binary, binary, "serve", "--config", config_path.c_str(), "--port",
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

    // The sampling connections are opened before the idle size is read.
    HttpResult result;
    long rss_before = 0;
    const Sampler busy = sample_while(port, ticket, [&] {
        rss_before = status_kib(server, "VmRSS");
        reset_peak(server);
        const double cpu_before = twbench::cpu_seconds(server);
        std::tie(result.status, result.change_ms) = put_image(port, ticket, "/branding/icon", "image/jpeg", upload);
        result.server_cpu_ms = (twbench::cpu_seconds(server) - cpu_before) * 1000;
    });
    const long peak = status_kib(server, "VmHWM");
    result.grown_mib = static_cast<double>(peak - rss_before) / 1024.0;
    // Idle, as long as the change took, for comparison.
    const Sampler idle = sample_while(port, ticket, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(result.change_ms)));
    });
    std::printf("4000x3000 JPEG icon over HTTP: %s in %.1f ms, server CPU %.1f ms; server resident %.1f MiB before, "
                "peak %.1f MiB (%.1f MiB above)\n",
                result.status.c_str(), result.change_ms, result.server_cpu_ms, rss_before / 1024.0, peak / 1024.0,
                result.grown_mib);
    std::printf("  during the change (%zu samples):  /health p50 %.2f ms p99 %.2f ms; socket ping p50 %.2f ms p99 %.2f ms%s\n",
                busy.health.size(), percentile(busy.health, 0.5), percentile(busy.health, 0.99),
                percentile(busy.socket, 0.5), percentile(busy.socket, 0.99), busy.failures ? "  (a sample failed)" : "");
    std::printf("  idle, as long (%zu samples):      /health p50 %.2f ms p99 %.2f ms; socket ping p50 %.2f ms p99 %.2f ms\n",
                idle.health.size(), percentile(idle.health, 0.5), percentile(idle.health, 0.99),
                percentile(idle.socket, 0.5), percentile(idle.socket, 0.99));

    const long animation_before = status_kib(server, "VmRSS");
    reset_peak(server);
    const auto [animation_status, animation_ms] = put_image(port, ticket, "/expressions/emoji/frames", "", animation);
    const long animation_peak = status_kib(server, "VmHWM");
    std::printf("3x5600x5600 animated PNG emoji over HTTP: %s in %.1f ms; server resident %.1f MiB before, peak "
                "%.1f MiB (%.1f MiB above)\n",
                animation_status.c_str(), animation_ms, animation_before / 1024.0, animation_peak / 1024.0,
                (animation_peak - animation_before) / 1024.0);
    ::kill(server, SIGINT);
    int status = 0;
    ::waitpid(server, &status, 0);
    fs::remove_all(dir);
    return result;
}

constexpr double kGateMs = 100;
constexpr double kGateMib = 24;

}  // namespace

int main(int argc, char** argv) {
    const bool http_only = argc > 1 && std::string_view(argv[1]) == "http";
    const Bytes jpeg = make_jpeg(4000, 3000);
    const Bytes apng = make_apng(5600, 3);
    CaseResult icon;
    if (!http_only) {
        icon = run_case("4000x3000 JPEG icon", jpeg, "icon", "image/jpeg");
        run_case("3x5600x5600 animated PNG emoji", apng, "emoji", "");
    }
    const HttpResult http = run_http_case(jpeg, apng);
    if (!http_only) {
        const Bytes gif200 = make_gif(480, 200);
        run_case("480x480 GIF, 200 frames, as gif", gif200, "gif", "");
        const Bytes gif138 = make_gif(480, 138);
        run_case("480x480 GIF, 138 frames, as gif", gif138, "gif", "");
    }

    twbench::Gates gates;
    std::printf("\ngate: icon from a 4000x3000 JPEG within %.0f ms of CPU and %.0f MiB above idle\n", kGateMs,
                kGateMib);
    if (!http_only) {
        const bool shaped = icon.width == 256 && icon.height == 256 && icon.bytes > 0 &&
                            icon.bytes <= 1'048'576;
        const bool fits = icon.best_cpu_ms <= kGateMs && icon.grown_mib <= kGateMib && shaped;
        std::printf("  in process: CPU %.1f ms (%.2f of the limit; wall %.1f ms), grown %.1f MiB (%.2f); %dx%d WebP "
                    "of %zu bytes (256x256 within the 1048576-byte cap: %s) %s\n",
                    icon.best_cpu_ms, icon.best_cpu_ms / kGateMs, icon.best_ms, icon.grown_mib,
                    icon.grown_mib / kGateMib, icon.width, icon.height, icon.bytes, shaped ? "yes" : "no",
                    gates.mark("icon in process", fits));
    }
    std::printf("  over HTTP:  %s, server peak %.1f MiB above idle (%.2f of the limit); the whole change took the "
                "server %.1f ms of CPU, %.1f ms from curl's start to its end %s\n",
                http.status.c_str(), http.grown_mib, http.grown_mib / kGateMib, http.server_cpu_ms, http.change_ms,
                gates.mark("icon over HTTP", http.status == "200" && http.grown_mib <= kGateMib));
    return gates.finish();
}
