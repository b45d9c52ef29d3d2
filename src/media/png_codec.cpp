// PNG through libpng, and animated PNG on top of it: Debian's libpng knows
// nothing of animation, so each frame's data is rewrapped as a PNG of its own
// and decoded, then composed onto the canvas by the frame's rules.
//
// libpng reports errors by longjmp. The functions that call setjmp hold no
// object with a destructor, so the jump never skips one; everything that
// owns memory lives in their callers.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "media/image_codecs.hpp"

namespace tw {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct PngSession {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    char message[256] = {};

    PngSession(const PngSession&) = delete;
    PngSession& operator=(const PngSession&) = delete;
    explicit PngSession(ImageBytes bytes) : data(bytes.data()), size(bytes.size()) {}
    ~PngSession() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
    Error error() const { return Error(message[0] != 0 ? message : "PNG decoding failed"); }
};

void on_error(png_structp png, png_const_charp text) {
    auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
    std::snprintf(session->message, sizeof session->message, "%s", text);
    png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
    auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
    if (length > session->size - session->pos) png_error(png, "Read past the end of the PNG data");
    std::memcpy(out, session->data + session->pos, length);
    session->pos += length;
}

// What one ancillary chunk (an EXIF block among them) may hold, and how many
// such chunks are kept.
constexpr png_uint_32 kMaxCachedChunks = 32;
constexpr png_alloc_size_t kMaxChunkBytes = 1 << 20;

bool create(PngSession& s) {
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, on_error, on_warning);
    if (s.png == nullptr) return false;
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr) return false;
    png_set_read_fn(s.png, &s, on_read);
    // Text, colour-profile and suggested-palette chunks are never read here,
    // and libpng would otherwise inflate each compressed one (up to 8 MB, up
    // to a thousand of them) before the header's size could be checked.
    static constexpr png_byte kIgnored[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT";
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kIgnored, 5);
    png_set_chunk_cache_max(s.png, kMaxCachedChunks);
    png_set_chunk_malloc_max(s.png, kMaxChunkBytes);
    return true;
}

// Reads the chunks up to the image data. The decoding limits are checked on
// the header's size before any pixels are allocated (decode_pixels).
bool read_header(PngSession& s) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_read_info(s.png, s.info);
    return true;
}

// Palette and low-depth grey become 8-bit, a transparent colour becomes an
// alpha channel; with `rgba8` everything ends as 8-bit RGBA, otherwise
// 16-bit samples stay, in the host's byte order.
bool set_transforms(PngSession& s, bool rgba8) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_expand(s.png);
    if (rgba8) {
        png_set_strip_16(s.png);
        png_set_gray_to_rgb(s.png);
        png_set_add_alpha(s.png, 0xFF, PNG_FILLER_AFTER);
    } else if (png_get_bit_depth(s.png, s.info) == 16) {
        png_set_swap(s.png);
    }
    png_read_update_info(s.png, s.info);
    return true;
}

bool read_rows(PngSession& s, png_bytepp rows) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_read_image(s.png, rows);
    return true;
}

Result<void> open(PngSession& s) {
    if (!create(s)) return fail("Could not start the PNG decoder");
    if (!read_header(s)) return fail(s.error());
    return {};
}

template <class T>
Result<Raster> read_pixels(PngSession& s, std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Pixels<T> pixels{width, height, channels, {}};
    pixels.samples.resize(std::size_t{width} * height * channels);
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(pixels.samples.data() + std::size_t{y} * width * channels);
    if (!read_rows(s, rows.data())) return fail(s.error());
    return Raster(std::move(pixels));
}

