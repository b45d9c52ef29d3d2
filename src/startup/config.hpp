#pragma once
// "server.json": the community's configuration, written once by `setup` and
// only read afterwards. Every other data file lives beside it.

#include <filesystem>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tw {

// The configuration path with its last component replaced by "community.enc"
// ("community.enc" is appended when the path has no file name).
std::filesystem::path legacy_store_path(const std::filesystem::path& config_path);
// "community.lock" beside the configuration.
std::filesystem::path instance_lock_path(const std::filesystem::path& config_path);
// "setup-code.txt" in the configuration's directory.
std::filesystem::path setup_code_path(const std::filesystem::path& config_path);

// Creates the configuration file new (never over an existing one), mode 0600,
// in the two-space layout with keys in byte order and no final line break,
// flushed to stable storage. `created` is set once the file exists.
Result<void> write_new_config(const std::filesystem::path& path, const Json& config, bool& created);

// Reads and parses the configuration: the system's error for an unreadable
// file, the JSON reader's message for bad JSON.
Result<Json> read_config_document(const std::filesystem::path& path);

}  // namespace tw
