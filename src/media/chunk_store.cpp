#include "media/chunk_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/saturating.hpp"
#include "base/uuid.hpp"
#include "platform/fs.hpp"

namespace tw {

namespace {

// The chunk files of one store request, open until the request is done
// with them.
class OpenChunkFiles {
public:
    OpenChunkFiles() = default;
    OpenChunkFiles(const OpenChunkFiles&) = delete;
    OpenChunkFiles& operator=(const OpenChunkFiles&) = delete;
    ~OpenChunkFiles() { (void)close_all(); }

    // Creates the file new and writes all of `data` into it, then starts
    // writing it out to the disk without waiting: the disk works on this
    // chunk while the next one is written, and the flushes at the end mostly
    // wait for work already under way. Starting early is only a hint; the
    // flushes decide.
    Result<void> write_new(const std::filesystem::path& path, std::string_view data) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail(system_error_text(errno));
        fds_.push_back(fd);
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(system_error_text(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return {};
    }

    // Flushes every file to stable storage, in order.
    Result<void> sync_all() {
        for (const int fd : fds_) {
            while (::fsync(fd) != 0) {
                if (errno != EINTR) return fail(system_error_text(errno));
            }
        }
        return {};
    }

    // Linux releases a descriptor even when close reports an error, so it is
    // never retried; the first error is returned.
    Result<void> close_all() {
        Result<void> result;
        for (const int fd : fds_) {
            if (::close(fd) != 0 && result) result = fail(system_error_text(errno));
        }
        fds_.clear();
        return result;
    }

private:
    std::vector<int> fds_;
};

// Deletes one chunk file; a file that is not there is no failure.
Result<void> remove_chunk_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail(system_error_text(errno));
}

}  // namespace

std::uint64_t upload_chunk_count(std::uint64_t size) {
    return size / kUploadChunkBytes + (size % kUploadChunkBytes != 0 ? 1 : 0);
}

std::uint64_t upload_reserved_bytes(std::uint64_t size) {
    return size + kChunkSealOverhead * upload_chunk_count(size);
}

std::uint64_t sealed_batch_length(std::uint64_t size, std::uint64_t index, std::uint64_t count) {
    const std::uint64_t left = size - index * kUploadChunkBytes;
    return std::min(count * kUploadChunkBytes, left) + kChunkSealOverhead * count;
}

Result<UploadId> UploadId::parse(std::string_view text) {
    if (auto parsed = parse_uuid_text(text); !parsed) return fail(std::move(parsed.error()));
    // The parser accepted one of the four forms; the record keys and file
    // names use one.
    std::string canonical = canonical_uuid(text);
    if (!is_hyphenated_uuid(canonical)) return fail("Invalid upload id");
    return UploadId(std::move(canonical));
}

UploadId UploadId::fresh() { return UploadId(new_uuid_v4()); }

std::filesystem::path chunk_file_path(const std::filesystem::path& files_dir, const UploadId& id,
                                      std::uint64_t index) {
    return files_dir / (id.text() + "-" + std::to_string(index));
}

Result<std::uint64_t> write_chunk_batch(const std::filesystem::path& files_dir, const UploadId& id,
                                        std::uint64_t first_index, std::string_view body) {
    std::uint64_t touched = 0;
    auto write_all = [&]() -> Result<void> {
        OpenChunkFiles files;
        for (std::string_view rest = body; !rest.empty();) {
            const std::string_view piece = rest.substr(0, kChunkWireBytes);
            rest.remove_prefix(piece.size());
            const auto path = chunk_file_path(files_dir, id, first_index + touched);
            // Counted before the write: a failed step may leave its file half written.
            ++touched;
            auto available = free_space(files_dir);
            if (!available) return fail(std::move(available.error()));
            if (*available <= piece.size() + kDiskHeadroomBytes) return fail("Disk full");
            // A file here was left by a store request that never committed.
            if (auto removed = remove_chunk_file(path); !removed) return removed;
            if (auto written = files.write_new(path, piece); !written) return written;
        }
        if (auto synced = files.sync_all(); !synced) return synced;
        if (auto closed = files.close_all(); !closed) return closed;
        return sync_directory(files_dir);
    };
    if (auto written = write_all(); !written) {
        remove_chunk_range(files_dir, id, first_index, touched);
        return fail(std::move(written.error()));
    }
    return touched;
}

void remove_chunk_range(const std::filesystem::path& files_dir, const UploadId& id, std::uint64_t first_index,
                        std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) (void)remove_chunk_file(chunk_file_path(files_dir, id, first_index + k));
}

Result<void> remove_upload_chunks(const std::filesystem::path& files_dir, const UploadId& id, std::uint64_t next) {
    const std::uint64_t end = saturating_add(next, kChunkCleanupMargin);
    for (std::uint64_t i = 0; i < end; ++i)
        if (auto removed = remove_chunk_file(chunk_file_path(files_dir, id, i)); !removed) return removed;
    return {};
}

Result<std::string> read_chunk(const std::filesystem::path& files_dir, const UploadId& id, std::uint64_t index) {
    const auto path = chunk_file_path(files_dir, id, index);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    // Sized to the file, without slack: each download in flight holds one
    // sealed chunk and no more. The reads decide; the size is a hint.
    Result<std::string> result;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        result = fail(system_error_text(errno));
    } else if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kChunkWireBytes) {
        result = fail("File too large");
    } else {
        std::string out(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        char probe = 0;
        while (true) {
            // Past the stated size, one byte more shows a file that grew.
            const bool full = done == out.size();
            const ssize_t n = full ? ::read(fd, &probe, 1) : ::read(fd, out.data() + done, out.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                result = fail(system_error_text(errno));
                break;
            }
            if (n == 0) {
                out.resize(done);
                result = std::move(out);
                break;
            }
            if (full) {
                result = fail("File too large");
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return result;
}

}  // namespace tw
