#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include "base/uuid.hpp"

namespace tw {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::unexpected<Error> os_failure(int err) { return fail(system_error_text(err)); }

Result<void> fsync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return os_failure(errno);
    }
    return {};
}

// Writes, flushes to the disk and closes `fd`, which is closed on every path.
Result<void> write_sync_close(int fd, std::string_view data) {
    auto result = write_all(fd, data);
    if (result) result = fsync_fd(fd);
    // Linux releases the descriptor even when close reports an error, so
    // it is never retried.
    const int close_rc = ::close(fd);
    const int close_err = errno;
    if (!result) return result;
    if (close_rc != 0) return os_failure(close_err);
    return {};
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view data, unsigned mode,
                            bool& created) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return os_failure(errno);
    created = true;
    return write_sync_close(fd, data);
}

Result<void> atomic_replace(const std::filesystem::path& path, std::string_view data, unsigned mode,
                            std::string_view temp_suffix) {
    // A fresh random name per attempt: a temporary left behind by a crash is
    // never reused, and two writers never share one.
    auto temp = path;
    temp.replace_extension(new_uuid_v4() + std::string(temp_suffix));
    bool created = false;
    auto result = write_new_file(temp, data, mode, created);
    if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = os_failure(errno);
    if (!result) {
        if (created) ::unlink(temp.c_str());
        return result;
    }
    return sync_directory(directory_of(path));
}

Result<std::string> read_file(const std::filesystem::path& path) {
    return read_file_limited(path, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    std::string out;
    // Sizing from the file's length reads a regular file in one call without
    // re-allocating; the length is only a hint, the reads decide.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)) +
                    kReadChunk);
    Result<std::string> result;
    while (true) {
        const std::size_t old = out.size();
        const std::size_t chunk = std::max(out.capacity() - old, kReadChunk);
        out.resize(old + chunk);
        const ssize_t n = ::read(fd, out.data() + old, chunk);
        if (n < 0) {
            out.resize(old);
            if (errno == EINTR) continue;
            result = os_failure(errno);
            break;
        }
        out.resize(old + static_cast<std::size_t>(n));
        if (out.size() > limit) {
            result = fail("File too large");
            break;
        }
        if (n == 0) {
            result = std::move(out);
            break;
        }
    }
    ::close(fd);
    return result;
}

Result<void> sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    auto result = fsync_fd(fd);
    ::close(fd);
    return result;
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return os_failure(errno);
    // f_bavail leaves out the blocks reserved for the superuser.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace tw
