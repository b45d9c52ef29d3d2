#include "update/strict_record.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <tuple>

#include "base/text.hpp"

namespace tw {

namespace {

// Nesting allowed inside a value that is going to be refused anyway: deep
// enough for any honest mistake, shallow enough for the stack.
constexpr int kMaxDepth = 128;

// A parsed JSON value, kept only as far as the field checks need it.
struct Scalar {
    enum class Kind { null, boolean, integer, fraction, text, sequence, map } kind = Kind::null;
    // The number as written, or the decoded text.
    std::string text;
    bool truth = false;
};

std::string describe(const Scalar& v) {
    switch (v.kind) {
    case Scalar::Kind::null: return "null";
    case Scalar::Kind::boolean: return v.truth ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::integer: return "integer `" + v.text + "`";
    case Scalar::Kind::fraction: return "floating point `" + v.text + "`";
    case Scalar::Kind::text: return "string \"" + v.text + "\"";
    case Scalar::Kind::sequence: return "sequence";
    case Scalar::Kind::map: return "map";
    }
    return "value";
}

std::string_view expected_of(FieldType type) {
    switch (type) {
    case FieldType::text: return "a string";
    case FieldType::u32: return "u32";
    case FieldType::u64: return "u64";
    case FieldType::i64: return "i64";
    }
    return "a value";
}

template <class T>
std::optional<T> parse_integer(std::string_view digits) {
    T out{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
}

// The value as the field's type, or the reason it is not one.
Result<FieldValue> convert(Scalar&& v, FieldType type) {
    const auto wrong_type = [&] {
        return fail("invalid type: " + describe(v) + ", expected " + std::string(expected_of(type)));
    };
    if (type == FieldType::text) {
        if (v.kind != Scalar::Kind::text) return wrong_type();
        return FieldValue(std::move(v.text));
    }
    if (v.kind != Scalar::Kind::integer) return wrong_type();
    const auto out_of_range = [&] {
        return fail("invalid value: " + describe(v) + ", expected " + std::string(expected_of(type)));
    };
    if (type == FieldType::i64) {
        auto n = parse_integer<std::int64_t>(v.text);
        if (!n) return out_of_range();
        return FieldValue(*n);
    }
    auto n = v.text.starts_with('-') ? std::nullopt : parse_integer<std::uint64_t>(v.text);
    if (!n || (type == FieldType::u32 && *n > std::numeric_limits<std::uint32_t>::max())) return out_of_range();
    return FieldValue(*n);
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // `message` with the position reached so far (line from 1, column in
    // bytes from 1; column 0 before the first byte of a line).
    Error at(std::string message) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < pos_; ++i)
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        return Error(std::move(message) + " at line " + std::to_string(line) + " column " +
                     std::to_string(pos_ - line_start));
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }
    bool eat(char c) {
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }

    Result<Scalar> value(int depth) {
        skip_space();
        if (at_end()) return std::unexpected(at("EOF while parsing a value"));
        const char c = peek();
        if (c == '"') {
            auto text = string();
            if (!text) return std::unexpected(text.error());
            return Scalar{Scalar::Kind::text, std::move(*text), false};
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth) return std::unexpected(at("recursion limit exceeded"));
            auto skipped = c == '{' ? skip_map(depth + 1) : skip_sequence(depth + 1);
            if (!skipped) return std::unexpected(skipped.error());
            return Scalar{c == '{' ? Scalar::Kind::map : Scalar::Kind::sequence, {}, false};
        }
        for (auto [word, kind, truth] : {std::tuple{"true", Scalar::Kind::boolean, true},
                                         std::tuple{"false", Scalar::Kind::boolean, false},
                                         std::tuple{"null", Scalar::Kind::null, false}}) {
            if (s_.substr(pos_).starts_with(word)) {
                pos_ += std::string_view(word).size();
                return Scalar{kind, {}, truth};
            }
        }
        ++pos_;
        return std::unexpected(at("expected value"));
    }

    Result<std::string> string() {
        ++pos_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_end()) return std::unexpected(at("EOF while parsing a string"));
            const auto c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') break;
            if (c < 0x20) return std::unexpected(at("control character (\\u0000-\\u001F) found while parsing a string"));
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (at_end()) return std::unexpected(at("EOF while parsing a string"));
            const char e = s_[pos_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = unicode_escape();
                if (!cp) return std::unexpected(cp.error());
                append_utf8(out, *cp);
                break;
            }
            default: return std::unexpected(at("invalid escape"));
            }
        }
        if (!is_valid_utf8(out)) return std::unexpected(at("invalid unicode code point"));
        return out;
    }

