#pragma once
// A route's path as a template: "/files/{upload}/{chunk}",
// "/branding/{kind:icon|banner}/{hash:hex64}.webp". Written once in the route
// table, checked when the server is compiled, turned into its segments once
// when the table is built, and then matched against each request's path
// without allocating.
//
// A template is "/" and its segments, separated by "/"; each segment is one
// of
//   text              exactly these bytes
//   {name}            any one segment, the empty one included
//   {name:grammar}    one segment of that grammar
//   {name...}         the rest of the path, "/" and empty included; last only
// ("/" alone is the template of the path "/").
// and a capture of one segment may be followed by text of its own segment
// ("{hash:hex64}.webp"). The grammars:
//   uuid    one of the usual UUID text forms, digits and prefix of any case
//   u32     decimal digits with an optional leading "+", at most 2^32 - 1
//   hex64   64 lower-case hexadecimal digits
//   name    2 to 32 of [a-z0-9_]
//   a|b|c   exactly one of these texts
// A path is matched byte for byte as received: nothing is decoded, folded or
// normalised, so "..", "%2F" and empty segments are bytes like any other.
// A u32 capture is read as its number once, by the match; a handler takes
// that number from the captures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tw {

namespace path_template_detail {

constexpr bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
constexpr bool is_choice_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
constexpr bool is_literal_char(char c) { return c > ' ' && c < 0x7F && c != '/' && c != '{' && c != '}'; }

constexpr bool is_grammar(std::string_view grammar) {
    if (grammar == "uuid" || grammar == "u32" || grammar == "hex64" || grammar == "name") return true;
    // A list of choices: non-empty texts separated by "|".
    if (grammar.empty() || grammar.front() == '|' || grammar.back() == '|') return false;
    for (std::size_t i = 0; i < grammar.size(); ++i) {
        if (grammar[i] == '|') {
            if (grammar[i + 1] == '|') return false;
        } else if (!is_choice_char(grammar[i])) {
            return false;
        }
    }
    return true;
}

// Whether `text` is a template as the header describes it, its capture names
// distinct.
constexpr bool is_valid_template(std::string_view text) {
    if (text == "/") return true;
    if (!text.starts_with('/')) return false;
    std::array<std::string_view, 8> names{};
    std::size_t name_count = 0;
    std::size_t pos = 1;
    for (;;) {
        const std::size_t end = text.find('/', pos) == std::string_view::npos ? text.size() : text.find('/', pos);
        const std::string_view segment = text.substr(pos, end - pos);
        const bool last = end == text.size();
        std::string_view literal = segment;
        if (segment.starts_with('{')) {
            const std::size_t close = segment.find('}');
            if (close == std::string_view::npos) return false;
            std::string_view inside = segment.substr(1, close - 1);
            literal = segment.substr(close + 1);
            std::string_view name = inside;
            if (inside.ends_with("...")) {
                name = inside.substr(0, inside.size() - 3);
                if (!last || !literal.empty()) return false;
            } else if (const std::size_t colon = inside.find(':'); colon != std::string_view::npos) {
                name = inside.substr(0, colon);
                if (!is_grammar(inside.substr(colon + 1))) return false;
            }
            if (name.empty() || name_count == names.size()) return false;
            for (char c : name)
                if (!is_name_char(c)) return false;
            for (std::size_t i = 0; i < name_count; ++i)
                if (names[i] == name) return false;
            names[name_count++] = name;
        } else if (segment.empty()) {
            return false;
        }
        for (char c : literal)
            if (!is_literal_char(c)) return false;
        if (last) return true;
        pos = end + 1;
    }
}

}  // namespace path_template_detail

// A template's text, checked when the program is compiled: a malformed one
// does not build.
class PathTemplate {
public:
    template <std::size_t N>
    consteval PathTemplate(const char (&text)[N]) : text_(text, N - 1) {
        if (!path_template_detail::is_valid_template(text_)) throw "malformed path template";
    }
    constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

inline constexpr std::size_t kMaxPathCaptures = 4;

// The rule of the u32 grammar with another ceiling: decimal digits with an
// optional leading "+", at most `max`. Fails with the words clients see:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<std::uint64_t> read_path_number(std::string_view text, std::uint64_t max);

// What a match captured, as places in the matched path, and the number of
// each u32 capture: the captures stay true however the path's string is
// copied or moved. The names are the template's.
class PathCaptures {
public:
    // The capture's bytes in `path`, the path that was matched; empty for a
    // name the template does not have.
    std::string_view get(std::string_view path, std::string_view name) const;
    bool has(std::string_view name) const;
    std::size_t size() const { return count_; }
    std::string_view name(std::size_t i) const { return items_[i].name; }
    // The capture as a number of the u32 grammar: the number the match read
    // where the template typed the capture so. A capture of another grammar
    // (a row that takes what a typed row refused) is read by the same rule,
    // failing as read_path_number does; so is the empty text of a name the
    // template does not have.
    Result<std::uint32_t> u32(std::string_view path, std::string_view name) const;

    void clear() { count_ = 0; }
    void add(std::string_view name, std::size_t offset, std::size_t length,
             std::optional<std::uint32_t> number = std::nullopt) {
        items_[count_++] = Item{name, offset, length, number};
    }

private:
    struct Item {
        std::string_view name;
        std::size_t offset = 0;
        std::size_t length = 0;
        std::optional<std::uint32_t> number;
    };
    std::array<Item, kMaxPathCaptures> items_{};
    std::size_t count_ = 0;
};

// A template turned into its segments.
class CompiledPathTemplate {
public:
    explicit CompiledPathTemplate(PathTemplate text);

    // Whether the whole path matches; on a match, `captures` holds what was
    // captured (the names borrow this template).
    bool match(std::string_view path, PathCaptures& captures) const;

    std::string_view text() const { return text_; }

private:
    enum class Grammar : std::uint8_t { any, uuid, u32, hex64, name, choices };
    struct Segment {
        enum class Kind : std::uint8_t { literal, capture, rest } kind = Kind::literal;
        // The literal; for a capture, the text after it in its segment.
        std::string text;
        std::string name;
        Grammar grammar = Grammar::any;
        std::vector<std::string> choices;

        // Whether `value` is of the segment's grammar; the number of a u32
        // capture goes to `number`.
        bool accepts(std::string_view value, std::optional<std::uint32_t>& number) const;
    };
    std::string text_;
    std::vector<Segment> segments_;
};

}  // namespace tw
