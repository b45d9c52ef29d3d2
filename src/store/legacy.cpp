/*
 * Moves the old store's bytes into a backup, then puts the marker in its place, each by writing a
 * temporary and renaming it over the target. A run cut off between the two steps can be repeated:
 * the backup then matches and only the marker remains to be written.
 */
#include "store/legacy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/uuid.hpp"
#include "platform/fs.hpp"
#include "store/store.hpp"

namespace tw {

namespace {

constexpr unsigned kFileMode = 0600;

// Writes `data` into a new temporary beside `base_path`, flushes it and
// renames it to `target`; the temporary is removed when any step fails.
Result<void> write_then_rename(const std::filesystem::path& base_path, std::string_view temp_suffix,
                               std::string_view data, const std::filesystem::path& target) {
    auto temp = base_path;
    // From "community.enc" and ".tmp" this makes "community.UUID.tmp" in the same directory, as a
    // rename cannot cross filesystems.
    temp.replace_extension(new_uuid_v4() + std::string(temp_suffix));
    bool created = false;
    auto written = write_new_file(temp, data, kFileMode, created);
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(system_error_text(errno));
    if (!written) {
        // Removes only a file that this call made.
        if (created) ::unlink(temp.c_str());
        return written;
    }
    const auto dir = target.parent_path();
    // Flushing the directory makes the rename itself last; a failure here is returned with the
    // target already replaced.
    return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

bool file_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<void> retire_legacy_store(const std::filesystem::path& base_path) {
    struct stat st{};
    // Any stat error but ENOENT goes on to the read, whose failure stops the marker from
    // overwriting an unreadable file.
    const bool absent = ::stat(base_path.c_str(), &st) != 0 && errno == ENOENT;
    if (!absent) {
        auto content = read_file(base_path);
        if (!content) return fail(std::move(content.error()));
        if (*content == kLegacyStoreMarker) return {};
        if (!content->starts_with("TW01")) return fail("Unexpected legacy store marker");
        // The backup is complete and in place before the legacy file goes.
        const auto backup = legacy_backup_path_of(base_path);
        if (!file_exists(backup)) {
            if (auto saved = write_then_rename(base_path, ".backup.tmp", *content, backup); !saved) return saved;
        } else {
            auto existing = read_file(backup);
            if (!existing) return fail(std::move(existing.error()));
            if (*existing != *content) return fail("Legacy migration backup conflict");
        }
    }
    return write_then_rename(base_path, ".tmp", kLegacyStoreMarker, base_path);
}

}  // namespace tw
