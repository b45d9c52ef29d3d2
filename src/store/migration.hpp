#pragma once
// Filling a new SQLite store: with the community of the legacy single file
// "community.enc" when there is one, else with the first start's document.

#include <filesystem>
#include <span>

#include "base/error.hpp"
#include "base/json.hpp"
#include "community/document.hpp"
#include "store/sqlite.hpp"

namespace tw {

// Absent only when the system says so; any other failure is left for the
// read to report.
bool is_absent(const std::filesystem::path& path);

// What a store without a state row starts with: the legacy file's sealed
// document when that file exists, else `first_start`; its audit log trimmed.
Result<CommunityDocument> initial_document(const std::filesystem::path& base_path, std::span<const std::uint8_t> key,
                                           const Json& first_start);

// Writes `document` into the empty tables in one transaction: the events,
// the audit entries, then the state row.
Result<void> write_initial_document(sql::Connection& connection, std::span<const std::uint8_t> key,
                                    const CommunityDocument& document);

// The SQLite file is gone, but the legacy file says the community was moved
// into it: read as a store, the marker would only look damaged.
Error missing_store_error(const std::filesystem::path& base_path);

}  // namespace tw
