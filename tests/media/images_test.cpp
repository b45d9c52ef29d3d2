#include "fixtures.hpp"
#include "media/images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "media/image_codecs.hpp"
#include "media/raster.hpp"
#include "support/process.hpp"

namespace {

using twtest::Bytes;
using twtest::fixture;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes with_tail(Bytes bytes, std::size_t extra) {
    bytes.resize(bytes.size() + extra, 0);
    return bytes;
}

// A GIF whose logical screen is `width` x `height`, with no image in it.
Bytes empty_gif(std::uint16_t width, std::uint16_t height) {
    Bytes b = text_bytes("GIF89a");
    for (const std::uint16_t v : {width, height}) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    b.insert(b.end(), {0, 0, 0, ';'});
    return b;
}

// What an independent reader sees in a WebP file, plus the RGBA of the
// pixels asked for in each frame ("pixels"[frame][point]).
tw::Json inspect(const Bytes& webp, const std::vector<std::string>& pixels = {}) {
    twtest::TempDir dir;
    const auto path = dir.path() / "out.webp";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(webp.data()),
                                                static_cast<std::streamsize>(webp.size()));
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/media/inspect_webp.py",
                                     path.string()};
    argv.insert(argv.end(), pixels.begin(), pixels.end());
    const auto result = twtest::run_process(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return tw::Json::parse(result.out);
}

struct Refusal {
    std::string name;
    Bytes bytes;
    std::string kind;
    std::string content_type;
    std::string message;
};

TEST(ImageIntake, RefusesWithTheFirstFailingCheck) {
    const Bytes png = fixture("rgb_1000x500.png");
    const Bytes gif = fixture("anim_60x40.gif");
    const Bytes apng = fixture("anim_120x90.png");
    const std::vector<Refusal> cases = {
        {"empty", {}, "emoji", "", "Choose a file up to 5 MB"},
        {"one byte over 5 MB", with_tail(png, 5'242'881 - png.size()), "emoji", "", "Choose a file up to 5 MB"},
        {"unknown bytes", text_bytes("hello, world"), "emoji", "", "The image format could not be determined"},
        {"BMP", fixture("picture.bmp"), "emoji", "", "Unsupported image format"},
        {"TIFF as icon", fixture("picture.tiff"), "icon", "image/tiff", "Unsupported image format"},
        {"PNG declared as JPEG", png, "icon", "image/jpeg", "The image type does not match its contents"},
        {"type in capitals", png, "icon", "IMAGE/PNG", "The image type does not match its contents"},
        {"type with a parameter", png, "banner", "image/png; q=1", "The image type does not match its contents"},
        {"no type", png, "icon", "", "The image type does not match its contents"},
        {"GIF banner", gif, "banner", "image/gif", "Banners require a still PNG, JPEG or WebP"},
        {"GIF banner declared PNG", gif, "banner", "image/png", "The image type does not match its contents"},
        {"animated PNG icon", apng, "icon", "image/png", "Animated or invalid PNG"},
        {"animated PNG banner", apng, "banner", "image/png", "Animated or invalid PNG"},
        {"cut last chunk", Bytes(png.begin(), png.end() - 13), "icon", "image/png", "Animated or invalid PNG"},
        {"JPEG as gif", fixture("photo_600x400.jpg"), "gif", "", "Choose a GIF"},
        {"zero width", empty_gif(0, 10), "emoji", "", "Image dimensions exceed limit"},
        {"icon over 16 Mpx", fixture("header_4001x4000.png"), "icon", "image/png", "Image dimensions exceed limit"},
        {"banner over 8192 wide", fixture("header_8193x100.png"), "banner", "image/png",
         "Image dimensions exceed limit"},
        {"emoji over the decoder's side", fixture("header_8193x100.png"), "emoji", "",
         "The image exceeds the decoder's limits"},
        {"animated WebP banner", fixture("anim_120x90.webp"), "banner", "image/webp", "Banners require a still image"},
        {"201 frames", fixture("frames201_400x400.gif"), "emoji", "", "Animation exceeds frame/pixel limit"},
        {"33 megapixel frames", fixture("frames33_1000x1000.gif"), "gif", "", "Animation exceeds frame/pixel limit"},
        // Refused from the headers, before any frame's (here missing) data
        // is decoded or a canvas allocated.
        {"3 APNG frames of 5600x5600", fixture("frames3_5600x5600_nodata.apng"), "emoji", "",
         "Animation exceeds frame/pixel limit"},
        {"3 GIF frames of 5600x5600", fixture("frames3_5600x5600_nodata.gif"), "emoji", "",
         "Animation exceeds frame/pixel limit"},
        {"3 WebP frames of 4000x4000", fixture("frames3_4000x4000_nodata.webp"), "emoji", "",
         "Animation exceeds frame/pixel limit"},
        {"GIF without an image", empty_gif(10, 10), "gif", "", "GIF contains no image"},
        {"GIF frame larger than its canvas", fixture("frame64_canvas4.gif"), "emoji", "",
         "The image exceeds the decoder's limits"},
        {"APNG frame outside the canvas", fixture("outside_4x4.apng"), "emoji", "", "APNG frame lies outside the canvas"},
        {"APNG chunk checksum", fixture("bad_crc_4x4.apng"), "emoji", "", "PNG chunk checksum mismatch"},
        {"129 frames of 16777 s", fixture("long_2x2.apng"), "emoji", "", "Animation duration exceeded"},
        {"noisy animated icon", fixture("noise_40x256x256.gif"), "icon", "image/gif",
         "Animation output too large; use a shorter or simpler animation"},
        {"noise banner", fixture("noise_1280x320.png"), "banner", "image/png", "Image output too large"},
    };
    for (const auto& c : cases) {
        const auto result = tw::process_image(c.bytes, c.kind, c.content_type, {});
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
    }
}

