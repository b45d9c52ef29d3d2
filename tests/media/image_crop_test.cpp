#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "media/images.hpp"
#include "media/raster.hpp"

namespace {

using tw::ImageCrop;
using tw::Pixels;

TEST(ParseImageCrop, AcceptsOneCropPairOfThreeNumbersInRange) {
    struct Case {
        std::string query;
        ImageCrop crop;
    };
    const std::vector<Case> cases = {
        {"", {0.5, 0.5, 1.0}},
        {"crop=0.5,0.5,1", {0.5, 0.5, 1.0}},
        {"crop=0.5%2C0.5%2c1", {0.5, 0.5, 1.0}},
        {"crop=1e0,0,4", {1.0, 0.0, 4.0}},
        {"crop=0,1,1#fragment", {0.0, 1.0, 1.0}},
        // Tabs and line breaks go, and trailing spaces, as a URL parser
        // drops them.
        {"crop=0.5,\t0.5,\n1 ", {0.5, 0.5, 1.0}},
        {"crop=.25,%2B0.75,4.", {0.25, 0.75, 4.0}},
        {"%63rop=0.5,0.5,1&", {0.5, 0.5, 1.0}},
        {"crop=0.1,0.2,1" + std::string(128 - 14, '&'), {0.1, 0.2, 1.0}},
    };
    for (const auto& c : cases) {
        const auto crop = tw::parse_image_crop(c.query);
        ASSERT_TRUE(crop.has_value()) << c.query << ": " << crop.error().message;
        EXPECT_EQ(*crop, c.crop) << c.query;
    }
}

TEST(ParseImageCrop, RefusesEverythingElse) {
    const std::vector<std::string> invalid = {
        "crop=0.5,0.5",        "crop=0.5,0.5,1,1",    "crop=0.5,0.5,0.9", "crop=1.5,0.5,1",
        "crop=nan,0.5,1",      "crop=inf,0.5,1",      "Crop=0.5,0.5,1",   "crop=0.5,0.5,1&x=1",
        "x=1",                 "&",                   "crop=0.5,0.5,4.01", "crop=-0.1,0.5,1",
        "crop=0.1,0.2,1" + std::string(129 - 14, '&'),
    };
    for (const auto& q : invalid) {
        const auto crop = tw::parse_image_crop(q);
        ASSERT_FALSE(crop.has_value()) << q;
        EXPECT_EQ(crop.error().message, "Invalid image crop") << q;
    }
    // A piece that is not a number fails with the number parser's own text.
    for (const std::string q : {"crop=0.5, 0.5,1", "crop=0.5,0.5,1+", "crop=0.5,,1", "crop=0x1,0,1", "crop=a,b,c"}) {
        const auto crop = tw::parse_image_crop(q);
        ASSERT_FALSE(crop.has_value()) << q;
        EXPECT_NE(crop.error().message, "Invalid image crop") << q;
    }
}

// A 16-bit two-channel picture whose samples are their own x and y, so the
// resampled output tells which source position each output pixel came from.
Pixels<std::uint16_t> coordinates(std::uint32_t width, std::uint32_t height) {
    Pixels<std::uint16_t> p{width, height, 2, {}};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            p.samples.push_back(static_cast<std::uint16_t>(x));
            p.samples.push_back(static_cast<std::uint16_t>(y));
        }
    return p;
}

TEST(CropToTarget, CutsTheWindowTheCropChooses) {
    struct Case {
        std::uint32_t source_w, source_h;
        ImageCrop crop;
        std::uint32_t target_w, target_h;
        double left, top, window_w, window_h;
    };
    const std::vector<Case> cases = {
        {1000, 500, {0.5, 0.5, 1}, 256, 256, 250, 0, 500, 500},
        {1000, 500, {0.5, 0.5, 4}, 256, 256, 438, 188, 125, 125},
        {1000, 500, {0, 1, 4}, 256, 256, 0, 375, 125, 125},
        {640, 640, {0.5, 0.3, 1}, 1280, 320, 0, 144, 640, 160},
        {100, 100, {1, 1, 1}, 256, 256, 0, 0, 100, 100},
    };
    for (const auto& c : cases) {
        const auto out = std::get<Pixels<std::uint16_t>>(
            tw::crop_to_target(coordinates(c.source_w, c.source_h), c.crop, c.target_w, c.target_h));
        ASSERT_EQ(out.width, c.target_w);
        ASSERT_EQ(out.height, c.target_h);
        ASSERT_EQ(out.channels, 2u);
        // Away from the edges Lanczos reproduces a linear ramp, so an output
        // pixel holds the source position at its centre.
        for (const double at : {0.25, 0.5, 0.75}) {
            const auto ox = static_cast<std::uint32_t>(at * c.target_w);
            const auto oy = static_cast<std::uint32_t>(at * c.target_h);
            const auto* px = out.samples.data() + (std::size_t{oy} * out.width + ox) * 2;
            const double want_x = c.left + (ox + 0.5) * c.window_w / c.target_w - 0.5;
            const double want_y = c.top + (oy + 0.5) * c.window_h / c.target_h - 0.5;
            EXPECT_NEAR(px[0], want_x, 1.0) << c.source_w << "x" << c.source_h << " zoom " << c.crop.zoom;
            EXPECT_NEAR(px[1], want_y, 1.0) << c.source_w << "x" << c.source_h << " zoom " << c.crop.zoom;
        }
    }
}

