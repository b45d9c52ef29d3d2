/*
 * Crops, scales, turns and converts decoded pictures held as a Raster, with std::visit picking the
 * code for the sample type. Scaling goes in steps: a Span says which stretch of an axis to read, a
 * tap builder turns it into normalised weights per output sample, and resample applies one set
 * along the rows and one down the columns. A picture may arrive already shrunk by a whole factor;
 * its Reduction then carries the full size and offsets, through which crops and thumbnails map
 * full-size positions. When such a picture is turned by apply_orientation, its Reduction must go
 * through orient_reduction with the same number. The functions share no state.
 */
#include "media/raster.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace tw {
namespace {

// Halves away from zero, as every rounding of the geometry is defined.
std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

// The weights of one resampling pass: output sample o reads `count[o]`
// source samples from `first[o]`, weighted by weights[offset[o] ...].
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    // The weights of one output sample add up to 1, apart from float rounding, so a flat area
    // keeps its value.
    std::vector<float> weights;
};

// The stretch of one axis a pass resamples: positions start to start +
// length (in the image's pixels, sample i centred at i + 0.5), read from
// the samples lo to hi - 1 only.
struct Span {
    double start = 0;
    double length = 0;
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;

    // All of an axis of `source` samples.
    static Span whole(std::uint32_t source) { return {0, static_cast<double>(source), 0, source}; }
    // Positions first to first + length of the whole picture, on an axis of
    // `limit` samples reduced by `reduction` and offset by `offset`.
    static Span reduced(double first, double length, std::uint32_t offset, std::uint32_t reduction,
                        std::uint32_t limit) {
        // With first 10, length 20, offset 3 and reduction 8, start is 13 / 8 = 1.625 and end is
        // 1.625 + 2.5 = 4.125, so samples 1 to 4 are read (lo 1, hi 5). The clamps keep at least
        // one sample in range even when the stretch falls on the very edge; `limit` must be at
        // least 1.
        const double start = (first + offset) / reduction;
        const double end = start + length / reduction;
        const auto lo = static_cast<std::uint32_t>(std::clamp(std::floor(start), 0.0, limit - 1.0));
        const auto hi = static_cast<std::uint32_t>(std::clamp(std::ceil(end), lo + 1.0, static_cast<double>(limit)));
        return {start, length / reduction, lo, hi};
    }
};

// Builds the taps for `dest` output samples. The kernel is given the signed distance, in source
// samples, from the output sample's centre to a source sample's centre, and must be zero beyond
// `support`, since nothing further away is looked at.
template <class Kernel>
Taps make_taps(const Span& span, std::uint32_t dest, double support, Kernel kernel) {
    Taps taps;
    taps.first.reserve(dest);
    taps.count.reserve(dest);
    taps.offset.reserve(dest);
    const double ratio = span.length / dest;
    std::vector<double> row;
    for (std::uint32_t o = 0; o < dest; ++o) {
        // Output centres are mapped to source positions with the half-sample shift on both sides,
        // so the picture does not drift: 2 samples stretched to 4 give centres 0.25, 0.75, 1.25
        // and 1.75.
        const double centre = span.start + (o + 0.5) * ratio;
        const auto lo = static_cast<std::int64_t>(std::max<double>(span.lo, std::floor(centre - support)));
        const auto hi = static_cast<std::int64_t>(std::min<double>(span.hi, std::ceil(centre + support)));
        row.clear();
        double sum = 0;
        for (std::int64_t i = lo; i < hi; ++i) {
            const double w = kernel(static_cast<double>(i) + 0.5 - centre);
            row.push_back(w);
            sum += w;
        }
        // Trim zero weights at both ends so the inner loops stay short.
        std::size_t begin = 0;
        std::size_t end = row.size();
        while (begin < end && row[begin] == 0) ++begin;
        while (end > begin && row[end - 1] == 0) --end;
        if (begin == end || sum == 0) {
            // Only reachable for a degenerate kernel; take the nearest sample.
            const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), span.lo, span.hi - 1);
            taps.first.push_back(static_cast<std::uint32_t>(nearest));
            taps.count.push_back(1);
            taps.offset.push_back(taps.weights.size());
            taps.weights.push_back(1.0f);
            continue;
        }
        taps.first.push_back(static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(begin)));
        taps.count.push_back(static_cast<std::uint32_t>(end - begin));
        taps.offset.push_back(taps.weights.size());
        // Dividing by the sum makes up for the part of the kernel cut off at lo and hi. In the 2
        // to 4 case with linear weights, output 0 finds only sample 0 at weight 0.75, which
        // becomes 1; without this the picture would darken at its borders.
        for (std::size_t k = begin; k < end; ++k) taps.weights.push_back(static_cast<float>(row[k] / sum));
    }
    return taps;
}