TEST(ImageIntake, ASizeWithinTheLimitsGoesOnToTheDecoder) {
    // 4000 x 4000 is exactly the branding limit: the header passes and the
    // (empty) image data is what fails.
    const auto result = tw::process_image(fixture("header_4000x4000.png"), "icon", "image/png", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message, "Image dimensions exceed limit");
    EXPECT_NE(result.error().message, "The image exceeds the decoder's limits");
    // One frame of 5600 x 5600 is within the animation's budget.
    const auto frame = tw::process_image(fixture("frames1_5600x5600_nodata.apng"), "emoji", "", {});
    ASSERT_FALSE(frame.has_value());
    EXPECT_NE(frame.error().message, "Animation exceeds frame/pixel limit");
    EXPECT_NE(frame.error().message, "The image exceeds the decoder's limits");
}

struct Output {
    std::string name;
    Bytes bytes;
    std::string kind;
    std::string content_type;
    int width;
    int height;
    // Empty for a single picture: libwebp's animation encoder also writes a
    // lone frame as a still WebP.
    std::vector<int> durations;
    bool lossless;
};

TEST(ImageIntake, GivesEachKindItsGeometryAndEncoding) {
    const Bytes png = fixture("rgb_1000x500.png");
    const std::vector<Output> cases = {
        {"PNG icon", png, "icon", "image/png", 256, 256, {}, true},
        {"PNG with 11 stray bytes", with_tail(png, 11), "icon", "image/png", 256, 256, {}, true},
        {"JPEG banner", fixture("photo_600x400.jpg"), "banner", "image/jpeg", 1280, 320, {}, true},
        {"progressive JPEG banner", fixture("progressive_400x300.jpg"), "banner", "image/jpeg", 1280, 320, {}, true},
        {"grey JPEG icon", fixture("grey_300x200.jpg"), "icon", "image/jpeg", 256, 256, {}, true},
        {"CMYK JPEG emoji", fixture("cmyk_120x80.jpg"), "emoji", "", 128, 85, {}, true},
        {"WebP icon", fixture("still_300x300.webp"), "icon", "image/webp", 256, 256, {}, true},
        {"WebP with alpha emoji", fixture("alpha_64x64.webp"), "emoji", "", 128, 128, {}, true},
        {"palette emoji 1000x250", fixture("palette_1000x250.png"), "emoji", "text/plain", 128, 32, {}, true},
        {"16-bit grey emoji 50x20", fixture("grey16_50x20.png"), "emoji", "", 128, 51, {}, true},
        {"RGBA emoji", fixture("rgba_600x400.png"), "emoji", "image/jpeg", 128, 85, {}, true},
        {"emoji of exactly 5 MB", with_tail(png, 5'242'880 - png.size()), "emoji", "", 128, 64, {}, true},
        {"gif 600x400", fixture("interlaced_600x400.gif"), "gif", "", 480, 320, {}, true},
        {"gif keeps its delays", fixture("anim_60x40.gif"), "gif", "", 480, 320, {100, 200, 300}, true},
        {"zero delays last 1 ms", fixture("zero_delay_60x40.gif"), "emoji", "", 128, 85, {1, 1, 1}, true},
        {"animated PNG emoji", fixture("anim_120x90.png"), "emoji", "", 128, 96, {40, 50, 60}, true},
        {"animated WebP icon", fixture("anim_120x90.webp"), "icon", "image/webp", 256, 256, {40, 50, 60}, false},
        {"one-frame GIF icon", fixture("still_1x1.gif"), "icon", "image/gif", 256, 256, {}, false},
        {"GIF frame filling its canvas", fixture("frame4_canvas4.gif"), "emoji", "", 128, 128, {}, true},
        {"PNG with 100 compressed text chunks", fixture("text_chunks_1x1.png"), "emoji", "", 128, 128, {}, true},
        {"200 frames", fixture("frames200_400x400.gif"), "emoji", "", 128, 128, std::vector<int>(200, 20), true},
    };
    for (const auto& c : cases) {
        const auto result = tw::process_image(c.bytes, c.kind, c.content_type, {});
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        const auto seen = inspect(*result);
        EXPECT_EQ(seen["format"], "WEBP") << c.name;
        EXPECT_EQ(seen["width"], c.width) << c.name;
        EXPECT_EQ(seen["height"], c.height) << c.name;
        if (c.durations.empty()) {
            EXPECT_EQ(seen["frames"], 1) << c.name;
            EXPECT_TRUE(seen["loop"].is_null()) << c.name << ": a still picture has no animation chunk";
            EXPECT_TRUE(seen["durations"].empty()) << c.name;
        } else {
            EXPECT_EQ(seen["frames"], c.durations.size()) << c.name;
            EXPECT_EQ(seen["loop"], 0) << c.name;
            EXPECT_EQ(seen["durations"], tw::Json(c.durations)) << c.name;
        }
        EXPECT_EQ(seen["lossless"], c.lossless) << c.name;
    }
}

