#include "base/time.hpp"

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

const WallClock& system_wall_clock() {
    static const SystemWallClock clock;
    return clock;
}

}  // namespace tw
