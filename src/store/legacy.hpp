#pragma once
// The legacy single-file store "community.enc": one sealed payload holding
// the whole document. Once the SQLite store holds the community, the file is
// kept as a byte-exact backup and replaced by a short marker.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// Two lines ending in line feeds, 65 bytes. Its first bytes are not the
// sealed-payload magic, so it never opens as a store.
inline constexpr std::string_view kLegacyStoreMarker =
    "TW02\nSQLite is authoritative. Use a format-2 Tessellwind server.\n";
static_assert(kLegacyStoreMarker.size() == 65);

// Backs up a format-1 "community.enc" (once; an existing backup must hold
// the same bytes) and replaces it by the marker. A missing file gets the
// marker too; a file that already is the marker is left alone.
Result<void> retire_legacy_store(const std::filesystem::path& base_path);

}  // namespace tw