TEST(ImageIntake, TurnsAJpegUprightBeforeCutting) {
    // Stored sideways (red left, blue right) with orientation 6: upright, red
    // is on top. Cut without turning, red would be on the left.
    const auto result = tw::process_image(fixture("exif6_200x100.jpg"), "icon", "image/jpeg", {});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto seen = inspect(*result, {"128,20", "128,235"});
    const auto is_red = [](const tw::Json& p) { return p[0] > 200 && p[2] < 60; };
    const auto is_blue = [](const tw::Json& p) { return p[2] > 200 && p[0] < 60; };
    EXPECT_TRUE(is_red(seen["pixels"][0][0])) << seen.dump();
    EXPECT_TRUE(is_blue(seen["pixels"][0][1])) << seen.dump();
}

// The mean difference of two 8-bit pictures of one size, per sample.
double mean_difference(const tw::Pixels<std::uint8_t>& a, const tw::Pixels<std::uint8_t>& b) {
    EXPECT_EQ(a.samples.size(), b.samples.size());
    double sum = 0;
    for (std::size_t i = 0; i < std::min(a.samples.size(), b.samples.size()); ++i)
        sum += std::abs(int{a.samples[i]} - int{b.samples[i]});
    return sum / static_cast<double>(a.samples.size());
}

