/*
 * Builds the default call quality and turns a given one into a fresh object that holds just the
 * known keys. Both video parts run through the same table of ranges, and the first value that
 * fails ends the check with its message, so nothing half-checked is returned.
 */
#include "community/call_quality.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

namespace {

struct Range {
    std::string_view key;
    std::uint64_t min;
    std::uint64_t max;
};

Json video_quality(std::uint64_t height, std::uint64_t fps, std::uint64_t bitrate) {
    Json quality = Json::object();
    quality["bitrate"] = bitrate;
    quality["fps"] = fps;
    quality["height"] = height;
    return quality;
}

Result<std::uint64_t> ranged(const Json& object, const Range& range) {
    const auto value = unsigned_integer(field(object, range.key));
    // A value that is no unsigned integer and one out of range give the same message. Both bounds
    // are allowed: an `fps` of 60 passes and 61 fails.
    if (!value || *value < range.min || *value > range.max)
        return fail("Invalid call quality: " + std::string(range.key));
    return *value;
}

Result<Json> normalize_video_quality(const Json& input) {
    // The table's order is the order of checking: with height and bitrate both wrong, the error
    // names height.
    static constexpr std::array<Range, 3> kRanges = {{{"height", 240, 2160}, {"fps", 5, 60}, {"bitrate", 100, 12000}}};
    Json quality = Json::object();
    for (const auto& range : kRanges) {
        auto value = ranged(input, range);
        if (!value) return fail(std::move(value.error()));
        quality[std::string(range.key)] = *value;
    }
    return quality;
}

}  // namespace

Json default_call_quality() {
    Json quality = Json::object();
    quality["audioBitrate"] = std::uint64_t{64};
    quality["camera"] = video_quality(720, 30, 800);
    quality["screen"] = video_quality(1080, 15, 1500);
    return quality;
}

Result<Json> normalize_call_quality(const Json& input) {
    bool music = false;
    // A missing mode counts as voice, but one that is present must be one of the two texts.
    if (input.is_object() && input.contains("audioMode")) {
        const Json& mode = input["audioMode"];
        if (!is_text(mode, "voice") && !is_text(mode, "music")) return fail("Invalid audio mode");
        music = is_text(mode, "music");
    }
    auto bitrate = ranged(input, {"audioBitrate", 16, 510});
    if (!bitrate) return fail(std::move(bitrate.error()));
    auto camera = normalize_video_quality(field(input, "camera"));
    if (!camera) return camera;
    auto screen = normalize_video_quality(field(input, "screen"));
    if (!screen) return screen;
    Json quality = Json::object();
    quality["audioBitrate"] = *bitrate;
    quality["camera"] = std::move(*camera);
    quality["screen"] = std::move(*screen);
    // Voice is left unwritten, so a value that names it and one without a mode come out alike.
    if (music) quality["audioMode"] = "music";
    return quality;
}

}  // namespace tw
