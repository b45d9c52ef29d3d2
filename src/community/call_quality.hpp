#pragma once
// Audio and video quality of a call room, kept under the room's
// "callQuality". The room commands store and compare it, the snapshot shows
// it and the voice join hands its audio part to the SFU, so it lives beside
// the room records rather than in one of those features.

#include "base/error.hpp"
#include "base/json.hpp"

namespace tw {

// The quality a call room has until someone sets one: {"audioBitrate": 64,
// "camera": {"bitrate": 800, "fps": 30, "height": 720}, "screen":
// {"bitrate": 1500, "fps": 15, "height": 1080}}, with no "audioMode"
// (so "voice"). A new object on every call.
Json default_call_quality();

// The checked, canonical form of a call-quality value: "audioMode" (kept
// only when it is "music"), "audioBitrate" 16..510, and "camera" and
// "screen", each with "height" 240..2160, "fps" 5..60 and "bitrate"
// 100..12000; other keys are dropped. Nothing is clamped: the first value
// out of place fails, with "Invalid audio mode" or "Invalid call quality: "
// and the key ("audioBitrate", "height", "fps" or "bitrate").
Result<Json> normalize_call_quality(const Json& input);

}  // namespace tw
