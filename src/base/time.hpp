#pragma once
// Wall-clock time for stored timestamps, behind a seam that tests can fix.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// RFC 3339 in UTC with exactly three fractional digits and "Z":
// "2026-12-14T09:05:03.120Z".
std::string format_rfc3339(SystemTime t);
// Accepts RFC 3339 date-times with any fractional precision (truncated to
// milliseconds) and a "Z" or numeric offset; nullopt for anything else.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// The current time, in milliseconds. Tests may replace the source.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual SystemTime now() const = 0;
};
const WallClock& system_wall_clock();

inline std::int64_t unix_seconds(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline std::int64_t unix_millis(SystemTime t) { return t.time_since_epoch().count(); }

}  // namespace tw
