#pragma once
// End-to-end encrypted files shared in rooms. Members create an upload (a
// reservation within the community's storage budget and the disk's free
// space, of which one member's unfinished uploads may hold at most half of
// what the others leave), send its sealed chunks in order, singly or in
// batches, declare it complete, and anyone who may see the room then fetches
// it chunk by chunk. When a room goes, its uploads go with it.
// Each upload is one small record under "files" in the community document;
// the chunks live in their own files (media/chunk_store.hpp). The upload
// settings live under "fileLimits" and are read and saved on
// "/files/limits".
//
// The `server_state` lock is held only for the checks and the record
// changes. Chunk writes, their fsyncs, deletions, the free-space queries and
// downloads run with it released; whatever was decided before is checked
// again under the lock before a record changes, and a store request whose
// commit fails removes the chunk files it wrote. A store request writes its
// chunks before its one step under the lock when the head's record lets it
// (its own open upload, at "next"), and a creation with nothing to purge
// measures the free space before its one step; the step then checks all a
// first look checks, in its order, and records the change, made ahead
// where it can be. Only a cancellation, and a creation that purges expired
// uploads, take the lock twice: their files go between the look and the
// change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "media/chunk_store.hpp"
#include "server/context.hpp"

namespace tw {

// An unfinished upload created longer ago than this is expired.
inline constexpr std::int64_t kUploadExpirySeconds = 86'400;
inline constexpr std::uint64_t kMaxUnfinishedUploads = 10;

// Sums over the document's "files" (a record that is not an object, or a key
// of the wrong type, counts as missing).
// "reserved" of every record, orphaned, unfinished and complete alike.
std::uint64_t used_upload_bytes(StateRef state);
// "reserved" - "written" (floored at 0) of every record not complete.
std::uint64_t pending_upload_bytes(StateRef state);
// What the records of `member_id` that are not complete (orphaned ones
// included) hold: how many they are, their "reserved", and what of it is
// not yet written.
struct UnfinishedUploads {
    std::uint64_t count = 0;
    std::uint64_t reserved = 0;
    std::uint64_t pending = 0;
};
UnfinishedUploads unfinished_uploads(StateRef state, std::string_view member_id);
// In key order: what the purge before a creation removes, the records of
// removed rooms ("orphaned") and the others not complete created before
// `threshold` (Unix seconds, expired).
std::vector<std::string> purged_upload_ids(StateRef state, std::int64_t threshold);
// Whether "rooms" holds a chat or call room with this id.
bool upload_room_exists(StateRef state, std::string_view room_id);
// The document's "fileLimits", or {"maxFileBytes": 0, "storageBytes": 0}
// when it has none.
Json effective_file_limits(const Json& state);

// What a files request answers: a JSON object, or a stored chunk's bytes.
struct FilesReply {
    Json json;
    std::optional<std::string> chunk;
};

// Uploads of removed rooms end with them: the records their removal marked
// "orphaned" (nothing can use them any more) lose their chunk files, with
// the lock released, and then their records, so their reservations no
// longer count against anyone. Each upload creation does the same first.
// The housekeeping loop runs this after rooms were removed; its error is
// the first chunk file that could not be deleted (that upload stays for a
// later try).
boost::asio::awaitable<Result<void>> end_orphaned_uploads(ServerContext& context);

// What a files request asks for: its route's row says, by path and method.
enum class FilesAction {
    create,         // POST "/files"
    read_settings,  // GET "/files/limits"
    save_settings,  // PUT "/files/limits"
    cancel,         // DELETE "/files/{upload}"
    complete,       // POST "/files/{upload}/complete"
    read_chunk,     // GET "/files/{upload}/{chunk}"
    store_chunk,    // PUT "/files/{upload}/{chunk}"
    store_batch,    // PUT "/files/{upload}/{chunk}/batch/{count}"
    // Refused once the checks a request of the path meets have passed:
    refuse_settings,  // "/files/limits", another method
    refuse_upload,    // "/files/{upload}", another method
    refuse_chunk,     // "/files/{upload}/{chunk}", another method
    refuse_path,      // any other path on "/files" and below
};

// The action with what the path names, each read once from the route's
// captures: its value, or why it is none, answered when the request reaches
// the step that takes it. The chunk index is the route's u32 capture, so a
// number past 2^32 - 1 is refused here as the route refuses it.
struct FilesTarget {
    FilesAction action = FilesAction::refuse_path;
    // By the id rules of UploadId::parse, which take the "urn:uuid:" prefix
    // only in lower case (the route's uuid grammar takes it in any case).
    Result<UploadId> upload;
    Result<std::uint32_t> chunk;
    // The batch's chunk count, any number up to 2^64 - 1.
    Result<std::uint64_t> count;
};

// Every request on "/files" and below, for a member whose ticket was
// verified and charged and who holds an upload permit. Takes the upload
// lock for every method but GET, then the `server_state` lock as each step
// needs it (see above); the first runs `entry`, the access check the
// dispatcher left to it. `body` must outlive the call.
boost::asio::awaitable<Result<FilesReply>> handle_files_request(ServerContext& context, std::string member_id,
                                                                std::string method, FilesTarget target,
                                                                std::string_view body,
                                                                const WallClock& clock = system_wall_clock(),
                                                                std::shared_ptr<LockedEntry> entry = {});

}  // namespace tw