// Decodes a whole PNG held in `bytes`; `rgba8` as for set_transforms.
Result<Raster> decode_pixels(PngSession& s, bool rgba8) {
    // The sides first: libpng sizes its row buffers in set_transforms.
    if (auto ok = check_decode_limits(png_get_image_width(s.png, s.info), png_get_image_height(s.png, s.info), 1);
        !ok)
        return fail(ok.error());
    if (!set_transforms(s, rgba8)) return fail(s.error());
    const std::uint32_t width = png_get_image_width(s.png, s.info);
    const std::uint32_t height = png_get_image_height(s.png, s.info);
    const std::uint32_t channels = png_get_channels(s.png, s.info);
    const std::uint32_t depth = png_get_bit_depth(s.png, s.info);
    if (auto ok = check_decode_limits(width, height, std::uint64_t{channels} * (depth / 8)); !ok)
        return fail(ok.error());
    if (depth == 16) return read_pixels<std::uint16_t>(s, width, height, channels);
    return read_pixels<std::uint8_t>(s, width, height, channels);
}

// ---- animated PNG ----

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

struct Chunk {
    std::uint32_t type = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
};

constexpr std::uint32_t tag(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Every chunk up to IEND, each with its checksum verified; the offsets are
// 64-bit so a length near 2^32 cannot wrap.
Result<std::vector<Chunk>> read_chunks(ImageBytes bytes) {
    if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.data()))
        return fail("Not a PNG file");
    std::vector<Chunk> chunks;
    std::uint64_t at = 8;
    while (true) {
        if (at + 12 > bytes.size()) return fail("PNG file ends before its IEND chunk");
        const std::uint32_t length = be32(bytes.data() + at);
        if (length > 0x7FFFFFFFu || at + 12 + length > bytes.size()) return fail("PNG chunk runs past the end");
        const std::uint8_t* type = bytes.data() + at + 4;
        const auto crc = static_cast<std::uint32_t>(crc32(0, type, length + 4));
        if (crc != be32(type + 4 + length)) return fail("PNG chunk checksum mismatch");
        chunks.push_back({be32(type), type + 4, length});
        if (chunks.back().type == tag("IEND")) return chunks;
        at += 12 + std::uint64_t{length};
    }
}

struct FrameControl {
    std::uint32_t width, height, x, y;
    std::uint16_t delay_num, delay_den;
    std::uint8_t dispose, blend;
};

struct ApngFrame {
    FrameControl control;
    std::vector<Chunk> data;  // the compressed image data, in order
};

struct Apng {
    const Chunk* header = nullptr;
    std::vector<const Chunk*> before_data;  // palette and transparency
    std::uint32_t frame_count = 0;
    std::vector<ApngFrame> frames;
};

Result<FrameControl> parse_frame_control(const Chunk& c, std::uint32_t width, std::uint32_t height, bool first) {
    if (c.length != 26) return fail("Invalid fcTL chunk length");
    const std::uint8_t* d = c.data + 4;
    FrameControl f{be32(d), be32(d + 4), be32(d + 8), be32(d + 12), be16(d + 16), be16(d + 18), d[20], d[21]};
    if (f.width == 0 || f.height == 0 || std::uint64_t{f.x} + f.width > width ||
        std::uint64_t{f.y} + f.height > height)
        return fail("APNG frame lies outside the canvas");
    if (first && (f.x != 0 || f.y != 0 || f.width != width || f.height != height))
        return fail("The first APNG frame must cover the canvas");
    if (f.dispose > 2 || f.blend > 1) return fail("Invalid APNG dispose or blend operation");
    return f;
}

