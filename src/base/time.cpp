#include "base/time.hpp"

#include <expected>
#include <utility>

namespace tw {

using namespace std::chrono;

namespace {

void append_digits(std::string& out, long long value, int width) {
    char buf[24];
    int len = 0;
    do {
        buf[len++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = len; i < width; ++i) out.push_back('0');
    while (len > 0) out.push_back(buf[--len]);
}

// A cursor over the text; every reader fails (returns false) without
// consuming past the end.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool digits(int count, int& value) {
        if (text.size() - pos < static_cast<std::size_t>(count)) return false;
        value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos += count;
        return true;
    }
    bool literal(char c) {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    }
    // Either case, as RFC 3339 allows for "T" and "Z".
    bool letter(char upper) {
        return literal(upper) || literal(static_cast<char>(upper - 'A' + 'a'));
    }
    bool done() const { return pos == text.size(); }
};

// ---- Date-times to the nanosecond ----------------------------------------

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The date reader's words for what is wrong with a time text; clients show
// them as they are.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

using Scanned = std::expected<std::int64_t, std::string_view>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `width` digits, taken off the front of `s`.
Scanned take_digits(std::string_view& s, std::size_t width) {
    if (s.size() < width) return std::unexpected(kTooShort);
    std::int64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (!is_digit(s[i])) return std::unexpected(kInvalid);
        value = value * 10 + (s[i] - '0');
    }
    s.remove_prefix(width);
    return value;
}

// One field of the date or time: its digits, then its range.
Scanned take_field(std::string_view& s, std::size_t width, std::int64_t low, std::int64_t high) {
    auto value = take_digits(s, width);
    if (value && (*value < low || *value > high)) return std::unexpected(kOutOfRange);
    return value;
}

std::optional<std::string_view> take_char(std::string_view& s, char c) {
    if (s.empty()) return kTooShort;
    if (s.front() != c) return kInvalid;
    s.remove_prefix(1);
    return std::nullopt;
}

// The digits after the point: the first nine count, the rest are skipped.
Scanned take_fraction(std::string_view& s) {
    if (s.empty()) return std::unexpected(kTooShort);
    if (!is_digit(s.front())) return std::unexpected(kInvalid);
    std::int64_t value = 0;
    std::size_t count = 0;
    for (; count < s.size() && count < 9 && is_digit(s[count]); ++count) value = value * 10 + (s[count] - '0');
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    while (count < s.size() && is_digit(s[count])) ++count;
    s.remove_prefix(count);
    return value;
}

// "Z" or a signed "hh:mm" (the sign may also be U+2212), in seconds east of
// UTC, never a day or more.
Scanned take_offset(std::string_view& s) {
    if (s.empty()) return std::unexpected(kTooShort);
    if (s.front() == 'Z' || s.front() == 'z') {
        s.remove_prefix(1);
        return 0;
    }
    static constexpr std::string_view kMinusSign = "\xE2\x88\x92";
    std::int64_t sign = 1;
    if (s.front() == '+') {
        s.remove_prefix(1);
    } else if (s.front() == '-') {
        sign = -1;
        s.remove_prefix(1);
    } else if (s.starts_with(kMinusSign)) {
        sign = -1;
        s.remove_prefix(kMinusSign.size());
    } else {
        return std::unexpected(kInvalid);
    }
    auto hours = take_digits(s, 2);
    if (!hours) return hours;
    if (auto bad = take_char(s, ':')) return std::unexpected(*bad);
    if (s.size() < 2) return std::unexpected(kTooShort);
    if (!is_digit(s[0]) || !is_digit(s[1])) return std::unexpected(kInvalid);
    if (s[0] > '5') return std::unexpected(kOutOfRange);
    const std::int64_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    if (*hours > 23) return std::unexpected(kOutOfRange);
    return sign * (*hours * 3'600 + minutes * 60);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

class SystemWallClock final : public WallClock {
public:
    SystemTime now() const override { return floor<milliseconds>(system_clock::now()); }
};

}  // namespace

std::string format_rfc3339(SystemTime t) {
    const auto midnight = floor<days>(t);
    const year_month_day ymd{midnight};
    const hh_mm_ss<milliseconds> tod{t - midnight};
    int year = static_cast<int>(ymd.year());
    std::string out;
    out.reserve(24);
    // Years beyond four digits carry a sign, as ISO 8601's expanded form does.
    if (year < 0) {
        out.push_back('-');
        year = -year;
    } else if (year > 9999) {
        out.push_back('+');
    }
    append_digits(out, year, 4);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    append_digits(out, tod.hours().count(), 2);
    out.push_back(':');
    append_digits(out, tod.minutes().count(), 2);
    out.push_back(':');
    append_digits(out, tod.seconds().count(), 2);
    out.push_back('.');
    append_digits(out, tod.subseconds().count(), 3);
    out.push_back('Z');
    return out;
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    Reader r{text};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!r.digits(4, y) || !r.literal('-') || !r.digits(2, mo) || !r.literal('-') || !r.digits(2, d) ||
        !r.letter('T') || !r.digits(2, h) || !r.literal(':') || !r.digits(2, mi) || !r.literal(':') ||
        !r.digits(2, s))
        return std::nullopt;
    int millis = 0;
    if (r.literal('.')) {
        const std::size_t start = r.pos;
        int digit = 0;
        while (r.digits(1, digit))
            if (r.pos - start <= 3) millis = millis * 10 + digit;
        const std::size_t count = r.pos - start;
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 3; ++i) millis *= 10;
    }
    int offset_minutes = 0;
    if (!r.letter('Z')) {
        int sign = 0;
        if (r.literal('+')) sign = 1;
        else if (r.literal('-')) sign = -1;
        else return std::nullopt;
        int oh = 0, om = 0;
        if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
    }
    if (!r.done()) return std::nullopt;

    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Second 60 is a leap second; it reads as the first second of the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return SystemTime{sys_days{ymd}} + hours{h} + minutes{mi - offset_minutes} + seconds{s} + milliseconds{millis};
}

