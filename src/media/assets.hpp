#pragma once
// The asset store: the community's icon, banner and custom expressions, kept
// as WebP files under the data directory ("branding", "expressions") named by
// the SHA-256 of their bytes, so identical images share one file. The
// document names each by its asset path ("/branding/icon/<hash>.webp",
// "/expressions/<hash>.webp"). A change writes its file first, then edits
// the document under the lock, then deletes the files no record names any
// more; only referenced paths are served.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/later.hpp"
#include "base/semaphore.hpp"
#include "edge/http_server.hpp"
#include "server/context.hpp"
#include "server/early_change.hpp"

namespace tw {

inline constexpr std::size_t kMaxExpressions = 150;

// One change of a branding image or an expression.
struct ImageChangeJob {
    // "icon" or "banner" for branding, "emoji" or "gif" for expressions.
    std::string kind;
    // The requester's member id.
    std::string actor;
    // The WebP file to store; none for a removal.
    std::optional<std::vector<std::uint8_t>> image;
    // The expression's name; none for branding.
    std::optional<std::string> name;
    // The "exp" of the ticket that authorised the request, in Unix seconds.
    std::int64_t authorized_until = 0;
    bool is_branding = false;
    // The share of the one image permit; the permit returns once every
    // share, this job's included, has ended.
    std::shared_ptr<SemaphorePermit> permit;
};

using AssetPathSet = std::unordered_set<std::string>;

// An asset file as its path names it: "/branding/{kind}/{hash}.webp" (the
// kind "icon" or "banner") or "/expressions/{hash}.webp", the hash 64
// lower-case hexadecimal digits. Borrows its texts.
struct AssetFile {
    // None for an expression.
    std::optional<std::string_view> branding_kind;
    std::string_view hash;
};

// The file's asset path.
std::string asset_path(const AssetFile& file);

// Some element's "path" is the text.
bool any_with_path(std::span<const Json> elements, std::string_view path);
// Some element has this "kind" and "name".
bool any_with_kind_and_name(std::span<const Json> elements, std::string_view kind, std::string_view name);

// Writes the job's image under its content name, unless a file of exactly
// those bytes is there already: a new temporary file (exclusive, flushed),
// renamed over the target, the directory flushed. The asset path;
// `created`, when given, is set to the file when no file of that name was
// there before (a change that is then refused removes it again).
Result<std::string> write_asset_file(const std::filesystem::path& data_dir, const ImageChangeJob& job,
                                     std::optional<std::filesystem::path>* created = nullptr);

// What a change that went through leaves for after the lock.
struct CommittedImageChange {
    HttpResponse reply;
    AssetPathSet referenced;
};

// The locked step, run under the `server_state` lock in the blocking pool:
// authorises the actor again on a working copy of the staged head (ticket
// still valid at `now`, owner, community access, member: else "Image
// authorization expired"), changes "branding" or "expressions" with its
// "image.changed" audit entry and stages the change; once it is durable and
// installed, marks the snapshot dirty and gives the answer. `asset_path` is
// the written file's path for a store, none for a removal.
// `early`, when given, is the edit made ahead of the lock by `image_edit`
// (server/early_change.hpp).
Later<Result<CommittedImageChange>> commit_image_change(ServerState& state, const ImageChangeJob& job,
                                                        const std::optional<std::string>& asset_path,
                                                        std::int64_t now, std::string_view now_text,
                                                        std::optional<EarlyChange>* early = nullptr);
// The edit of that step once the actor is authorised: "branding" or
// "expressions" and the audit entry stamped `now_text`. Borrows its
// arguments.
MetadataChange image_edit(const ImageChangeJob& job, const std::optional<std::string>& asset_path,
                          std::string_view now_text);

// Deletes every file under "branding" and "expressions" whose name is an
// asset file's name and whose asset path `referenced` does not hold. Other
// names (temporary files among them) stay; failures are ignored.
void prune_asset_files(const std::filesystem::path& data_dir, const AssetPathSet& referenced);

// The whole change: the file write, the locked edit, then the pruning, each
// in the blocking pool; the lock is held for the edit only.
boost::asio::awaitable<Result<HttpResponse>> apply_image_change(ServerContext& context, ImageChangeJob job);
// Its last part, once the edit is durable: the pruning, then the reply.
boost::asio::awaitable<Result<HttpResponse>> finish_image_change(ServerContext& context,
                                                                 CommittedImageChange committed);

// GET or HEAD of an asset file: the file when the document names its path
// ("Image not found" otherwise), as "image/webp" that caches for a day, with
// an empty body for HEAD. The texts `file` borrows must outlive the call.
boost::asio::awaitable<Result<HttpResponse>> serve_asset_file(ServerContext& context, std::string_view method,
                                                              AssetFile file);

}  // namespace tw
