#pragma once
// How many may be in a voice room. A room holds kMeshVoiceRoomPlaces unless
// it sets its own "userLimit". Up to that many it runs as a mesh of video
// calls between the clients; beyond it, voice only through the bundled
// relay's SFU, up to kLargestVoiceRoomPlaces. Clients that do not know
// large rooms hold at most kSmallVoiceRoomPlaces in a call.

#include <cstdint>

#include "base/json.hpp"
#include "community/document.hpp"

namespace tw {

inline constexpr std::uint64_t kSmallVoiceRoomPlaces = 6;
inline constexpr std::uint64_t kMeshVoiceRoomPlaces = 10;
inline constexpr std::uint64_t kLargestVoiceRoomPlaces = 64;

// A room's voice capacity: its own "userLimit" (a temporary room's parent's)
// when that is a positive integer, at most kLargestVoiceRoomPlaces;
// otherwise kMeshVoiceRoomPlaces.
std::uint64_t voice_user_limit(StateRef document_state, const Json& room);

}  // namespace tw