Rfc3339Instant rfc3339_instant(SystemTime t) {
    const std::int64_t millis = unix_millis(t);
    const std::int64_t seconds = floor_div(millis, 1'000);
    return {seconds, static_cast<std::uint32_t>((millis - seconds * 1'000) * 1'000'000)};
}

// How far `to` lies after `from`, as (seconds, nanoseconds in [0, 1e9)). A
// leap second counts as one second when either end lies inside it.
std::pair<std::int64_t, std::int64_t> span_between(Rfc3339Instant from, Rfc3339Instant to) {
    const std::int64_t from_day = floor_div(from.seconds, 86'400);
    const std::int64_t to_day = floor_div(to.seconds, 86'400);
    const std::int64_t from_sod = from.seconds - from_day * 86'400;
    const std::int64_t to_sod = to.seconds - to_day * 86'400;
    std::int64_t adjust = 0;
    if (to_sod > from_sod && from.nanos >= kNanosPerSecond) adjust = 1;
    if (to_sod < from_sod && to.nanos >= kNanosPerSecond) adjust = -1;
    std::int64_t seconds = (to_day - from_day) * 86'400 + (to_sod - from_sod) + adjust;
    std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
    while (nanos < 0) {
        nanos += kNanosPerSecond;
        --seconds;
    }
    while (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        ++seconds;
    }
    return {seconds, nanos};
}

Result<Rfc3339Instant> parse_rfc3339_instant(std::string_view text) {
    std::string_view s = text;
    auto year = take_digits(s, 4);
    if (!year) return fail(std::string(year.error()));
    std::int64_t fields[5] = {};
    struct Step {
        char separator;
        std::int64_t low, high;
    };
    // Month, day, hour, minute, second; second 60 is a leap second.
    static constexpr Step kSteps[5] = {{'-', 1, 12}, {'-', 1, 31}, {'T', 0, 23}, {':', 0, 59}, {':', 0, 60}};
    for (std::size_t i = 0; i < 5; ++i) {
        if (kSteps[i].separator == 'T') {
            if (s.empty()) return fail(std::string(kTooShort));
            if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return fail(std::string(kInvalid));
            s.remove_prefix(1);
        } else if (auto bad = take_char(s, kSteps[i].separator)) {
            return fail(std::string(*bad));
        }
        auto value = take_field(s, 2, kSteps[i].low, kSteps[i].high);
        if (!value) return fail(std::string(value.error()));
        fields[i] = *value;
    }
    std::int64_t fraction = 0;
    if (s.starts_with('.')) {
        s.remove_prefix(1);
        auto scanned = take_fraction(s);
        if (!scanned) return fail(std::string(scanned.error()));
        fraction = *scanned;
    }
    auto offset = take_offset(s);
    if (!offset) return fail(std::string(offset.error()));
    if (!s.empty()) return fail(std::string(kTooLong));
    const year_month_day date{std::chrono::year{static_cast<int>(*year)}, month{static_cast<unsigned>(fields[0])},
                              day{static_cast<unsigned>(fields[1])}};
    if (!date.ok()) return fail(std::string(kOutOfRange));
    const bool leap = fields[4] == 60;
    const std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
    const std::int64_t seconds =
        days_since_epoch * 86'400 + fields[2] * 3'600 + fields[3] * 60 + (leap ? 59 : fields[4]) - *offset;
    return Rfc3339Instant{seconds, static_cast<std::uint32_t>(fraction + (leap ? kNanosPerSecond : 0))};
}

std::string format_rfc3339_instant(Rfc3339Instant t) {
    const std::int64_t day_number = floor_div(t.seconds, 86'400);
    std::int64_t second_of_day = t.seconds - day_number * 86'400;
    std::int64_t nanos = t.nanos;
    const year_month_day date{sys_days{days{day_number}}};
    const int y = static_cast<int>(date.year());
    std::string out;
    auto two = [&](std::int64_t v) {
        out.push_back(static_cast<char>('0' + v / 10));
        out.push_back(static_cast<char>('0' + v % 10));
    };
    if (y >= 0 && y <= 9999) {
        two(y / 100);
        two(y % 100);
    } else {
        // Years beyond four digits carry their sign.
        std::string digits = std::to_string(y < 0 ? -static_cast<std::int64_t>(y) : y);
        out.push_back(y < 0 ? '-' : '+');
        out.append(digits.size() < 4 ? 4 - digits.size() : 0, '0');
        out += digits;
    }
    out.push_back('-');
    two(static_cast<unsigned>(date.month()));
    out.push_back('-');
    two(static_cast<unsigned>(date.day()));
    out.push_back('T');
    two(second_of_day / 3'600);
    out.push_back(':');
    two(second_of_day / 60 % 60);
    out.push_back(':');
    std::int64_t second = second_of_day % 60;
    if (nanos >= kNanosPerSecond) {
        ++second;
        nanos -= kNanosPerSecond;
    }
    two(second);
    if (nanos != 0) {
        int width = 9;
        std::int64_t shown = nanos;
        if (nanos % 1'000'000 == 0) {
            width = 3;
            shown = nanos / 1'000'000;
        } else if (nanos % 1'000 == 0) {
            width = 6;
            shown = nanos / 1'000;
        }
        const std::string digits = std::to_string(shown);
        out.push_back('.');
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
        out += digits;
    }
    out += "+00:00";
    return out;
}

const WallClock& system_wall_clock() {
    static const SystemWallClock clock;
    return clock;
}

}  // namespace tw