double sinc(double d) {
    // The quotient below would be 0 / 0 here; 1 is its limit.
    if (d == 0) return 1;
    const double a = std::numbers::pi * d;
    return std::sin(a) / a;
}

// Lanczos of radius 3, widened by the shrink factor so every source sample
// contributes when shrinking.
Taps lanczos3_taps(const Span& span, std::uint32_t dest) {
    // Shrinking 1000 samples to 250 gives widen 4 and a support of 12, so an output sample away
    // from the edges reads 24 source samples. The floor of 1 keeps the plain radius of 3 when
    // growing, where a narrower kernel would leave gaps.
    const double widen = std::max(1.0, span.length / dest);
    return make_taps(span, dest, 3 * widen, [widen](double d) {
        const double t = d / widen;
        return std::abs(t) < 3 ? sinc(t) * sinc(t / 3) : 0.0;
    });
}

// Area average when shrinking: a source sample weighs what it overlaps of the
// output sample's span. Linear interpolation between neighbours when growing.
Taps thumbnail_taps(const Span& span, std::uint32_t dest) {
    const double ratio = span.length / dest;
    if (dest < span.length) {
        // Shrinking 3 samples to 2 gives ratio 1.5 and half 0.75. Output 0 covers 0 to 1.5, so it
        // overlaps sample 0 by 1 and sample 1 by 0.5, and the weights become 2/3 and 1/3. Half a
        // sample beyond `half` can still overlap, which a support of half + 1 covers.
        const double half = ratio / 2;
        return make_taps(span, dest, half + 1, [half](double d) {
            const double overlap = std::min(d + 0.5, half) - std::max(d - 0.5, -half);
            return std::max(0.0, overlap);
        });
    }
    // Also taken when the length is unchanged. For 2 samples grown to 4, output 1 is centred at
    // 0.75 and weighs the samples 0.75 and 0.25.
    return make_taps(span, dest, 1, [](double d) { return std::max(0.0, 1 - std::abs(d)); });
}

template <class T>
T clamp_sample(float v) {
    // Lanczos has negative weights, so sums can overshoot the sample range near sharp edges. The
    // clamp has to come before the cast, which would otherwise wrap such values.
    constexpr float top = static_cast<float>(std::numeric_limits<T>::max());
    return static_cast<T>(std::lround(std::clamp(v, 0.0f, top)));
}

// Two passes: rows into a floating-point buffer of the output width, then
// columns into the output, clamped to the sample range once at the end.
template <class T>
Pixels<T> resample(const Pixels<T>& src, const Taps& tx, const Taps& ty) {
    const std::size_t c = src.channels;
    const std::size_t out_w = tx.first.size();
    const std::size_t out_h = ty.first.size();
    // Only the rows the columns read are resampled along the rows.
    std::size_t top = src.height;
    std::size_t bottom = 0;
    // `bottom` is one past the last row read. The taps of both axes must have been built for the
    // size of `src`, as nothing below checks their indices against it.
    for (std::size_t o = 0; o < out_h; ++o) {
        top = std::min<std::size_t>(top, ty.first[o]);
        bottom = std::max<std::size_t>(bottom, std::size_t{ty.first[o]} + ty.count[o]);
    }
    // Row y of the source sits at row y - top here. Values stay unclamped floats between the
    // passes, so overshoot from the first can still cancel out in the second.
    std::vector<float> mid(out_w * (bottom - top) * c);
    std::vector<float> acc(c);
    for (std::size_t y = top; y < bottom; ++y) {
        const T* row = src.samples.data() + y * src.width * c;
        float* out = mid.data() + (y - top) * out_w * c;
        for (std::size_t o = 0; o < out_w; ++o) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const float* w = tx.weights.data() + tx.offset[o];
            const T* p = row + std::size_t{tx.first[o]} * c;
            for (std::uint32_t k = 0; k < tx.count[o]; ++k, p += c)
                for (std::size_t ch = 0; ch < c; ++ch) acc[ch] += w[k] * static_cast<float>(p[ch]);
            std::copy(acc.begin(), acc.end(), out + o * c);
        }
    }
    Pixels<T> dst{static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h), src.channels, {}};
    dst.samples.resize(out_w * out_h * c);
    const std::size_t stride = out_w * c;
    std::vector<float> line(stride);
    for (std::size_t o = 0; o < out_h; ++o) {
        std::fill(line.begin(), line.end(), 0.0f);
        const float* w = ty.weights.data() + ty.offset[o];
        for (std::uint32_t k = 0; k < ty.count[o]; ++k) {
            // ty.first counts rows of the source, hence the step back by `top`. Whole rows are
            // added up one after another, which walks memory in order instead of jumping down each
            // column.
            const float* in = mid.data() + (std::size_t{ty.first[o]} - top + k) * stride;
            const float wk = w[k];
            for (std::size_t i = 0; i < stride; ++i) line[i] += wk * in[i];
        }
        T* out = dst.samples.data() + o * stride;
        for (std::size_t i = 0; i < stride; ++i) out[i] = clamp_sample<T>(line[i]);
    }
    return dst;
}

