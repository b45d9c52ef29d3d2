#pragma once
// JSON values are nlohmann::json: objects keep their keys in ascending byte
// order, and dump(2) is the file layout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tw {

using Json = nlohmann::json;

struct JsonLimits {
    std::size_t max_bytes = 1 << 20;
    std::size_t max_depth = 64;
};

// Parses outside input: refuses more than `limits.max_bytes` bytes or nesting
// deeper than `limits.max_depth`, and never throws. The error carries the
// reader's own description of the fault.
Result<Json> parse_json(std::string_view text, JsonLimits limits = {});

// Equality that keeps JSON number kinds apart: an integer never equals a
// fractional number (1 is not 1.0). Integers compare by value whether they
// were read as signed or unsigned, unless `same_sign_kind` is set.
bool json_strict_equal(const Json& a, const Json& b, bool same_sign_kind = false);

// json_strict_equal, answered at once for one value compared with itself:
// copies of the document share their unchanged elements.
inline bool json_same_or_equal(const Json& a, const Json& b) { return &a == &b || json_strict_equal(a, b); }

// Pretty-printed with two spaces per level, non-ASCII written as UTF-8, no
// trailing line break: the layout of every JSON file the server writes.
std::string json_file_text(const Json& value);

// Compact form for the wire; invalid UTF-8 in strings is replaced rather than
// thrown on.
std::string json_compact(const Json& value);
// The same into `out`, replacing its contents but keeping its capacity: a
// sender that serialises often reuses one buffer instead of faulting in
// fresh pages for every message.
void json_compact_into(const Json& value, std::string& out);
// The same appended to `out`: a text put together from parts.
void json_compact_append(const Json& value, std::string& out);

// ---- Lenient readers --------------------------------------------------------
//
// Reading documents and requests is tolerant: a key looked up on a value that
// is not an object, or an absent key, reads as null, and the typed readers
// turn null or a value of the wrong type into the empty text, the empty list
// or nothing. None of them throws or allocates; borrowed results stay valid
// while the value they were read from is neither changed nor destroyed. They
// sit on the permission and snapshot paths, which ask them for every member,
// room and role of every viewer, so most of them are inline.

// The text of a text value; empty for every other kind (a number is not
// turned into its digits).
inline std::string_view text_of(const Json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// The value under `key`; a shared null when `value` is not an object or has
// no such key.
inline const Json& field(const Json& value, std::string_view key) {
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

// The text under `key` (see text_of).
inline std::string_view str_field(const Json& value, std::string_view key) { return text_of(field(value, key)); }

// The items of the array under `key`; empty when absent or not an array.
inline std::span<const Json> array_field(const Json& value, std::string_view key) {
    const Json& v = field(value, key);
    if (!v.is_array()) return {};
    const auto& items = v.get_ref<const Json::array_t&>();
    return {items.data(), items.size()};
}

// A non-negative integer, whether stored signed or unsigned; none for
// anything else (negative, fractional, text, null).
std::optional<std::uint64_t> unsigned_integer(const Json& value);

// An integer that fits 64 signed bits, whether stored signed or unsigned;
// none for anything else (fractional, text, null, or an unsigned value past
// the signed range).
std::optional<std::int64_t> signed_integer(const Json& value);

// `value` is a text equal to `text`; other kinds never are, not even for the
// empty text.
inline bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// `value` is the boolean true.
inline bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// Two values of a document or request compared as JSON values: same kind and
// same content, numbers kept apart by kind as json_strict_equal does.
inline bool same_json(const Json& a, const Json& b) {
    if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    return json_strict_equal(a, b);
}

}  // namespace tw