Result<Apng> parse_apng(const std::vector<Chunk>& chunks) {
    Apng apng;
    if (chunks.empty() || chunks[0].type != tag("IHDR") || chunks[0].length != 13)
        return fail("PNG does not start with IHDR");
    apng.header = &chunks[0];
    const std::uint32_t width = be32(chunks[0].data);
    const std::uint32_t height = be32(chunks[0].data + 4);
    bool seen_data = false;
    bool seen_control = false;
    std::uint32_t sequence = 0;
    const auto next_sequence = [&](const Chunk& c) -> Result<void> {
        if (c.length < 4 || be32(c.data) != sequence) return fail("APNG chunks out of sequence");
        ++sequence;
        return {};
    };
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        if (c.type == tag("acTL")) {
            if (seen_data || c.length != 8) return fail("Invalid acTL chunk");
            apng.frame_count = be32(c.data);
        } else if (c.type == tag("fcTL")) {
            if (auto s = next_sequence(c); !s) return fail(s.error());
            auto control = parse_frame_control(c, width, height, apng.frames.empty());
            if (!control) return fail(control.error());
            apng.frames.push_back({*control, {}});
            if (!seen_data) seen_control = true;
        } else if (c.type == tag("IDAT")) {
            // The default image belongs to the animation only when a frame
            // control came before it.
            if (seen_control && apng.frames.size() == 1) apng.frames[0].data.push_back(c);
            seen_data = true;
        } else if (c.type == tag("fdAT")) {
            if (auto s = next_sequence(c); !s) return fail(s.error());
            if (apng.frames.empty() || !seen_data) return fail("fdAT chunk without a frame");
            if (seen_control && apng.frames.size() == 1) return fail("fdAT chunk in the default image's frame");
            apng.frames.back().data.push_back({c.type, c.data + 4, c.length - 4});
        } else if (!seen_data && (c.type == tag("PLTE") || c.type == tag("tRNS"))) {
            // All a frame's decoding reads besides its header; the rest (text
            // among it) would be copied into every frame.
            apng.before_data.push_back(&c);
        }
    }
    if (apng.frames.size() > apng.frame_count) apng.frames.resize(apng.frame_count);
    for (const auto& frame : apng.frames)
        if (frame.data.empty()) return fail("APNG frame without image data");
    return apng;
}

void put_chunk(std::vector<std::uint8_t>& out, std::uint32_t type, const std::uint8_t* data, std::uint32_t length) {
    put_be32(out, length);
    const std::size_t start = out.size();
    put_be32(out, type);
    out.insert(out.end(), data, data + length);
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, length + 4)));
}

// One frame as a PNG of its own: the header with the frame's size, the
// palette and transparency, and the frame's data as image data.
std::vector<std::uint8_t> frame_png(const Apng& apng, const ApngFrame& frame) {
    std::vector<std::uint8_t> out(kSignature, kSignature + 8);
    std::uint8_t header[13];
    std::memcpy(header, apng.header->data, 13);
    for (int k = 0; k < 4; ++k) {
        header[k] = static_cast<std::uint8_t>(frame.control.width >> (24 - 8 * k));
        header[4 + k] = static_cast<std::uint8_t>(frame.control.height >> (24 - 8 * k));
    }
    put_chunk(out, tag("IHDR"), header, 13);
    for (const Chunk* c : apng.before_data) put_chunk(out, c->type, c->data, c->length);
    for (const Chunk& c : frame.data) put_chunk(out, tag("IDAT"), c.data, c.length);
    put_chunk(out, tag("IEND"), nullptr, 0);
    return out;
}

Result<Pixels<std::uint8_t>> decode_frame_rgba(const std::vector<std::uint8_t>& png) {
    PngSession s(png);
    if (auto ok = open(s); !ok) return fail(ok.error());
    auto raster = decode_pixels(s, true);
    if (!raster) return fail(raster.error());
    return std::get<Pixels<std::uint8_t>>(std::move(*raster));
}

std::uint8_t blend_channel(std::uint32_t src, std::uint32_t sa, std::uint32_t dst, std::uint32_t da,
                           std::uint32_t out_a) {
    // Non-premultiplied "over": colour weighted by each side's share of alpha.
    const std::uint32_t v = (src * sa * 255 + dst * da * (255 - sa) + out_a * 255 / 2) / (out_a * 255);
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
}

void compose(Pixels<std::uint8_t>& canvas, const Pixels<std::uint8_t>& frame, const FrameControl& f) {
    for (std::uint32_t y = 0; y < f.height; ++y) {
        const std::uint8_t* src = frame.samples.data() + std::size_t{y} * f.width * 4;
        std::uint8_t* dst = canvas.samples.data() + ((std::size_t{f.y} + y) * canvas.width + f.x) * 4;
        if (f.blend == 0) {
            std::memcpy(dst, src, std::size_t{f.width} * 4);
            continue;
        }
        for (std::uint32_t x = 0; x < f.width; ++x, src += 4, dst += 4) {
            const std::uint32_t sa = src[3];
            if (sa == 255) {
                std::memcpy(dst, src, 4);
            } else if (sa != 0) {
                const std::uint32_t da = dst[3];
                const std::uint32_t out_a = sa + da * (255 - sa) / 255;
                for (int ch = 0; ch < 3; ++ch) dst[ch] = blend_channel(src[ch], sa, dst[ch], da, out_a);
                dst[3] = static_cast<std::uint8_t>(out_a);
            }
        }
    }
}

