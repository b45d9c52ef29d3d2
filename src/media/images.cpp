#include "media/images.hpp"

#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "media/image_codecs.hpp"
#include "media/raster.hpp"

namespace tw {
namespace {

constexpr std::size_t kMaxUploadBytes = 5'242'880;
constexpr std::uint64_t kBrandingMaxPixels = 16'000'000;
constexpr std::uint64_t kExpressionMaxPixels = 32'000'000;
constexpr std::uint32_t kBrandingMaxSide = 8192;
constexpr std::uint64_t kMaxFrames = 200;
constexpr std::uint64_t kMaxAnimationPixels = 32'000'000;
constexpr std::size_t kBrandingOutputCap = 1'048'576;
constexpr std::size_t kExpressionOutputCap = 5'242'880;

enum class Kind { icon, banner, emoji, gif };
enum class Format { png, jpeg, gif, webp };

bool is_branding(Kind kind) { return kind == Kind::icon || kind == Kind::banner; }

std::optional<Kind> kind_of(std::string_view kind) {
    if (kind == kImageKindIcon) return Kind::icon;
    if (kind == kImageKindBanner) return Kind::banner;
    if (kind == kImageKindEmoji) return Kind::emoji;
    if (kind == kImageKindGif) return Kind::gif;
    return std::nullopt;
}

bool starts_with(ImageBytes bytes, std::string_view prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

std::optional<Format> format_of(ImageBytes bytes) {
    using namespace std::string_view_literals;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return Format::png;
    if (starts_with(bytes, "\xff\xd8\xff"sv)) return Format::jpeg;
    if (starts_with(bytes, "GIF89a"sv) || starts_with(bytes, "GIF87a"sv)) return Format::gif;
    if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return Format::webp;
    return std::nullopt;
}

// Formats the image library would recognise but the community does not take.
bool is_other_known_format(ImageBytes bytes) {
    using namespace std::string_view_literals;
    static constexpr std::array<std::string_view, 10> kMagics = {
        "II*\0"sv,    "MM\0*"sv,       "BM"sv,   "\0\0\1\0"sv, "DDS "sv,
        "#?RADIANCE"sv, "\x76\x2f\x31\x01"sv, "qoif"sv, "farbfeld"sv, "#?RGBE"sv};
    for (const auto magic : kMagics)
        if (starts_with(bytes, magic)) return true;
    if (starts_with(bytes, "ftypavif"sv, 4)) return true;
    // The PNM family: P1 to P7.
    return bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7';
}

std::string_view media_type(Format format) {
    switch (format) {
        case Format::png: return "image/png";
        case Format::jpeg: return "image/jpeg";
        case Format::gif: return "image/gif";
        case Format::webp: return "image/webp";
    }
    return {};
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A branding PNG must be one still picture whose chunks all lie inside the
// file; the walk does not stop at IEND, so data hidden after it counts too.
bool png_chunks_acceptable(ImageBytes bytes) {
    if (bytes.size() < 20) return true;
    std::uint64_t at = 8;
    while (bytes.size() - at >= 12) {
        const std::uint64_t length = be32(bytes.data() + at);
        if (std::memcmp(bytes.data() + at + 4, "acTL", 4) == 0) return false;
        if (at + 12 + length > bytes.size()) return false;
        at += 12 + length;
    }
    return true;
}

Result<Size> probe(Format format, ImageBytes bytes) {
    switch (format) {
        case Format::png: return probe_png(bytes);
        case Format::jpeg: return probe_jpeg(bytes);
        case Format::gif: return probe_gif(bytes);
        case Format::webp: return probe_webp(bytes);
    }
    return fail("Unknown image format");
}

const char* encoding_error_text(WebPEncodingError error) {
    switch (error) {
        case VP8_ENC_OK: return "OK";
        case VP8_ENC_ERROR_OUT_OF_MEMORY: return "WebP encoding ran out of memory";
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "WebP encoding ran out of memory for the bitstream";
        case VP8_ENC_ERROR_NULL_PARAMETER: return "WebP encoding got a null parameter";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "Invalid WebP encoder configuration";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "Bad picture dimension for WebP";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "WebP partition 0 overflow";
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "WebP partition overflow";
        case VP8_ENC_ERROR_BAD_WRITE: return "WebP encoding could not write its output";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "WebP file too big";
        case VP8_ENC_ERROR_USER_ABORT: return "WebP encoding aborted";
        case VP8_ENC_ERROR_LAST: break;
    }
    return "WebP encoding failed";
}

struct PictureGuard {
    WebPPicture picture;
    PictureGuard() { WebPPictureInit(&picture); }
    PictureGuard(const PictureGuard&) = delete;
    PictureGuard& operator=(const PictureGuard&) = delete;
    ~PictureGuard() { WebPPictureFree(&picture); }
};

Result<void> import_rgba(WebPPicture& picture, const Pixels<std::uint8_t>& rgba) {
    picture.use_argb = 1;
    picture.width = static_cast<int>(rgba.width);
    picture.height = static_cast<int>(rgba.height);
    if (WebPPictureImportRGBA(&picture, rgba.samples.data(), static_cast<int>(rgba.width * 4)) == 0)
        return fail(encoding_error_text(picture.error_code));
    return {};
}

// libwebp's lossless effort (0 to 9) for still pictures. Icons cut from
// photos come out within a fraction of a percent of the size level 6 gives,
// in a third of its time, and with JPEGs decoded reduced the encoding is
// most of what an icon costs.
constexpr int kStillLosslessLevel = 4;

// A still picture as lossless WebP (VP8L).
Result<std::vector<std::uint8_t>> encode_lossless(const Pixels<std::uint8_t>& rgba) {
    WebPConfig config;
    if (WebPConfigInit(&config) == 0 || WebPConfigLosslessPreset(&config, kStillLosslessLevel) == 0)
        return fail(encoding_error_text(VP8_ENC_ERROR_INVALID_CONFIGURATION));
    PictureGuard guard;
    if (auto ok = import_rgba(guard.picture, rgba); !ok) return fail(ok.error());
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    guard.picture.writer = WebPMemoryWrite;
    guard.picture.custom_ptr = &writer;
    const bool encoded = WebPEncode(&config, &guard.picture) != 0;
    std::vector<std::uint8_t> out(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    if (!encoded) return fail(encoding_error_text(guard.picture.error_code));
    return out;
}

// The lossy settings of animated icons: the default preset at quality 75,
// then our values.
Result<WebPConfig> icon_frame_config() {
    WebPConfig config;
    if (WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75) == 0)
        return fail(encoding_error_text(VP8_ENC_ERROR_INVALID_CONFIGURATION));
    config.lossless = 0;
    config.quality = 82;
    config.method = 4;
    config.target_size = 0;
    config.target_PSNR = 0;
    config.segments = 1;
    config.sns_strength = 50;
    config.filter_strength = 60;
    config.filter_sharpness = 0;
    config.filter_type = 1;
    config.autofilter = 0;
    config.alpha_compression = 1;
    config.alpha_filtering = 1;
    config.alpha_quality = 100;
    config.pass = 1;
    config.show_compressed = 0;
    config.preprocessing = 0;
    config.partitions = 0;
    config.partition_limit = 0;
    config.use_sharp_yuv = 0;
    if (WebPValidateConfig(&config) == 0) return fail(encoding_error_text(VP8_ENC_ERROR_INVALID_CONFIGURATION));
    return config;
}

struct Frame {
    Pixels<std::uint8_t> rgba;
    std::uint32_t delay_numerator;
    std::uint32_t delay_denominator;
};

struct DeleteAnimEncoder {
    void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};

Result<std::vector<std::uint8_t>> encode_animation(const std::vector<Frame>& frames, Kind kind) {
    WebPAnimEncoderOptions options;
    if (WebPAnimEncoderOptionsInit(&options) == 0) return fail("WebP encoder version mismatch");
    // Loops forever whatever the source said.
    options.anim_params.loop_count = 0;
    options.minimize_size = 0;
    options.kmin = 0;
    options.kmax = 0;
    options.allow_mixed = 0;
    options.verbose = 0;
    const auto& first = frames.front().rgba;
    std::unique_ptr<WebPAnimEncoder, DeleteAnimEncoder> encoder(
        WebPAnimEncoderNew(static_cast<int>(first.width), static_cast<int>(first.height), &options));
    if (!encoder) return fail("Could not create the WebP animation encoder");
    std::optional<WebPConfig> config;
    if (kind == Kind::icon) {
        auto icon = icon_frame_config();
        if (!icon) return fail(icon.error());
        config = *icon;
    }
    std::int32_t timestamp = 0;
    for (const Frame& frame : frames) {
        PictureGuard guard;
        if (auto ok = import_rgba(guard.picture, frame.rgba); !ok) return fail(ok.error());
        // Without a configuration libwebp encodes the frame losslessly.
        if (WebPAnimEncoderAdd(encoder.get(), &guard.picture, timestamp, config ? &*config : nullptr) == 0)
            return fail(WebPAnimEncoderGetError(encoder.get()));
        const std::uint32_t duration =
            std::max<std::uint32_t>(1, frame.delay_numerator / std::max<std::uint32_t>(1, frame.delay_denominator));
        if (std::int64_t{timestamp} + duration > std::numeric_limits<std::int32_t>::max())
            return fail("Animation duration exceeded");
        timestamp = static_cast<std::int32_t>(timestamp + static_cast<std::int64_t>(duration));
    }
    // The end timestamp gives the last frame its own duration.
    if (WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr) == 0)
        return fail(WebPAnimEncoderGetError(encoder.get()));
    WebPData assembled;
    WebPDataInit(&assembled);
    if (WebPAnimEncoderAssemble(encoder.get(), &assembled) == 0) return fail(WebPAnimEncoderGetError(encoder.get()));
    std::vector<std::uint8_t> out(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    const std::size_t cap = kind == Kind::icon ? kBrandingOutputCap : kExpressionOutputCap;
    if (out.size() > cap) return fail("Animation output too large; use a shorter or simpler animation");
    return out;
}

std::uint32_t box_of(Kind kind) { return kind == Kind::emoji ? 128 : 480; }
Size branding_target(Kind kind) { return kind == Kind::icon ? Size{256, 256} : Size{1280, 320}; }

// The kind's geometry: branding kinds are cut with the crop, expressions are
// fitted inside their box. A reduced image is shaped as the whole picture.
Raster shape(Raster image, Kind kind, const ImageCrop& crop, const Reduction& reduction = {}) {
    if (is_branding(kind)) {
        const Size target = branding_target(kind);
        return crop_to_target(std::move(image), crop, target.width, target.height, reduction);
    }
    const Size whole = reduction.factor == 1 ? Size{raster_width(image), raster_height(image)} : reduction.full;
    return thumbnail(image, fit_inside(whole.width, whole.height, box_of(kind)), reduction);
}

// How far a JPEG may be reduced while decoding: what the kind's geometry
// reads (the crop's window, or the whole picture for an expression) must
// keep at least the pixels of the picture it becomes.
std::uint32_t jpeg_reduction(Kind kind, const ImageCrop& crop, Size stored, int orientation) {
    const Size upright = orientation >= 5 && orientation <= 8 ? Size{stored.height, stored.width} : stored;
    if (is_branding(kind)) {
        const Size target = branding_target(kind);
        const Window window = crop_window(upright, crop, target.width, target.height);
        return covering_reduction({window.width, window.height}, target);
    }
    return covering_reduction(upright, fit_inside(upright.width, upright.height, box_of(kind)));
}

// Whether `frames` frames of the canvas stay within the frame and pixel
// limits.
Result<void> check_frame_budget(std::uint64_t frames, Size canvas) {
    // Past the frame limit the product is never needed, and cannot wrap.
    if (frames > kMaxFrames || frames * canvas.width * canvas.height > kMaxAnimationPixels)
        return fail("Animation exceeds frame/pixel limit");
    return {};
}

// Decodes the frames, shaping each as it arrives, so only the small shaped
// frames are kept; the limits count the frames against the source canvas.
// The frames the headers announce are counted first, so an animation beyond
// the limits is refused before any of its pixels are allocated; each frame
// is counted again as it arrives.
Result<std::vector<Frame>> collect_frames(Format format, ImageBytes bytes, Kind kind, const ImageCrop& crop,
                                          Size canvas) {
    std::vector<Frame> frames;
    const FrameCount announced = [&](std::uint64_t count) { return check_frame_budget(count, canvas); };
    const FrameSink sink = [&](const FrameView& view) -> Result<void> {
        if (auto ok = check_frame_budget(frames.size() + 1, canvas); !ok) return ok;
        Pixels<std::uint8_t> full{view.width, view.height, 4, {}};
        full.samples.assign(view.rgba, view.rgba + std::size_t{view.width} * view.height * 4);
        Raster shaped = shape(Raster(std::move(full)), kind, crop);
        frames.push_back({to_rgba8(shaped), view.delay_numerator, view.delay_denominator});
        return {};
    };
    Result<void> decoded = format == Format::gif    ? decode_gif_frames(bytes, announced, sink)
                           : format == Format::png ? decode_apng_frames(bytes, announced, sink)
                                                   : decode_webp_frames(bytes, announced, sink);
    if (!decoded) return fail(decoded.error());
    return frames;
}

Result<std::vector<std::uint8_t>> still_path(Format format, ImageBytes bytes, Kind kind, const ImageCrop& crop) {
    const JpegReduction reduction = [&](Size stored, int orientation) {
        return jpeg_reduction(kind, crop, stored, orientation);
    };
    Result<Still> still = format == Format::png    ? decode_png(bytes)
                          : format == Format::jpeg ? decode_jpeg(bytes, reduction)
                          : format == Format::webp ? decode_webp(bytes)
                                                   : Result<Still>(fail("GIF contains no image"));
    if (!still) return fail(still.error());
    const Reduction upright_reduction = orient_reduction(still->reduction, still->orientation);
    Raster upright = apply_orientation(std::move(still->image), still->orientation);
    auto encoded = encode_lossless(to_rgba8(shape(std::move(upright), kind, crop, upright_reduction)));
    if (!encoded) return fail(encoded.error());
    const std::size_t cap = is_branding(kind) ? kBrandingOutputCap : kExpressionOutputCap;
    if (encoded->size() > cap) return fail("Image output too large");
    return encoded;
}

}  // namespace

Result<std::vector<std::uint8_t>> process_image(std::span<const std::uint8_t> bytes, std::string_view kind_text,
                                                std::string_view content_type, const ImageCrop& crop) {
    const auto kind_found = kind_of(kind_text);
    if (!kind_found) return fail("Unknown image kind");
    const Kind kind = *kind_found;

    if (bytes.empty() || bytes.size() > kMaxUploadBytes) return fail("Choose a file up to 5 MB");
    const auto format_found = format_of(bytes);
    if (!format_found) {
        if (is_other_known_format(bytes)) return fail("Unsupported image format");
        return fail("The image format could not be determined");
    }
    const Format format = *format_found;
    if (is_branding(kind)) {
        if (content_type != media_type(format)) return fail("The image type does not match its contents");
        if (kind == Kind::banner && format == Format::gif) return fail("Banners require a still PNG, JPEG or WebP");
        if (format == Format::png && !png_chunks_acceptable(bytes)) return fail("Animated or invalid PNG");
    }
    if (kind == Kind::gif && format != Format::gif) return fail("Choose a GIF");

    auto canvas = probe(format, bytes);
    if (!canvas) return fail(canvas.error());
    const std::uint64_t pixels = std::uint64_t{canvas->width} * canvas->height;
    if (canvas->width == 0 || canvas->height == 0 ||
        pixels > (is_branding(kind) ? kBrandingMaxPixels : kExpressionMaxPixels) ||
        (is_branding(kind) && (canvas->width > kBrandingMaxSide || canvas->height > kBrandingMaxSide)))
        return fail("Image dimensions exceed limit");

    bool animated = format == Format::gif;
    if (format == Format::png && kind == Kind::emoji) animated = png_is_animated(bytes);
    if (format == Format::webp) {
        auto webp = webp_is_animated(bytes);
        if (!webp) return fail(webp.error());
        if (*webp && kind == Kind::banner) return fail("Banners require a still image");
        animated = *webp;
    }
    if (animated) {
        auto frames = collect_frames(format, bytes, kind, crop, *canvas);
        if (!frames) return fail(frames.error());
        if (!frames->empty()) return encode_animation(*frames, kind);
    }
    return still_path(format, bytes, kind, crop);
}

}  // namespace tw
