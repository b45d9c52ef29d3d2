#pragma once
// JSON values are nlohmann::json: objects keep their keys in ascending byte
// order, and dump(2) is the file layout.

#include <cstddef>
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

}  // namespace tw