// The window must lie inside `src`; there is no check here. The windows from crop_window end at or
// before the source's edges.
template <class T>
Pixels<T> copy_window(const Pixels<T>& src, std::uint32_t left, std::uint32_t top, std::uint32_t w,
                      std::uint32_t h) {
    Pixels<T> dst{w, h, src.channels, {}};
    const std::size_t c = src.channels;
    dst.samples.resize(std::size_t{w} * h * c);
    for (std::uint32_t y = 0; y < h; ++y) {
        const T* from = src.samples.data() + ((std::size_t{top} + y) * src.width + left) * c;
        std::copy(from, from + std::size_t{w} * c, dst.samples.data() + std::size_t{y} * w * c);
    }
    return dst;
}

// Goes over the output pixels and looks up the stored pixel each one shows. Orientations 5 to 8
// swap the sides: with orientation 6 a stored 3 x 2 picture becomes 2 x 3, and its top-left pixel
// comes from sx 0, sy 1, the stored bottom-left, which is a quarter turn clockwise.
template <class T>
Pixels<T> orient(const Pixels<T>& src, int orientation) {
    const std::uint32_t W = src.width;
    const std::uint32_t H = src.height;
    const bool swap = orientation >= 5;
    Pixels<T> dst{swap ? H : W, swap ? W : H, src.channels, {}};
    const std::size_t c = src.channels;
    dst.samples.resize(src.samples.size());
    for (std::uint32_t oy = 0; oy < dst.height; ++oy) {
        for (std::uint32_t ox = 0; ox < dst.width; ++ox) {
            std::uint32_t sx = ox;
            std::uint32_t sy = oy;
            switch (orientation) {
                case 2: sx = W - 1 - ox; break;
                case 3: sx = W - 1 - ox; sy = H - 1 - oy; break;
                case 4: sy = H - 1 - oy; break;
                case 5: sx = oy; sy = ox; break;
                case 6: sx = oy; sy = H - 1 - ox; break;
                case 7: sx = W - 1 - oy; sy = H - 1 - ox; break;
                case 8: sx = W - 1 - oy; sy = ox; break;
                default: break;
            }
            const T* from = src.samples.data() + (std::size_t{sy} * W + sx) * c;
            std::copy(from, from + c, dst.samples.data() + (std::size_t{oy} * dst.width + ox) * c);
        }
    }
    return dst;
}

template <class T>
std::uint8_t narrow(T v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return v;
    } else {
        // Adding about half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, 129 gives
        // 65662 / 65535 = 1, and 65535 gives 255. The largest sum, 16744192, fits in 32 bits.
        return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) * 255 + 32767) / 65535);
    }
}

std::uint32_t read_u16(const std::uint8_t* p, bool little) {
    return little ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
}
std::uint32_t read_u32(const std::uint8_t* p, bool little) {
    // The top byte is widened before its shift, because 0x80 or more shifted by 24 would not fit a
    // signed int.
    return little ? (p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24))
                  : ((std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}

}  // namespace

std::uint32_t raster_width(const Raster& image) {
    return std::visit([](const auto& p) { return p.width; }, image);
}
std::uint32_t raster_height(const Raster& image) {
    return std::visit([](const auto& p) { return p.height; }, image);
}