TEST(ImageIntake, AJpegDecodedReducedGivesTheWholeDecodesPicture) {
    // Waves of 80 and 70 pixels across a picture whose sides no reduction
    // divides: a cut that lands a few pixels off the whole decode's shows
    // as a large difference everywhere (from 2.8 for a misplaced pixel of
    // the smallest reduction; below 0.9 where the cut is right).
    const Bytes jpeg = fixture("stripes_4001x2401.jpg");
    auto whole = tw::decode_jpeg(jpeg);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(whole->reduction.factor, 1u);
    struct Shape {
        std::string name;
        tw::ImageCrop crop;
        std::uint32_t width, height;  // 0 x 0: the emoji's fit
    };
    const std::vector<Shape> shapes = {{"icon", {}, 256, 256},
                                       {"icon zoom 2 at a corner", {0, 1, 2}, 256, 256},
                                       {"banner", {0.5, 0.2, 1}, 1280, 320},
                                       {"emoji", {}, 0, 0}};
    // Upright, both sides mirrored, and turned with one side mirrored (the
    // geometry of all eight is the crop tests' part).
    for (const int orientation : {1, 3, 6}) {
        const tw::Raster upright_whole = tw::apply_orientation(whole->image, orientation);
        const tw::Size upright{tw::raster_width(upright_whole), tw::raster_height(upright_whole)};
        for (const auto& shape : shapes) {
            SCOPED_TRACE(shape.name + ", orientation " + std::to_string(orientation));
            const tw::Size fit = tw::fit_inside(upright.width, upright.height, 128);
            const tw::Size target = shape.width == 0 ? fit : tw::Size{shape.width, shape.height};
            const tw::Window window = shape.width == 0 ? tw::Window{0, 0, upright.width, upright.height}
                                                       : tw::crop_window(upright, shape.crop, target.width, target.height);
            const std::uint32_t factor = tw::covering_reduction({window.width, window.height}, target);
            if (factor == 1) {
                // Only the banner cut from the picture on its side is too
                // narrow to reduce.
                EXPECT_TRUE(shape.name == "banner" && orientation == 6);
                continue;
            }
            auto reduced = tw::decode_jpeg(jpeg, [&](tw::Size stored, int) {
                EXPECT_EQ(stored, (tw::Size{4001, 2401}));
                return factor;
            });
            ASSERT_TRUE(reduced.has_value()) << reduced.error().message;
            EXPECT_EQ(tw::raster_width(reduced->image), (4001 + factor - 1) / factor);
            const tw::Reduction oriented = tw::orient_reduction(reduced->reduction, orientation);
            tw::Raster upright_reduced = tw::apply_orientation(std::move(reduced->image), orientation);
            const auto cut = [&](tw::Raster image, const tw::Reduction& reduction) {
                return tw::to_rgba8(shape.width == 0 ? tw::thumbnail(image, fit, reduction)
                                                     : tw::crop_to_target(std::move(image), shape.crop,
                                                                          target.width, target.height, reduction));
            };
            const auto from_whole = cut(upright_whole, {});
            const auto from_reduced = cut(std::move(upright_reduced), oriented);
            ASSERT_EQ(from_reduced.width, target.width);
            ASSERT_EQ(from_reduced.height, target.height);
            EXPECT_LT(mean_difference(from_whole, from_reduced), 1.5) << "reduced by " << factor;
        }
    }
}

TEST(ImageIntake, ComposesAnimatedPngFramesByTheirBlendAndDisposeRules) {
    const auto result = tw::process_image(fixture("compose_4x4.apng"), "emoji", "", {});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The centres of the top-left and bottom-right quarters, in each frame.
    const auto seen = inspect(*result, {"32,32", "96,96"});
    ASSERT_EQ(seen["frames"], 3);
    const tw::Json red = {255, 0, 0, 255};
    const tw::Json green = {0, 255, 0, 255};
    EXPECT_EQ(seen["pixels"][0], tw::Json({red, red}));
    // Half-transparent blue over opaque red.
    const auto& blended = seen["pixels"][1][0];
    EXPECT_NEAR(blended[0].get<int>(), 127, 2);
    EXPECT_EQ(blended[1], 0);
    EXPECT_NEAR(blended[2].get<int>(), 128, 2);
    EXPECT_EQ(blended[3], 255);
    EXPECT_EQ(seen["pixels"][1][1], red);
    // The blend was undone before the third frame was drawn.
    EXPECT_EQ(seen["pixels"][2], tw::Json({red, green}));
}

}  // namespace
