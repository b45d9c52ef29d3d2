#pragma once
// File operations with the durability the server relies on. Errors carry the
// operating system's own message.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// Writes all of `data` to the open descriptor `fd`, going on after a short
// write or an interrupted call; fails with the system's error text.
Result<void> write_all(int fd, std::string_view data);

// Creates `path` in create-new mode (O_EXCL: fails when anything exists
// there), writes `data`, fsyncs and closes it. `created` is set as soon as
// the file exists, so a caller can remove a partial file after a failure.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view data, unsigned mode,
                            bool& created);

// Replaces `path` atomically: writes a temporary sibling created new (named
// from the target with its extension replaced by a random UUID and
// `temp_suffix`), fsyncs it, renames it over the target and fsyncs the
// directory. The temporary file is removed on failure.
Result<void> atomic_replace(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600,
                            std::string_view temp_suffix = ".tmp");

// Reads a whole file; fails with the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads at most `limit` bytes; fails with "File too large" past that.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);

// fsync of a directory, so a rename or create inside it is durable.
Result<void> sync_directory(const std::filesystem::path& dir);

// Free bytes available to this process on the volume holding `path`.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace tw
