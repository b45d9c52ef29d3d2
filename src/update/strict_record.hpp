#pragma once
// A strict JSON reader for small signed records: one object with exactly the
// listed fields (or one array holding them in field order), each of one
// scalar type. Unknown, repeated and missing keys are refused, integers must
// be written as integers within their type's range, and every fault names
// its line and column, so a damaged or tampered record is never half-read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tw {

enum class FieldType { text, u32, u64, i64 };

struct RecordField {
    std::string_view name;
    FieldType type;
};

using FieldValue = std::variant<std::string, std::uint64_t, std::int64_t>;

// The values in field order: text fields as std::string, u32 and u64 fields
// as std::uint64_t, i64 fields as std::int64_t. `record_name` appears in the
// messages about the record's shape.
Result<std::vector<FieldValue>> read_strict_record(std::string_view text, std::string_view record_name,
                                                   std::span<const RecordField> fields);

}  // namespace tw
