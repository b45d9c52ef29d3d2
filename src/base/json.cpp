/*
 * Parses JSON under size and depth limits, compares values strictly, serialises them and reads
 * integers out of them. Parsing turns exceptions into error results. The compact writer walks a
 * value recursively and appends to the caller's buffer, falling back on the library's own
 * serialiser for what it does not write itself. Comparison and the integer readers both allow for
 * the library storing integers as either signed or unsigned.
 */
#include "base/json.hpp"

#include <charconv>
#include <exception>
#include <limits>

#include "base/text.hpp"

namespace tw {

namespace {

// Thrown from the parser's callback to stop the parse at once; parse_json catches it and uses this
// text as the error message. Returning false from the callback would only discard the value and
// read on.
struct DepthExceeded : std::exception {
    const char* what() const noexcept override { return "JSON nesting too deep"; }
};

void append_integer(auto number, std::string& out) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// A text in the wire form's escaping: quote, backslash and the control
// characters escaped, everything else (valid UTF-8) as it is.
void append_text(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the stretch not yet copied. Plain characters are appended a stretch at a time: for
    // a"b, the quote flushes "a", writes its escape and moves `run` to 2, and "b" follows after
    // the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for
        // control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0F]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

// The compact form written straight into `out`, byte for byte what
// json_compact gives. What only the library knows how to write exactly
// (fractional numbers, texts that are not valid UTF-8 and get replacement
// characters) is written by the library, one value at a time.
void append_compact(const Json& value, std::string& out) {
    // A case that writes its value returns; one that breaks reaches the library call after the
    // switch.
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: append_integer(value.get<std::int64_t>(), out); return;
        case Json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>(), out); return;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (!is_valid_utf8(text)) break;
            append_text(text, out);
            return;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& element : value.get_ref<const Json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                // Each level of nesting adds one call, so stack use follows the depth of the
                // value.
                append_compact(element, out);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                // An invalid key is wrapped in a temporary JSON string so that the library quotes
                // it and puts in the replacement characters.
                if (is_valid_utf8(key)) append_text(key, out);
                else out += json_compact(Json(key));
                out.push_back(':');
                append_compact(element, out);
            }
            out.push_back('}');
            return;
        }
        default: break;
    }
    // Reached by fractional numbers, strings with invalid UTF-8 and the remaining kinds, such as
    // binary.
    out += json_compact(value);
}

// Both arguments must be numbers. The library's is_number_integer is true for unsigned values as
// well, which is why the signed case below also excludes those.
bool numbers_equal(const Json& a, const Json& b, bool same_sign_kind) {
    const bool a_float = a.is_number_float();
    const bool b_float = b.is_number_float();
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    // Parsed 5 is stored unsigned, while a 5 assigned from an int is signed; with `same_sign_kind`
    // these two differ.
    if (same_sign_kind && a.is_number_unsigned() != b.is_number_unsigned()) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned())
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_integer() && !a.is_number_unsigned() && b.is_number_integer() && !b.is_number_unsigned())
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One signed, one unsigned: equal only when the signed one is not negative.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    const auto sv = s.get<std::int64_t>();
    // The sign is tested before the cast: -1 would otherwise become 18446744073709551615 and equal
    // that unsigned value.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

Result<Json> parse_json(std::string_view text, JsonLimits limits) {
    // Tested before parsing, so oversized text costs no parsing work.
    if (text.size() > limits.max_bytes) return fail("JSON text too large");
    try {
        const auto max_depth = static_cast<int>(limits.max_depth);
        Json::parser_callback_t cb = [max_depth](int depth, Json::parse_event_t event, Json&) {
            // The library passes depth 0 for the outermost container. With a limit of 2, [[1]] is
            // accepted and [[[1]]] stops at its third bracket.
            if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
                depth >= max_depth)
                throw DepthExceeded();
            return true;
        };
        // The last two arguments turn exceptions on, so that syntax errors reach the catch below,
        // and refuse comments in the text.
        return Json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

bool json_strict_equal(const Json& a, const Json& b, bool same_sign_kind) {
    // Numbers go first because signed and unsigned integers have different types and would fail
    // the type test even when equal.
    if (a.is_number() && b.is_number()) return numbers_equal(a, b, same_sign_kind);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            // Keys are in ascending order in both objects, so equal objects hold the same key at
            // each step and no lookup is needed. The size test above keeps `ib` from running past
            // its end.
            auto ib = b.begin();
            for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !json_strict_equal(*ia, *ib, same_sign_kind)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_strict_equal(a[i], b[i], same_sign_kind)) return false;
            return true;
        }
        default:
            return a == b;
    }
}

std::string json_file_text(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// An indent of -1 selects the form without line breaks or spaces; the `false` leaves non-ASCII
// text unescaped.
std::string json_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void json_compact_into(const Json& value, std::string& out) {
    // append_compact only ever adds to the buffer, so the old text has to go first.
    out.clear();
    append_compact(value, out);
}

void json_compact_append(const Json& value, std::string& out) { append_compact(value, out); }

std::optional<std::uint64_t> unsigned_integer(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Values written in process may hold a non-negative count as a signed
    // integer; only a parsed negative number is signed for good.
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        // 9223372036854775807 still fits; one more would turn negative in the cast, so it gives
        // nothing.
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}


}  // namespace tw
