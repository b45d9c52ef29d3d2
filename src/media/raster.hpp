#pragma once
// Decoded pictures inside the media layer and the geometry done on them: the
// crop of branding images with a Lanczos resampler, the fit of expressions
// into their box, the EXIF orientation, and the narrowing to 8-bit RGBA that
// the WebP encoders take.

#include <cstdint>
#include <variant>
#include <vector>

#include "media/images.hpp"

namespace tw {

// Interleaved samples, row by row with no padding: 1 channel (grey), 2 (grey
// and alpha), 3 (RGB) or 4 (RGBA).
template <class T>
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<T> samples;
};

using Raster = std::variant<Pixels<std::uint8_t>, Pixels<std::uint16_t>>;

std::uint32_t raster_width(const Raster& image);
std::uint32_t raster_height(const Raster& image);

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// How a picture decoded at a reduced scale lies over the whole picture it
// stands for: along each axis its pixel u covers the whole picture's
// positions u x factor - offset up to (u + 1) x factor - offset, the last
// pixel only in part. Factor 1 is a picture decoded whole, `full` and the
// offsets then unused.
struct Reduction {
    std::uint32_t factor = 1;
    Size full;
    std::uint32_t offset_x = 0;
    std::uint32_t offset_y = 0;
};

// A reduction of a picture decoded as stored, once apply_orientation has
// turned and mirrored it: a mirrored axis starts with the part-covered pixel.
Reduction orient_reduction(const Reduction& reduction, int orientation);

// The largest of 8, 4 and 2 that leaves `region` (of the whole picture) at
// least `target` pixels wide and high, so what is cut from it is never
// enlarged; 1 when none does.
std::uint32_t covering_reduction(Size region, Size target);

// The window of a `source`-sized picture that `crop` chooses for a width x
// height target, in that picture's pixels, clipped to it.
struct Window {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Window crop_window(Size source, const ImageCrop& crop, std::uint32_t width, std::uint32_t height);

// Cuts the window `crop` chooses out of `image` and resamples it to exactly
// width x height in the same pixel format. The image must be at least 1 x 1.
// A reduced image is cut where the window of the whole picture lies on it,
// so the result shows the same part of the picture.
Raster crop_to_target(Raster image, const ImageCrop& crop, std::uint32_t width, std::uint32_t height,
                      const Reduction& reduction = {});

// The size a width x height picture gets when fitted inside a square box with
// its aspect ratio kept (enlarged when smaller), each side at least 1.
Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box);

// A fast resize to exactly `size`: an area average along an axis that
// shrinks, a linear interpolation along one that grows. A reduced image is
// resized as the whole picture it stands for.
Raster thumbnail(const Raster& image, Size size, const Reduction& reduction = {});

// Rotates and mirrors as EXIF orientation 1 to 8 asks, so the picture stands
// upright; other values leave it alone.
Raster apply_orientation(Raster image, int orientation);

// 8-bit RGBA, what the encoders take: grey is spread, deeper samples are
// narrowed with rounding, a missing alpha is opaque.
Pixels<std::uint8_t> to_rgba8(const Raster& image);

// The EXIF orientation in a TIFF-structured EXIF block (optionally behind the
// "Exif\0\0" preamble of JPEG and some WebP files); 1 when there is none.
int exif_orientation(const std::uint8_t* data, std::size_t size);

}  // namespace tw
