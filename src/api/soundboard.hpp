#pragma once
// The soundboard's HTTP door: POST "/soundboard" uploads a sound, GET and
// DELETE "/soundboard/{sound}" download and remove one.

#include "api/http.hpp"

namespace tw {

// What a soundboard request asks for: its route's row says, by path and
// method.
enum class SoundboardAction {
    upload,    // POST "/soundboard"
    download,  // GET "/soundboard/{sound}"
    remove,    // DELETE "/soundboard/{sound}"
    // Refused once the member's soundboard access was checked:
    refuse_sound,  // "/soundboard/{sound}", another method, once the sound is found
    refuse_path,   // any other path on "/soundboard" and below
};

// The handler of the soundboard rows that ask for `action`. Takes the
// `server_state` lock only for the checks and the document change, once per
// request; the body, the file write, the file read and the file removal run
// outside it, in the blocking pool. An upload's file is written before its
// step when a copy of the head made ahead passes its checks.
ApiHandler soundboard_route(SoundboardAction action);

}  // namespace tw
