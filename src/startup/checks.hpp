#pragma once
// The read-only diagnostic that proves a configuration's key opens its store
// and that the store belongs to the configuration's community.

#include <filesystem>

#include "base/error.hpp"

namespace tw {

// Opens the store beside `config_path` read-only (the legacy sealed file
// when there is no SQLite store), authenticating every row with the
// configured key, and compares the community ids. Prints "Store
// authentication and identity verified" on success. Writes nothing and does
// not take the instance lock.
Result<void> check_store(const std::filesystem::path& config_path);

}  // namespace tw