void clear_rect(Pixels<std::uint8_t>& canvas, const FrameControl& f) {
    for (std::uint32_t y = 0; y < f.height; ++y)
        std::memset(canvas.samples.data() + ((std::size_t{f.y} + y) * canvas.width + f.x) * 4, 0,
                    std::size_t{f.width} * 4);
}

}  // namespace

Result<void> check_decode_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                 std::uint64_t copies) {
    if (width > kDecodeMaxSide || height > kDecodeMaxSide ||
        width * height * bytes_per_pixel * copies > kDecodeMaxBytes)
        return fail(kDecodeLimitMessage);
    return {};
}

Result<Size> probe_png(ImageBytes bytes) {
    PngSession s(bytes);
    if (auto ok = open(s); !ok) return fail(ok.error());
    return Size{png_get_image_width(s.png, s.info), png_get_image_height(s.png, s.info)};
}

Result<Still> decode_png(ImageBytes bytes) {
    PngSession s(bytes);
    if (auto ok = open(s); !ok) return fail(ok.error());
    int orientation = 1;
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(s.png, s.info, &exif_size, &exif) != 0 && exif != nullptr)
        orientation = exif_orientation(exif, exif_size);
    auto raster = decode_pixels(s, false);
    if (!raster) return fail(raster.error());
    return Still{std::move(*raster), orientation, {}};
}

bool png_is_animated(ImageBytes bytes) {
    // Only the chunks before the image data matter here; their checksums are
    // verified when the frames are read.
    std::uint64_t at = 8;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t type = be32(bytes.data() + at + 4);
        if (type == tag("IDAT")) return false;
        if (type == tag("acTL")) return true;
        at += 12 + std::uint64_t{be32(bytes.data() + at)};
    }
    return false;
}

Result<void> decode_apng_frames(ImageBytes bytes, const FrameCount& count, const FrameSink& sink) {
    auto chunks = read_chunks(bytes);
    if (!chunks) return fail(chunks.error());
    auto apng = parse_apng(*chunks);
    if (!apng) return fail(apng.error());
    const std::uint32_t width = be32(apng->header->data);
    const std::uint32_t height = be32(apng->header->data + 4);
    if (auto ok = check_decode_limits(width, height, 4); !ok) return fail(ok.error());
    if (auto ok = count(apng->frames.size()); !ok) return ok;
    Pixels<std::uint8_t> canvas{width, height, 4, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::vector<std::uint8_t> previous;
    bool first = true;
    for (const ApngFrame& frame : apng->frames) {
        auto pixels = decode_frame_rgba(frame_png(*apng, frame));
        if (!pixels) return fail(pixels.error());
        const FrameControl& f = frame.control;
        // The first frame has nothing before it: "previous" clears it.
        const std::uint8_t dispose = first && f.dispose == 2 ? 1 : f.dispose;
        first = false;
        if (dispose == 2) {
            // "Dispose to previous" needs a second canvas, which must fit too.
            if (auto ok = check_decode_limits(width, height, 4, 2); !ok) return fail(ok.error());
            previous = canvas.samples;
        }
        compose(canvas, *pixels, f);
        const std::uint32_t den = f.delay_den == 0 ? 100 : f.delay_den;
        if (auto ok = sink({canvas.samples.data(), width, height, std::uint32_t{f.delay_num} * 1000, den}); !ok)
            return ok;
        if (dispose == 1) clear_rect(canvas, f);
        if (dispose == 2) canvas.samples.swap(previous);
    }
    return {};
}

}  // namespace tw