// Expects the reduction of the picture as stored: offsets already in it are dropped once a turn is
// applied, so it must not be run twice. At factor 1 it comes back as it is, sides unswapped, which
// does no harm since crop_to_target and thumbnail then take the size from the raster itself.
Reduction orient_reduction(const Reduction& reduction, int orientation) {
    if (reduction.factor == 1 || orientation < 2 || orientation > 8) return reduction;
    // What the last, part-covered pixel lacks along each stored axis: it
    // comes first once that axis is mirrored.
    const auto pad = [&](std::uint32_t side) {
        const std::uint64_t f = reduction.factor;
        // A side of 1001 at factor 8 takes 126 reduced pixels, which span 1008, so the pad is 7.
        return static_cast<std::uint32_t>((side + f - 1) / f * f - side);
    };
    const std::uint32_t pad_w = pad(reduction.full.width);
    const std::uint32_t pad_h = pad(reduction.full.height);
    const bool swap = orientation >= 5;
    // Whether the upright axes run against the stored axes they show (see
    // orient above).
    const bool mirror_x = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
    const bool mirror_y = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
    Reduction out;
    out.factor = reduction.factor;
    out.full = swap ? Size{reduction.full.height, reduction.full.width} : reduction.full;
    // When the axes are swapped, upright x runs along the stored height, so its pad is the
    // height's. Orientation 6, for one, reads sy = H - 1 - ox and so needs pad_h in front of x.
    out.offset_x = mirror_x ? (swap ? pad_h : pad_w) : 0;
    out.offset_y = mirror_y ? (swap ? pad_w : pad_h) : 0;
    return out;
}

// Picks the largest factor that leaves the region at least as big as the target on both sides, so
// the later resampling does not have to enlarge. A 4000 x 3000 region for 600 x 400 fails at 8,
// which needs 4800 x 3200, and passes at 4, which needs 2400 x 1600. The 64-bit factor keeps the
// products from wrapping.
std::uint32_t covering_reduction(Size region, Size target) {
    for (const std::uint64_t factor : {8u, 4u, 2u})
        if (region.width >= factor * target.width && region.height >= factor * target.height)
            return static_cast<std::uint32_t>(factor);
    return 1;
}

Window crop_window(Size source, const ImageCrop& crop, std::uint32_t width, std::uint32_t height) {
    const double W = source.width;
    const double H = source.height;
    // The larger ratio makes the window fit inside the source on both axes. For 4000 x 3000
    // cropped to 1000 x 1000 at zoom 1, scale is 1/3 and the window 3000 x 3000; crop.x 0.5 puts
    // its left edge at 500. Zoom 2 halves the window to 1500 x 1500.
    const double scale = std::max(width / W, height / H) * crop.zoom;
    const auto cw = std::clamp<std::int64_t>(round_half_away(width / scale), 1, source.width);
    const auto ch = std::clamp<std::int64_t>(round_half_away(height / scale), 1, source.height);
    const auto left = std::clamp<std::int64_t>(round_half_away((W - cw) * crop.x), 0, source.width);
    const auto top = std::clamp<std::int64_t>(round_half_away((H - ch) * crop.y), 0, source.height);
    // The sides are cut once more against left and top, so the window cannot run past the source.
    return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
            static_cast<std::uint32_t>(std::min<std::int64_t>(cw, source.width - left)),
            static_cast<std::uint32_t>(std::min<std::int64_t>(ch, source.height - top))};
}

Raster crop_to_target(Raster image, const ImageCrop& crop, std::uint32_t width, std::uint32_t height,
                      const Reduction& reduction) {
    return std::visit(
        [&](auto& src) -> Raster {
            if (reduction.factor == 1) {
                const Window w = crop_window({src.width, src.height}, crop, width, height);
                // Copying the window first keeps the kernel from blending in pixels outside the
                // crop; in the reduced branch below, the Span's lo and hi do this to within a
                // pixel.
                auto window = copy_window(src, w.left, w.top, w.width, w.height);
                if (w.width == width && w.height == height) return window;
                return resample(window, lanczos3_taps(Span::whole(w.width), width),
                                lanczos3_taps(Span::whole(w.height), height));
            }
            // The window is chosen on the whole picture and read where it
            // lies on the reduced one, between its pixels if need be.
            const Window w = crop_window(reduction.full, crop, width, height);
            const Span x = Span::reduced(w.left, w.width, reduction.offset_x, reduction.factor, src.width);
            const Span y = Span::reduced(w.top, w.height, reduction.offset_y, reduction.factor, src.height);
            return resample(src, lanczos3_taps(x, width), lanczos3_taps(y, height));
        },
        image);
}

