#pragma once
// The addresses a watch-together queue accepts: a video of the public video
// site, reduced to its one canonical watch address, or a video file on a
// public HTTPS server. Anything that could point the clients at a private or
// local machine, carry credentials or use an unusual port is refused.

#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tw {

inline constexpr std::size_t kVideoUrlMaxBytes = 2'048;

struct VideoAddress {
    std::string url;
    // "youtube" or "direct".
    std::string kind;
};

// `value` is the message's "url"; a value that is not text counts as empty.
// Fails with the short instruction the member sees.
Result<VideoAddress> normalize_video_url(const Json& value);

}  // namespace tw