private:
    Result<char32_t> hex4() {
        if (s_.size() - pos_ < 4) return std::unexpected(at("EOF while parsing a string"));
        auto n = parse_hex(s_.substr(pos_, 4));
        if (!n) return std::unexpected(at("invalid escape"));
        pos_ += 4;
        return *n;
    }
    static std::optional<char32_t> parse_hex(std::string_view digits) {
        std::uint32_t out = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, 16);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return out;
    }
    // After "\u": one code point, joining a surrogate pair.
    Result<char32_t> unicode_escape() {
        auto first = hex4();
        if (!first) return first;
        if (*first >= 0xDC00 && *first <= 0xDFFF) return std::unexpected(at("lone trailing surrogate in hex escape"));
        if (*first < 0xD800 || *first > 0xDBFF) return first;
        if (!s_.substr(pos_).starts_with("\\u")) return std::unexpected(at("lone leading surrogate in hex escape"));
        pos_ += 2;
        auto second = hex4();
        if (!second) return second;
        if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(at("lone leading surrogate in hex escape"));
        return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
    }
    bool digit() const { return peek() >= '0' && peek() <= '9'; }

    // The JSON number grammar; an integer has neither fraction nor exponent.
    Result<Scalar> number() {
        const std::size_t start = pos_;
        eat('-');
        if (eat('0')) {
            if (digit()) return std::unexpected(at("invalid number"));
        } else {
            if (!digit()) return std::unexpected(at("invalid number"));
            while (digit()) ++pos_;
        }
        bool integer = true;
        if (eat('.')) {
            integer = false;
            if (!digit()) return std::unexpected(at("invalid number"));
            while (digit()) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            ++pos_;
            if (!eat('+')) eat('-');
            if (!digit()) return std::unexpected(at("invalid number"));
            while (digit()) ++pos_;
        }
        return Scalar{integer ? Scalar::Kind::integer : Scalar::Kind::fraction,
                      std::string(s_.substr(start, pos_ - start)), false};
    }

    Result<void> skip_map(int depth) {
        ++pos_;
        skip_space();
        if (eat('}')) return {};
        for (;;) {
            skip_space();
            if (peek() != '"' || at_end()) return std::unexpected(at("key must be a string"));
            if (auto key = string(); !key) return std::unexpected(key.error());
            skip_space();
            if (!eat(':')) return std::unexpected(at("expected `:`"));
            if (auto v = value(depth); !v) return std::unexpected(v.error());
            skip_space();
            if (eat('}')) return {};
            if (!eat(',')) return std::unexpected(at("expected `,` or `}`"));
        }
    }

    Result<void> skip_sequence(int depth) {
        ++pos_;
        skip_space();
        if (eat(']')) return {};
        for (;;) {
            if (auto v = value(depth); !v) return std::unexpected(v.error());
            skip_space();
            if (eat(']')) return {};
            if (!eat(',')) return std::unexpected(at("expected `,` or `]`"));
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

std::string expected_list(std::span<const RecordField> fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i == 0) out.append(fields.size() == 2 ? "`" : "one of `");
        else out.append(fields.size() == 2 ? " or `" : ", `");
        out.append(fields[i].name).push_back('`');
    }
    return out;
}

}  // namespace

Result<std::vector<FieldValue>> read_strict_record(std::string_view text, std::string_view record_name,
                                                   std::span<const RecordField> fields) {
    Reader r(text);
    std::vector<std::optional<FieldValue>> found(fields.size());
    const auto read_field = [&](std::size_t i) -> Result<void> {
        auto v = r.value(1);
        if (!v) return std::unexpected(v.error());
        auto converted = convert(std::move(*v), fields[i].type);
        if (!converted) return std::unexpected(r.at(converted.error().message));
        found[i] = std::move(*converted);
        return {};
    };
    const std::string shape = "struct " + std::string(record_name);

    r.skip_space();
    if (r.at_end()) return std::unexpected(r.at("EOF while parsing a value"));
    if (r.eat('{')) {
        r.skip_space();
        bool first = true;
        while (!r.eat('}')) {
            if (!first && !r.eat(',')) return std::unexpected(r.at("expected `,` or `}`"));
            r.skip_space();
            if (!first && r.peek() == '}') return std::unexpected(r.at("trailing comma"));
            first = false;
            if (r.peek() != '"' || r.at_end()) return std::unexpected(r.at("key must be a string"));
            auto key = r.string();
            if (!key) return std::unexpected(key.error());
            std::size_t index = 0;
            while (index < fields.size() && fields[index].name != *key) ++index;
            if (index == fields.size())
                return std::unexpected(r.at("unknown field `" + *key + "`, expected " + expected_list(fields)));
            if (found[index]) return std::unexpected(r.at("duplicate field `" + *key + "`"));
            r.skip_space();
            if (!r.eat(':')) return std::unexpected(r.at("expected `:`"));
            if (auto f = read_field(index); !f) return std::unexpected(f.error());
            r.skip_space();
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!found[i]) return std::unexpected(r.at("missing field `" + std::string(fields[i].name) + "`"));
    } else if (r.eat('[')) {
        const std::string wrong_length =
            ", expected " + shape + " with " + std::to_string(fields.size()) + " elements";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            r.skip_space();
            if (i > 0 && !r.eat(',')) {
                if (r.eat(']')) return std::unexpected(r.at("invalid length " + std::to_string(i) + wrong_length));
                return std::unexpected(r.at("expected `,` or `]`"));
            }
            r.skip_space();
            if (i == 0 && r.eat(']')) return std::unexpected(r.at("invalid length 0" + wrong_length));
            if (auto f = read_field(i); !f) return std::unexpected(f.error());
        }
        r.skip_space();
        if (!r.eat(']')) return std::unexpected(r.at("trailing characters in array" + wrong_length));
    } else {
        auto v = r.value(1);
        if (!v) return std::unexpected(v.error());
        return std::unexpected(r.at("invalid type: " + describe(*v) + ", expected " + shape));
    }
    r.skip_space();
    if (!r.at_end()) return std::unexpected(r.at("trailing characters"));

    std::vector<FieldValue> out;
    out.reserve(fields.size());
    for (auto& f : found) out.push_back(std::move(*f));
    return out;
}

}  // namespace tw
