#pragma once
// The sealed chunks of file uploads on disk: one file per chunk in the
// "files" directory, named by the upload id, "-" and the chunk index, holding
// the chunk exactly as the client sealed it. Names are built only from a
// parsed upload id and a number, so no text of a request path ever reaches
// the file system. Nothing here takes the `server_state` lock: callers run
// these in the blocking pool with the lock released.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "edge/abuse.hpp"

namespace tw {

// Plaintext bytes per chunk; the last chunk holds the remainder.
inline constexpr std::uint64_t kUploadChunkBytes = 524'288;
// Bytes a sealed chunk carries beyond its plaintext.
inline constexpr std::uint64_t kChunkSealOverhead = 28;
// The largest sealed chunk, kChunkWireBytes, is shared with the charge of
// chunk transfers.
static_assert(kChunkWireBytes == kUploadChunkBytes + kChunkSealOverhead);
// The most chunks one store request may carry.
inline constexpr std::uint64_t kUploadBatchChunks = 8;
// Free space that must remain on the volume beyond a reservation or a chunk.
inline constexpr std::uint64_t kDiskHeadroomBytes = 16'777'216;
// Chunk indexes past "next" that removal also deletes: a batch may have
// written them before its commit failed.
inline constexpr std::uint64_t kChunkCleanupMargin = 8;
// The largest plaintext size of one upload (2^53 - 1).
inline constexpr std::uint64_t kMaxUploadSize = 9'007'199'254'740'991;

// ceil(size / kUploadChunkBytes).
std::uint64_t upload_chunk_count(std::uint64_t size);
// What all sealed chunks of a file of `size` bytes occupy: its "reserved".
std::uint64_t upload_reserved_bytes(std::uint64_t size);
// The sealed length of `count` chunks from `index` on; the caller has checked
// that they exist.
std::uint64_t sealed_batch_length(std::uint64_t size, std::uint64_t index, std::uint64_t count);

// An upload id, always in lower-case hyphenated form. Made only by parsing
// or by drawing a new one, so it is safe to put into a file name.
class UploadId {
public:
    // Any of the usual UUID text forms (32 digits, hyphenated, in braces,
    // behind "urn:uuid:"), digits of either case; the parser's error
    // otherwise.
    static Result<UploadId> parse(std::string_view text);
    // A new random version-4 id.
    static UploadId fresh();

    const std::string& text() const { return text_; }

private:
    explicit UploadId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

std::filesystem::path chunk_file_path(const std::filesystem::path& files_dir, const UploadId& id,
                                      std::uint64_t index);

// Cuts `body` into sealed chunks of at most kChunkWireBytes and writes each
// as the chunk file of `first_index` + k: checks that the volume keeps more
// than kDiskHeadroomBytes beside it ("Disk full"), replaces a file left
// there, creates the file new and writes it. Then every file is fsynced and
// the directory synced, so the chunks and their names last before the
// caller records them. On any failure every chunk file of the request is
// removed again. The number of chunks written.
Result<std::uint64_t> write_chunk_batch(const std::filesystem::path& files_dir, const UploadId& id,
                                        std::uint64_t first_index, std::string_view body);

// Deletes the chunk files `first_index` .. `first_index` + count - 1,
// ignoring every failure: the undo of a store request.
void remove_chunk_range(const std::filesystem::path& files_dir, const UploadId& id, std::uint64_t first_index,
                        std::uint64_t count);

// Deletes the chunk files 0 .. next + kChunkCleanupMargin - 1. A missing file
// is skipped; any other failure stops and is returned.
Result<void> remove_upload_chunks(const std::filesystem::path& files_dir, const UploadId& id, std::uint64_t next);

// One stored chunk, whole.
Result<std::string> read_chunk(const std::filesystem::path& files_dir, const UploadId& id, std::uint64_t index);

}  // namespace tw
