#include "voice/call_quality.hpp"

#include <cstdint>

namespace tw {

namespace {

Json video_quality(std::uint64_t height, std::uint64_t fps, std::uint64_t bitrate) {
    Json quality = Json::object();
    quality["bitrate"] = bitrate;
    quality["fps"] = fps;
    quality["height"] = height;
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

}  // namespace tw