// The ratio is not capped at 1, so small pictures are enlarged to the box: 100 x 50 in 320 gives
// 320 x 160. A very thin side is held at 1: 4000 x 5 gives 320 x 1, not 320 x 0. Both sides must
// be nonzero.
Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
    const double ratio = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
    const auto side = [ratio](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::max<std::int64_t>(1, round_half_away(v * ratio)));
    };
    return {side(width), side(height)};
}

Raster thumbnail(const Raster& image, Size size, const Reduction& reduction) {
    return std::visit(
        [&](const auto& src) -> Raster {
            if (reduction.factor == 1) {
                if (src.width == size.width && src.height == size.height) return src;
                return resample(src, thumbnail_taps(Span::whole(src.width), size.width),
                                thumbnail_taps(Span::whole(src.height), size.height));
            }
            // The span follows the full size, not the raster's edge: 1001 pixels at factor 8 end
            // at 125.125 of the 126 reduced ones. Stretching all 126 would let the part-covered
            // pixel count as a whole one and shift the picture slightly.
            const Span x = Span::reduced(0, reduction.full.width, reduction.offset_x, reduction.factor, src.width);
            const Span y = Span::reduced(0, reduction.full.height, reduction.offset_y, reduction.factor, src.height);
            return resample(src, thumbnail_taps(x, size.width), thumbnail_taps(y, size.height));
        },
        image);
}

Raster apply_orientation(Raster image, int orientation) {
    // The upper bound matters: orient would swap the sides for 9 and above but still read the
    // pixels unturned, and so from the wrong places.
    if (orientation < 2 || orientation > 8) return image;
    return std::visit([&](const auto& src) -> Raster { return orient(src, orientation); }, image);
}

Pixels<std::uint8_t> to_rgba8(const Raster& image) {
    return std::visit(
        [](const auto& src) {
            Pixels<std::uint8_t> out{src.width, src.height, 4, {}};
            const std::size_t n = std::size_t{src.width} * src.height;
            out.samples.resize(n * 4);
            const std::size_t c = src.channels;
            for (std::size_t i = 0; i < n; ++i) {
                const auto* p = src.samples.data() + i * c;
                std::uint8_t* q = out.samples.data() + i * 4;
                // One or two channels mean grey, with alpha second; three or four mean colour,
                // with alpha last. Without an alpha channel the pixel becomes opaque.
                if (c <= 2) {
                    q[0] = q[1] = q[2] = narrow(p[0]);
                    q[3] = c == 2 ? narrow(p[1]) : 255;
                } else {
                    q[0] = narrow(p[0]);
                    q[1] = narrow(p[1]);
                    q[2] = narrow(p[2]);
                    q[3] = c == 4 ? narrow(p[3]) : 255;
                }
            }
            return out;
        },
        image);
}

// Looks through the first directory of the EXIF block and returns the orientation, 1 to 8. Data
// that is cut short, malformed or lacks the entry gives 1, which apply_orientation leaves alone,
// so bad metadata does not stop a decode.
int exif_orientation(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t preamble[] = {'E', 'x', 'i', 'f', 0, 0};
    if (size >= 6 && std::equal(preamble, preamble + 6, data)) {
        // Offsets inside the block count from the byte-order mark, so the start has to move past
        // the preamble.
        data += 6;
        size -= 6;
    }
    if (size < 8) return 1;
    bool little = false;
    if (data[0] == 'I' && data[1] == 'I') {
        little = true;
    } else if (!(data[0] == 'M' && data[1] == 'M')) {
        return 1;
    }
    if (read_u16(data + 2, little) != 42) return 1;
    // Held in 64 bits so that an offset near 2^32 cannot wrap in the bounds checks here and in the
    // loop.
    const std::uint64_t ifd = read_u32(data + 4, little);
    if (ifd + 2 > size) return 1;
    const std::uint32_t entries = read_u16(data + ifd, little);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint64_t at = ifd + 2 + std::uint64_t{i} * 12;
        if (at + 12 > size) return 1;
        if (read_u16(data + at, little) != 0x0112) continue;
        // SHORT, one value, stored in the first two bytes of the value field.
        if (read_u16(data + at + 2, little) != 3) return 1;
        const auto v = static_cast<int>(read_u16(data + at + 8, little));
        return v >= 1 && v <= 8 ? v : 1;
    }
    return 1;
}

}  // namespace tw
