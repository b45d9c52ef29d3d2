#pragma once
// Wall-clock time for stored timestamps, behind a seam that tests can fix.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace tw {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// RFC 3339 in UTC with exactly three fractional digits and "Z":
// "2026-12-14T09:05:03.120Z".
std::string format_rfc3339(SystemTime t);
// Accepts RFC 3339 date-times with any fractional precision (truncated to
// milliseconds) and a "Z" or numeric offset; nullopt for anything else.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// An instant as an RFC 3339 text names it, to the nanosecond: Unix seconds
// and nanoseconds. A leap second keeps the seconds at :59 and runs the
// nanoseconds past one billion, so instants order by (seconds, nanos).
struct Rfc3339Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const Rfc3339Instant&) const = default;
};

// Reads an RFC 3339 date-time with a "Z" or numeric offset ("T", "t" or a
// space between date and time, any number of fractional digits, the first
// nine kept) and gives it in UTC. Failures carry the reader's words: "input
// contains invalid characters", "premature end of input", "trailing input",
// "input is out of range" (a field, a date or an offset that cannot be).
Result<Rfc3339Instant> parse_rfc3339_instant(std::string_view text);

// UTC with the offset written "+00:00", fractional seconds only when not
// zero, in three, six or nine digits; a year outside 0 to 9999 with its sign.
std::string format_rfc3339_instant(Rfc3339Instant t);

Rfc3339Instant rfc3339_instant(SystemTime t);

// How far `to` lies after `from`, as (seconds, nanoseconds in [0, 1e9)). A
// leap second counts as one second when either end lies inside it.
std::pair<std::int64_t, std::int64_t> span_between(Rfc3339Instant from, Rfc3339Instant to);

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