// `coordinates` of a width x height picture as a decoder reducing it by
// `factor` gives it: each pixel the mean of its cell of the whole picture
// (the last cell of a row or column only in part), in quarters of a pixel.
Pixels<std::uint16_t> reduced_coordinates(std::uint32_t width, std::uint32_t height, std::uint32_t factor) {
    const auto cells = [factor](std::uint32_t side) { return (side + factor - 1) / factor; };
    const auto mean = [factor](std::uint32_t cell, std::uint32_t side) {
        const std::uint32_t first = cell * factor;
        const std::uint32_t last = std::min(side, first + factor) - 1;
        return static_cast<std::uint16_t>(2 * (first + last));
    };
    Pixels<std::uint16_t> p{cells(width), cells(height), 2, {}};
    for (std::uint32_t v = 0; v < p.height; ++v)
        for (std::uint32_t u = 0; u < p.width; ++u) {
            p.samples.push_back(mean(u, width));
            p.samples.push_back(mean(v, height));
        }
    return p;
}

TEST(CropToTarget, CutsAReducedPictureWhereTheWholeOnesWindowLies) {
    // Sides that leave the last cell of every reduction part-covered, so a
    // mirrored picture starts with a part-covered pixel.
    constexpr std::uint32_t kW = 1001;
    constexpr std::uint32_t kH = 603;
    struct Case {
        ImageCrop crop;
        std::uint32_t target_w, target_h;
    };
    const std::vector<Case> cases = {{{0.5, 0.5, 1}, 64, 64}, {{0, 1, 3}, 48, 48}, {{1, 0.3, 1}, 200, 50}};
    for (const std::uint32_t factor : {2u, 4u, 8u}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            const bool swap = orientation >= 5;
            const tw::Size upright = swap ? tw::Size{kH, kW} : tw::Size{kW, kH};
            const tw::Reduction reduction =
                tw::orient_reduction(tw::Reduction{factor, {kW, kH}, 0, 0}, orientation);
            EXPECT_EQ(reduction.full, upright);
            for (const auto& c : cases) {
                const tw::Window window = tw::crop_window(upright, c.crop, c.target_w, c.target_h);
                const auto out = std::get<Pixels<std::uint16_t>>(tw::crop_to_target(
                    tw::apply_orientation(reduced_coordinates(kW, kH, factor), orientation), c.crop, c.target_w,
                    c.target_h, reduction));
                ASSERT_EQ(out.width, c.target_w);
                ASSERT_EQ(out.height, c.target_h);
                for (const double at : {0.25, 0.5, 0.75}) {
                    const auto ox = static_cast<std::uint32_t>(at * c.target_w);
                    const auto oy = static_cast<std::uint32_t>(at * c.target_h);
                    // The centre of the output pixel in the upright whole
                    // picture, and where that lies in the stored picture.
                    const double X = window.left + (ox + 0.5) * window.width / c.target_w;
                    const double Y = window.top + (oy + 0.5) * window.height / c.target_h;
                    const bool mirror_x = orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
                    const bool mirror_y = orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7;
                    const double along_x = swap ? Y : X;
                    const double along_y = swap ? X : Y;
                    const double stored_x = mirror_x ? kW - along_x : along_x;
                    const double stored_y = mirror_y ? kH - along_y : along_y;
                    const auto* px = out.samples.data() + (std::size_t{oy} * out.width + ox) * 2;
                    const std::string where = "factor " + std::to_string(factor) + ", orientation " +
                                              std::to_string(orientation) + ", zoom " + std::to_string(c.crop.zoom);
                    EXPECT_NEAR(px[0] / 4.0, stored_x - 0.5, 0.5) << where;
                    EXPECT_NEAR(px[1] / 4.0, stored_y - 0.5, 0.5) << where;
                }
            }
        }
    }
}

