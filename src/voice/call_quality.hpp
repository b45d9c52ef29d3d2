#pragma once
// Audio and video quality of a call room, kept under the room's
// "callQuality".

#include "base/json.hpp"

namespace tw {

// The quality a call room has until someone sets one: {"audioBitrate": 64,
// "camera": {"bitrate": 800, "fps": 30, "height": 720}, "screen":
// {"bitrate": 1500, "fps": 15, "height": 1080}}, with no "audioMode"
// (so "voice"). A new object on every call.
Json default_call_quality();

}  // namespace tw
