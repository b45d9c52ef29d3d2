// JPEG through libjpeg(-turbo). Its errors end in longjmp: the functions that
// call setjmp hold no object with a destructor, and the decompressor itself
// lives in a session its callers own.

#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "media/image_codecs.hpp"

namespace tw {
namespace {

// A hostile progressive file can repeat scans without end; real photos use
// a handful.
constexpr int kMaxScans = 500;

struct JpegSession {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;

    JpegSession() = default;
    JpegSession(const JpegSession&) = delete;
    JpegSession& operator=(const JpegSession&) = delete;
    ~JpegSession() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    Error error() const { return Error(message[0] != 0 ? message : "JPEG decoding failed"); }
};

JpegSession& session_of(j_common_ptr cinfo) { return *static_cast<JpegSession*>(cinfo->client_data); }

void on_error(j_common_ptr cinfo) {
    (*cinfo->err->format_message)(cinfo, session_of(cinfo).message);
    std::longjmp(session_of(cinfo).jump, 1);
}
void on_message(j_common_ptr, int) {}

void on_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        std::snprintf(session_of(cinfo).message, JMSG_LENGTH_MAX, "JPEG has more than %d scans", kMaxScans);
        std::longjmp(session_of(cinfo).jump, 1);
    }
}

bool read_header(JpegSession& s, ImageBytes bytes) {
    s.cinfo.err = jpeg_std_error(&s.errors);
    s.errors.error_exit = on_error;
    s.errors.emit_message = on_message;
    s.cinfo.client_data = &s;
    if (setjmp(s.jump)) return false;
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    s.cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeMaxBytes);
    s.progress.progress_monitor = on_progress;
    s.cinfo.progress = &s.progress;
    jpeg_mem_src(&s.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&s.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&s.cinfo, TRUE);
    return true;
}

// Decodes into `out`, `size` pixels of `channels` samples; a CMYK file is
// read row by row through `cmyk_row` and turned into RGB.
bool read_rows(JpegSession& s, std::uint8_t* out, Size size, std::uint32_t channels, std::uint8_t* cmyk_row) {
    if (setjmp(s.jump)) return false;
    jpeg_start_decompress(&s.cinfo);
    if (s.cinfo.output_width != size.width || s.cinfo.output_height != size.height) {
        std::snprintf(s.message, JMSG_LENGTH_MAX, "JPEG decoded at an unexpected size");
        return false;
    }
    const std::size_t stride = std::size_t{s.cinfo.output_width} * channels;
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        std::uint8_t* row = out + std::size_t{s.cinfo.output_scanline} * stride;
        JSAMPROW target = cmyk_row != nullptr ? cmyk_row : row;
        jpeg_read_scanlines(&s.cinfo, &target, 1);
        if (cmyk_row != nullptr) {
            // Adobe writes CMYK inverted: each value is already 255 - ink.
            for (std::size_t x = 0; x < s.cinfo.output_width; ++x) {
                const std::uint32_t k = cmyk_row[x * 4 + 3];
                for (int ch = 0; ch < 3; ++ch)
                    row[x * 3 + ch] = static_cast<std::uint8_t>((cmyk_row[x * 4 + ch] * k + 127) / 255);
            }
        }
    }
    jpeg_finish_decompress(&s.cinfo);
    return true;
}

// What libjpeg holds besides the output: the whole coefficient image for a
// progressive file (64 two-byte coefficients per block).
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& cinfo) {
    if (!cinfo.progressive_mode) return 0;
    std::uint64_t total = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const auto& comp = cinfo.comp_info[c];
        const std::uint64_t w = comp.width_in_blocks + comp.h_samp_factor;
        const std::uint64_t h = comp.height_in_blocks + comp.v_samp_factor;
        total += w * h * 64 * sizeof(JCOEF);
    }
    return total;
}

int orientation_of(const jpeg_decompress_struct& cinfo) {
    for (auto* m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
            return exif_orientation(m->data, m->data_length);
    }
    return 1;
}

}  // namespace

Result<Size> probe_jpeg(ImageBytes bytes) {
    JpegSession s;
    if (!read_header(s, bytes)) return fail(s.error());
    return Size{s.cinfo.image_width, s.cinfo.image_height};
}

Result<Still> decode_jpeg(ImageBytes bytes, const JpegReduction& reduction) {
    JpegSession s;
    if (!read_header(s, bytes)) return fail(s.error());
    const int orientation = orientation_of(s.cinfo);
    const bool grey = s.cinfo.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
    s.cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    const std::uint32_t channels = grey ? 1 : 3;
    const Size stored{s.cinfo.image_width, s.cinfo.image_height};
    // The limits stay those of the whole picture, so a reduction never lets
    // through a file the whole decode would refuse.
    if (auto ok = check_decode_limits(stored.width, stored.height, channels); !ok) return fail(ok.error());
    if (std::uint64_t{stored.width} * stored.height * channels + coefficient_bytes(s.cinfo) > kDecodeMaxBytes)
        return fail(kDecodeLimitMessage);
    const std::uint32_t factor = reduction ? reduction(stored, orientation) : 1;
    if (factor != 1 && factor != 2 && factor != 4 && factor != 8) return fail("Unsupported JPEG reduction");
    // Each output pixel then covers a factor x factor cell of the picture
    // (the last one in a row or column only in part).
    s.cinfo.scale_num = 1;
    s.cinfo.scale_denom = factor;
    const std::uint64_t width = (std::uint64_t{stored.width} + factor - 1) / factor;
    const std::uint64_t height = (std::uint64_t{stored.height} + factor - 1) / factor;
    Pixels<std::uint8_t> pixels{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), channels, {}};
    pixels.samples.resize(width * height * channels);
    std::vector<std::uint8_t> cmyk_row(cmyk ? width * 4 : 0);
    if (!read_rows(s, pixels.samples.data(), {pixels.width, pixels.height}, channels,
                   cmyk ? cmyk_row.data() : nullptr))
        return fail(s.error());
    return Still{Raster(std::move(pixels)), orientation, Reduction{factor, stored, 0, 0}};
}

}  // namespace tw
