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
    std::vector<float> weights;
};

template <class Kernel>
Taps make_taps(std::uint32_t source, std::uint32_t dest, double support, Kernel kernel) {
    Taps taps;
    taps.first.reserve(dest);
    taps.count.reserve(dest);
    taps.offset.reserve(dest);
    const double ratio = static_cast<double>(source) / dest;
    std::vector<double> row;
    for (std::uint32_t o = 0; o < dest; ++o) {
        const double centre = (o + 0.5) * ratio;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
        const auto hi = static_cast<std::int64_t>(std::min<double>(source, std::ceil(centre + support)));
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
            const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, source - 1);
            taps.first.push_back(static_cast<std::uint32_t>(nearest));
            taps.count.push_back(1);
            taps.offset.push_back(taps.weights.size());
            taps.weights.push_back(1.0f);
            continue;
        }
        taps.first.push_back(static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(begin)));
        taps.count.push_back(static_cast<std::uint32_t>(end - begin));
        taps.offset.push_back(taps.weights.size());
        for (std::size_t k = begin; k < end; ++k) taps.weights.push_back(static_cast<float>(row[k] / sum));
    }
    return taps;
}

double sinc(double d) {
    if (d == 0) return 1;
    const double a = std::numbers::pi * d;
    return std::sin(a) / a;
}

// Lanczos of radius 3, widened by the shrink factor so every source sample
// contributes when shrinking.
Taps lanczos3_taps(std::uint32_t source, std::uint32_t dest) {
    const double widen = std::max(1.0, static_cast<double>(source) / dest);
    return make_taps(source, dest, 3 * widen, [widen](double d) {
        const double t = d / widen;
        return std::abs(t) < 3 ? sinc(t) * sinc(t / 3) : 0.0;
    });
}

// Area average when shrinking: a source sample weighs what it overlaps of the
// output sample's span. Linear interpolation between neighbours when growing.
Taps thumbnail_taps(std::uint32_t source, std::uint32_t dest) {
    const double ratio = static_cast<double>(source) / dest;
    if (dest < source) {
        const double half = ratio / 2;
        return make_taps(source, dest, half + 1, [half](double d) {
            const double overlap = std::min(d + 0.5, half) - std::max(d - 0.5, -half);
            return std::max(0.0, overlap);
        });
    }
    return make_taps(source, dest, 1, [](double d) { return std::max(0.0, 1 - std::abs(d)); });
}

template <class T>
T clamp_sample(float v) {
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
    std::vector<float> mid(out_w * src.height * c);
    std::vector<float> acc(c);
    for (std::size_t y = 0; y < src.height; ++y) {
        const T* row = src.samples.data() + y * src.width * c;
        float* out = mid.data() + y * out_w * c;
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
            const float* in = mid.data() + (std::size_t{ty.first[o]} + k) * stride;
            const float wk = w[k];
            for (std::size_t i = 0; i < stride; ++i) line[i] += wk * in[i];
        }
        T* out = dst.samples.data() + o * stride;
        for (std::size_t i = 0; i < stride; ++i) out[i] = clamp_sample<T>(line[i]);
    }
    return dst;
}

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
        return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) * 255 + 32767) / 65535);
    }
}

std::uint32_t read_u16(const std::uint8_t* p, bool little) {
    return little ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
}
std::uint32_t read_u32(const std::uint8_t* p, bool little) {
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

Raster crop_to_target(Raster image, const ImageCrop& crop, std::uint32_t width, std::uint32_t height) {
    return std::visit(
        [&](auto& src) -> Raster {
            const double W = src.width;
            const double H = src.height;
            const double scale = std::max(width / W, height / H) * crop.zoom;
            const auto cw = std::clamp<std::int64_t>(round_half_away(width / scale), 1, src.width);
            const auto ch = std::clamp<std::int64_t>(round_half_away(height / scale), 1, src.height);
            const auto left = std::clamp<std::int64_t>(round_half_away((W - cw) * crop.x), 0, src.width);
            const auto top = std::clamp<std::int64_t>(round_half_away((H - ch) * crop.y), 0, src.height);
            const auto w = static_cast<std::uint32_t>(std::min<std::int64_t>(cw, src.width - left));
            const auto h = static_cast<std::uint32_t>(std::min<std::int64_t>(ch, src.height - top));
            auto window = copy_window(src, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), w, h);
            if (w == width && h == height) return window;
            return resample(window, lanczos3_taps(w, width), lanczos3_taps(h, height));
        },
        image);
}

Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
    const double ratio = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
    const auto side = [ratio](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::max<std::int64_t>(1, round_half_away(v * ratio)));
    };
    return {side(width), side(height)};
}

Raster thumbnail(const Raster& image, Size size) {
    return std::visit(
        [&](const auto& src) -> Raster {
            if (src.width == size.width && src.height == size.height) return src;
            return resample(src, thumbnail_taps(src.width, size.width), thumbnail_taps(src.height, size.height));
        },
        image);
}

Raster apply_orientation(Raster image, int orientation) {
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

int exif_orientation(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t preamble[] = {'E', 'x', 'i', 'f', 0, 0};
    if (size >= 6 && std::equal(preamble, preamble + 6, data)) {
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