TEST(Thumbnail, ResizesAReducedPictureAsTheWholeOne) {
    constexpr std::uint32_t kW = 1001;
    constexpr std::uint32_t kH = 603;
    for (const std::uint32_t factor : {2u, 4u, 8u}) {
        for (const int orientation : {1, 3, 6}) {
            const bool swap = orientation >= 5;
            const tw::Reduction reduction =
                tw::orient_reduction(tw::Reduction{factor, {kW, kH}, 0, 0}, orientation);
            const tw::Size size = tw::fit_inside(reduction.full.width, reduction.full.height, 100);
            const auto out = std::get<Pixels<std::uint16_t>>(
                tw::thumbnail(tw::apply_orientation(reduced_coordinates(kW, kH, factor), orientation), size, reduction));
            ASSERT_EQ(out.width, size.width);
            ASSERT_EQ(out.height, size.height);
            const auto ox = size.width / 2;
            const auto oy = size.height / 3;
            const double X = (ox + 0.5) * reduction.full.width / size.width;
            const double Y = (oy + 0.5) * reduction.full.height / size.height;
            const double along_x = swap ? Y : X;
            const double along_y = swap ? X : Y;
            const bool mirror_x = orientation == 3;
            const bool mirror_y = orientation == 3 || orientation == 6;
            const auto* px = out.samples.data() + (std::size_t{oy} * out.width + ox) * 2;
            // An average over a span that cuts the cells of a reduction is
            // off the ramp by up to a quarter of a cell; a cell misplaced by
            // its part-covered pixels would be off by more.
            const double tolerance = std::max(0.5, factor / 4.0);
            EXPECT_NEAR(px[0] / 4.0, (mirror_x ? kW - along_x : along_x) - 0.5, tolerance) << factor << " " << orientation;
            EXPECT_NEAR(px[1] / 4.0, (mirror_y ? kH - along_y : along_y) - 0.5, tolerance) << factor << " " << orientation;
        }
    }
}

TEST(CropToTarget, ReturnsAWindowOfTheTargetSizeUnchanged) {
    Pixels<std::uint8_t> noise{300, 256, 3, {}};
    for (std::size_t i = 0; i < 300u * 256u * 3u; ++i) noise.samples.push_back(static_cast<std::uint8_t>(i * 2654435761u >> 24));
    const auto out = std::get<Pixels<std::uint8_t>>(tw::crop_to_target(noise, {0, 0, 1}, 256, 256));
    ASSERT_EQ(out.width, 256u);
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256 * 3; ++x)
            ASSERT_EQ(out.samples[y * 256 * 3 + x], noise.samples[y * 300 * 3 + x]);
}

TEST(CropToTarget, ClampsOvershootToTheSampleRange) {
    // A hard edge makes Lanczos ring past black and white.
    Pixels<std::uint8_t> edge{8, 1, 1, {0, 0, 0, 0, 255, 255, 255, 255}};
    const auto out = std::get<Pixels<std::uint8_t>>(tw::crop_to_target(edge, {0.5, 0.5, 1}, 64, 8));
    EXPECT_EQ(out.samples.front(), 0);
    EXPECT_EQ(out.samples[63], 255);
}

TEST(FitInside, KeepsTheAspectRatioAndEnlargesSmallPictures) {
    struct Case {
        std::uint32_t w, h, box;
        tw::Size size;
    };
    for (const auto& c : std::vector<Case>{{1000, 250, 128, {128, 32}},
                                           {50, 20, 128, {128, 51}},
                                           {600, 400, 480, {480, 320}},
                                           {8000, 1, 128, {128, 1}},
                                           {1, 1, 480, {480, 480}}}) {
        EXPECT_EQ(tw::fit_inside(c.w, c.h, c.box), c.size) << c.w << "x" << c.h;
    }
}

TEST(ApplyOrientation, MapsTheCornersAsExifDescribes) {
    // A 3 x 2 picture with a distinct value per pixel:
    //   1 2 3
    //   4 5 6
    const Pixels<std::uint8_t> src{3, 2, 1, {1, 2, 3, 4, 5, 6}};
    struct Case {
        int orientation;
        std::uint32_t w, h;
        std::vector<std::uint8_t> samples;
    };
    for (const auto& c : std::vector<Case>{{1, 3, 2, {1, 2, 3, 4, 5, 6}},
                                           {2, 3, 2, {3, 2, 1, 6, 5, 4}},
                                           {3, 3, 2, {6, 5, 4, 3, 2, 1}},
                                           {4, 3, 2, {4, 5, 6, 1, 2, 3}},
                                           {5, 2, 3, {1, 4, 2, 5, 3, 6}},
                                           {6, 2, 3, {4, 1, 5, 2, 6, 3}},
                                           {7, 2, 3, {6, 3, 5, 2, 4, 1}},
                                           {8, 2, 3, {3, 6, 2, 5, 1, 4}}}) {
        const auto out = std::get<Pixels<std::uint8_t>>(tw::apply_orientation(src, c.orientation));
        EXPECT_EQ(out.width, c.w) << c.orientation;
        EXPECT_EQ(out.height, c.h) << c.orientation;
        EXPECT_EQ(out.samples, c.samples) << c.orientation;
    }
}

}  // namespace
