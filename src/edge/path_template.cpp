#include "edge/path_template.hpp"

#include <algorithm>
#include <charconv>

#include "base/uuid.hpp"

namespace tw {

namespace {

bool all_of(std::string_view text, bool (*accepted)(char)) { return std::all_of(text.begin(), text.end(), accepted); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; }

bool is_u32_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !all_of(text, is_digit)) return false;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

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

bool CompiledPathTemplate::Segment::accepts(std::string_view value) const {
    switch (grammar) {
        case Grammar::any: return true;
        case Grammar::uuid: return is_uuid_text(value, UrnPrefix::any_case);
        case Grammar::u32: return is_u32_decimal(value);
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
            if (!segment.accepts(value)) return false;
            captures.add(segment.name, pos, value.size());
        }
        const bool last_segment = i + 1 == segments_.size();
        const bool last_piece = end == path.size();
        if (last_segment || last_piece) return last_segment && last_piece;
        pos = end + 1;
    }
    return false;
}

}  // namespace tw
