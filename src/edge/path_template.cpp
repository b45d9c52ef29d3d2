#include "edge/path_template.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/uuid.hpp"

namespace tw {

namespace {

bool all_of(std::string_view text, bool (*accepted)(char)) { return std::all_of(text.begin(), text.end(), accepted); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; }

enum class NumberFault { none, empty, invalid_digit, too_large };

struct PathNumber {
    std::uint64_t value = 0;
    NumberFault fault = NumberFault::none;
};

// The number rule without its words, so that a match allocates nothing.
PathNumber path_number(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return {0, NumberFault::empty};
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return {0, NumberFault::invalid_digit};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return {0, NumberFault::too_large};
        value = value * 10 + digit;
    }
    return {value};
}

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Result<std::uint64_t> read_path_number(std::string_view text, std::uint64_t max) {
    const PathNumber number = path_number(text, max);
    switch (number.fault) {
        case NumberFault::none: return number.value;
        case NumberFault::empty: return fail("cannot parse integer from empty string");
        case NumberFault::invalid_digit: return fail("invalid digit found in string");
        case NumberFault::too_large: break;
    }
    return fail("number too large to fit in target type");
}

std::string_view PathCaptures::get(std::string_view path, std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i)
        if (items_[i].name == name) return path.substr(items_[i].offset, items_[i].length);
    return {};
}

bool PathCaptures::has(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i)
        if (items_[i].name == name) return true;
    return false;
}

Result<std::uint32_t> PathCaptures::u32(std::string_view path, std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i)
        if (items_[i].name == name && items_[i].number) return *items_[i].number;
    auto number = read_path_number(get(path, name), kU32Max);
    if (!number) return fail(std::move(number.error()));
    return static_cast<std::uint32_t>(*number);
}

bool CompiledPathTemplate::Segment::accepts(std::string_view value, std::optional<std::uint32_t>& number) const {
    switch (grammar) {
        case Grammar::any: return true;
        case Grammar::uuid: return is_uuid_text(value, UrnPrefix::any_case);
        case Grammar::u32: {
            const PathNumber read = path_number(value, kU32Max);
            if (read.fault != NumberFault::none) return false;
            number = static_cast<std::uint32_t>(read.value);
            return true;
        }
        case Grammar::hex64: return value.size() == 64 && all_of(value, is_lower_hex);
        case Grammar::name: return value.size() >= 2 && value.size() <= 32 && all_of(value, is_name_char);
        case Grammar::choices: return std::find(choices.begin(), choices.end(), value) != choices.end();
    }
    return false;
}

CompiledPathTemplate::CompiledPathTemplate(PathTemplate text) : text_(text.text()) {
    // The text was checked when the program was compiled.
    std::string_view rest = text.text().substr(1);
    for (;;) {
        const std::size_t end = std::min(rest.find('/'), rest.size());
        const std::string_view piece = rest.substr(0, end);
        Segment segment;
        if (piece.starts_with('{')) {
            const std::size_t close = piece.find('}');
            std::string_view inside = piece.substr(1, close - 1);
            segment.kind = Segment::Kind::capture;
            segment.text = piece.substr(close + 1);
            if (inside.ends_with("...")) {
                segment.kind = Segment::Kind::rest;
                inside.remove_suffix(3);
            } else if (const std::size_t colon = inside.find(':'); colon != std::string_view::npos) {
                const std::string_view grammar = inside.substr(colon + 1);
                inside = inside.substr(0, colon);
                if (grammar == "uuid") segment.grammar = Grammar::uuid;
                else if (grammar == "u32") segment.grammar = Grammar::u32;
                else if (grammar == "hex64") segment.grammar = Grammar::hex64;
                else if (grammar == "name") segment.grammar = Grammar::name;
                else {
                    segment.grammar = Grammar::choices;
                    for (std::size_t from = 0;;) {
                        const std::size_t bar = std::min(grammar.find('|', from), grammar.size());
                        segment.choices.emplace_back(grammar.substr(from, bar - from));
                        if (bar == grammar.size()) break;
                        from = bar + 1;
                    }
                }
            }
            segment.name = inside;
        } else {
            segment.text = piece;
        }
        segments_.push_back(std::move(segment));
        if (end == rest.size()) break;
        rest.remove_prefix(end + 1);
    }
}

bool CompiledPathTemplate::match(std::string_view path, PathCaptures& captures) const {
    captures.clear();
    if (!path.starts_with('/')) return false;
    std::size_t pos = 1;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const Segment& segment = segments_[i];
        if (segment.kind == Segment::Kind::rest) {
            captures.add(segment.name, pos, path.size() - pos);
            return true;
        }
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string_view piece = path.substr(pos, end - pos);
        if (segment.kind == Segment::Kind::literal) {
            if (piece != segment.text) return false;
        } else {
            if (!piece.ends_with(segment.text)) return false;
            const std::string_view value = piece.substr(0, piece.size() - segment.text.size());
            std::optional<std::uint32_t> number;
            if (!segment.accepts(value, number)) return false;
            captures.add(segment.name, pos, value.size(), number);
        }
        const bool last_segment = i + 1 == segments_.size();
        const bool last_piece = end == path.size();
        if (last_segment || last_piece) return last_segment && last_piece;
        pos = end + 1;
    }
    return false;
}

}  // namespace tw
