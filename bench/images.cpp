// Image intake of the two heaviest ordinary uploads: a 4,000 x 3,000 JPEG
// photo as the icon, and 480 x 480 GIF animations as a "gif" expression
// (200 frames, which the frame/pixel limit refuses after 139, and 138, the
// most it accepts at that size). Each case runs in a child process of its
// own, so its peak resident memory is its own; the inputs are made row by
// row in the parent so the child starts small.

#include <gif_lib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "media/image_codecs.hpp"
#include "media/images.hpp"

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

}  // namespace

int main() {
    const Bytes jpeg = make_jpeg(4000, 3000);
    run_case("4000x3000 JPEG icon", jpeg, "icon", "image/jpeg");
    const Bytes gif200 = make_gif(480, 200);
    run_case("480x480 GIF, 200 frames, as gif", gif200, "gif", "");
    const Bytes gif138 = make_gif(480, 138);
    run_case("480x480 GIF, 138 frames, as gif", gif138, "gif", "");
    return 0;
}
