#pragma once
// An exclusive lock on a file that is taken at once or not at all, held for
// the life of the object: one running instance per data directory.

#include <filesystem>

#include "base/error.hpp"

namespace tw {

class FileLock {
public:
    // Opens `path` (creating it with mode 0600, never truncating it) and
    // locks it exclusively without waiting. An open failure is the system's
    // error; a lock failure (another process holds it) is "Another process
    // owns this instance" caused by the system's error.
    static Result<FileLock> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Closing the file releases the lock.
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tw
