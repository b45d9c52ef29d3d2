#pragma once
// Image intake: an uploaded picture becomes the WebP file the community keeps
// as its icon or banner, or as a custom emoji or animated picture. Pure and
// blocking: bytes in, WebP bytes out, or a refusal with one short message.
// The routes run it on the blocking pool; nothing here touches a file.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tw {

// Which part of an uploaded picture fills a branding image's fixed shape.
// x and y place the window inside the free space (0 left/top, 1 right/bottom),
// zoom 1 takes the largest window of the target's aspect ratio, 2 one half as
// wide and high, up to 4.
struct ImageCrop {
    double x = 0.5;
    double y = 0.5;
    double zoom = 1.0;
    bool operator==(const ImageCrop&) const = default;
};

// Reads the crop from an upload's raw query string (without the "?"): empty
// gives the default crop, otherwise exactly one pair "crop=x,y,zoom".
Result<ImageCrop> parse_image_crop(std::string_view query);

// The kinds the intake serves, as the routes name them.
inline constexpr std::string_view kImageKindIcon = "icon";
inline constexpr std::string_view kImageKindBanner = "banner";
inline constexpr std::string_view kImageKindEmoji = "emoji";
inline constexpr std::string_view kImageKindGif = "gif";

// Turns one upload of `kind` into WebP bytes. `content_type` is the declared
// media type as it arrived (empty when there was none); the branding kinds
// require it to match the file's contents, and only they use `crop`.
Result<std::vector<std::uint8_t>> process_image(std::span<const std::uint8_t> bytes, std::string_view kind,
                                                std::string_view content_type, const ImageCrop& crop);

}  // namespace tw
