#pragma once
// The decoders of the four accepted formats, each under the same limits: a
// header-only probe of the canvas, a full still decode, and an animation
// decode that hands over one composed full-canvas RGBA frame at a time.
// Every failure carries the decoder's own text.

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.hpp"
#include "media/raster.hpp"

namespace tw {

// Given to every full decode: larger pictures are refused before their pixels
// are allocated.
inline constexpr std::uint32_t kDecodeMaxSide = 8192;
inline constexpr std::uint64_t kDecodeMaxBytes = 128ull * 1024 * 1024;
inline constexpr const char* kDecodeLimitMessage = "The image exceeds the decoder's limits";

// Fails with the limit message when a picture of this size, with
// `bytes_per_pixel` bytes per pixel held `copies` times, is beyond the limits.
Result<void> check_decode_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                 std::uint64_t copies = 1);

using ImageBytes = std::span<const std::uint8_t>;

struct Still {
    Raster image;
    // The EXIF orientation (1 to 8) the file carries, 1 without one.
    int orientation = 1;
    // How `image` stands for the whole picture, as stored.
    Reduction reduction;
};

// A composed frame, valid only during the call that receives it.
struct FrameView {
    const std::uint8_t* rgba = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The delay in milliseconds as a fraction.
    std::uint32_t delay_numerator = 0;
    std::uint32_t delay_denominator = 1;
};
// Receives the frames in order; an error stops the decode and is passed on.
using FrameSink = std::function<Result<void>(const FrameView&)>;
// Told, before any pixel of an animation is allocated, how many frames its
// headers hold; an error ends the decode there and is passed on.
using FrameCount = std::function<Result<void>(std::uint64_t frames)>;

Result<Size> probe_png(ImageBytes bytes);
Result<Size> probe_jpeg(ImageBytes bytes);
Result<Size> probe_gif(ImageBytes bytes);
Result<Size> probe_webp(ImageBytes bytes);

Result<Still> decode_png(ImageBytes bytes);
// The reduction (1, 2, 4 or 8) a JPEG of this stored size and orientation may
// be decoded at: its decoder scales while it decodes, so a large photo is
// never held whole when a small picture is cut from it.
using JpegReduction = std::function<std::uint32_t(Size stored, int orientation)>;
// Without `reduction`, decoded whole. The decoding limits are those of the
// whole picture either way.
Result<Still> decode_jpeg(ImageBytes bytes, const JpegReduction& reduction = {});
Result<Still> decode_webp(ImageBytes bytes);

// An animated PNG carries an animation control chunk before its image data.
bool png_is_animated(ImageBytes bytes);
Result<void> decode_apng_frames(ImageBytes bytes, const FrameCount& count, const FrameSink& sink);

Result<void> decode_gif_frames(ImageBytes bytes, const FrameCount& count, const FrameSink& sink);

Result<bool> webp_is_animated(ImageBytes bytes);
Result<void> decode_webp_frames(ImageBytes bytes, const FrameCount& count, const FrameSink& sink);

}  // namespace tw
