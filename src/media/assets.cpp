/*
 * Stores community images under content-hash names and keeps the files in step with the document,
 * which decides what may be served. A change runs through apply_image_change: the file is written
 * on the blocking pool, commit_image_change edits the document under the state guard, and
 * finish_image_change prunes and then replies. The commit gathers the referenced paths from the
 * installed document and hands them to the pruning, which runs after the guard is released.
 * Serving asks the document first and reads the disk only for a path it names.
 */
#include "media/assets.hpp"

#include <system_error>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/crypto.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "edge/front_end.hpp"
#include "edge/reply_headers.hpp"
#include "platform/fs.hpp"
#include "server/store_writer.hpp"
#include "store/metadata_edit.hpp"

namespace tw {

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr std::string_view kBrandingDir = "branding";
constexpr std::string_view kExpressionsDir = "expressions";
// A SHA-256 digest is 32 bytes, written as two hexadecimal digits each.
constexpr std::size_t kHashLength = 64;

// An empty text passes, so the caller must check the length itself.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "<64 hex>.webp".
bool is_hash_file_name(std::string_view name) {
    // The length must be 69: 64 digits and the five characters of ".webp". Testing it first means
    // the digit check sees exactly 64 characters.
    return name.size() == kHashLength + 5 && name.ends_with(".webp") && is_lower_hex(name.substr(0, kHashLength));
}

// Where an asset file lives: branding/<kind>-<hash>.webp, or
// expressions/<hash>.webp.
fs::path asset_file_location(const fs::path& data_dir, const AssetFile& file) {
    // On disk the kind is a prefix of the file name, while in the asset path it is a segment of
    // its own. The pruning takes this form apart again, so both must change together.
    if (file.branding_kind)
        return data_dir / kBrandingDir / (std::string(*file.branding_kind) + "-" + std::string(file.hash) + ".webp");
    return data_dir / kExpressionsDir / (std::string(file.hash) + ".webp");
}

// Borrows the vector's storage, so the view is good only while the vector lives unchanged.
std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// On the head state, which a change being staged is checked against.
bool is_actor_authorized(const Store& store, const ImageChangeJob& job, std::int64_t now) {
    // The expiry second itself is too late: with `authorized_until` 1000, a `now` of 999 passes
    // and 1000 is refused.
    return now < job.authorized_until && is_text(field(store.head_state(), "ownerId"), job.actor) &&
           head_standing(store, job.actor).active();
}

// The paths the document names; only these are served, and every other
// asset file is pruned.
AssetPathSet referenced_paths(const Json& state) {
    AssetPathSet paths;
    // A removed image is stored as null and a community may have no branding at all; neither adds
    // a path.
    const Json& branding = field(state, "branding");
    for (std::string_view kind : {"icon", "banner"})
        if (const Json& path = field(branding, kind); path.is_string()) paths.insert(path.get<std::string>());
    for (const Json& expression : array_field(state, "expressions"))
        if (const Json& path = field(expression, "path"); path.is_string()) paths.insert(path.get<std::string>());
    return paths;
}

// Replaces the one kind and leaves the other as it was. The old image's path simply drops out of
// the document, which is what lets the pruning delete its file.
Result<void> change_branding(Json& state, const ImageChangeJob& job, const std::optional<std::string>& asset_path) {
    Json& branding = state["branding"];
    // Indexing creates a missing "branding" as null, so absent and null both start from two empty
    // slots. Any other non-object is refused, not overwritten.
    if (branding.is_null()) branding = Json{{"icon", nullptr}, {"banner", nullptr}};
    if (!branding.is_object()) return fail("Invalid branding");
    branding[job.kind] = asset_path ? Json(*asset_path) : Json(nullptr);
    return {};
}

// Removes or appends by kind and name. A store never replaces an existing expression; that one has
// to be removed first.
Result<void> change_expressions(Json& state, const ImageChangeJob& job,
                                const std::optional<std::string>& asset_path) {
    Json& expressions = state["expressions"];
    if (expressions.is_null()) expressions = Json::array();
    if (!expressions.is_array()) return fail("Invalid expressions");
    const Json name = job.name ? Json(*job.name) : Json(nullptr);
    auto& items = expressions.get_ref<Json::array_t&>();
    // The same kind and name, a missing "name" reading as null.
    auto same_slot = [&](const Json& element) {
        // The kind is part of the slot, so an emoji and a gif may share a name.
        return is_text(field(element, "kind"), job.kind) && same_json(field(element, "name"), name);
    };
    // Removing an expression that is not there succeeds and changes nothing in the list.
    if (!asset_path) {
        std::erase_if(items, same_slot);
        return {};
    }
    // The limit is tested before the append: with 149 expressions one more fits, with 150 it is
    // refused.
    if (items.size() >= kMaxExpressions || std::any_of(items.begin(), items.end(), same_slot))
        return fail("Expression already exists or library is full");
    // Two expressions with the same image get different ids but the same path, and so share one
    // file.
    items.push_back(Json{{"id", new_uuid_v4()}, {"name", name}, {"kind", job.kind}, {"path", *asset_path}});
    return {};
}

}  // namespace

bool any_with_path(std::span<const Json> elements, std::string_view path) {
    for (const Json& element : elements)
        if (is_text(field(element, "path"), path)) return true;
    return false;
}

// Both texts must match in the same element; a kind from one and a name from another do not count.
bool any_with_kind_and_name(std::span<const Json> elements, std::string_view kind, std::string_view name) {
    for (const Json& element : elements)
        if (is_text(field(element, "kind"), kind) && is_text(field(element, "name"), name)) return true;
    return false;
}

// The name comes from the bytes alone, so storing the same image of the same kind twice leads to
// the same target.
Result<std::string> write_asset_file(const fs::path& data_dir, const ImageChangeJob& job,
                                     std::optional<fs::path>* created) {
    if (!job.image) return fail("No image to store");
    const std::string_view bytes = bytes_view(*job.image);
    const std::string hash = sha256_hex(bytes);
    // `file` only views `hash` and the job's kind; the path returned at the end is a string of its
    // own.
    AssetFile file{std::nullopt, hash};
    if (job.is_branding) file.branding_kind = job.kind;
    const fs::path target = asset_file_location(data_dir, file);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(Error("Could not create the image directory").caused_by(ec.message()));
    // This has to be asked before the write, after which the target is there in either case.
    if (created != nullptr && !fs::exists(target, ec)) *created = target;
    // The same bytes are there already: nothing to write. Read one byte past
    // the image so a longer file is told apart without reading it whole.
    auto existing = read_file_limited(target, bytes.size() + 1);
    // A file that is missing, unreadable or different is written anew, so a damaged one is
    // repaired by storing its image again. For a 1000-byte image at most 1001 bytes are read.
    if (!existing || *existing != bytes) {
        if (auto written = atomic_replace(target, bytes, 0644, ".tmp"); !written)
            return fail(Error("Could not write the image file").caused_by(written.error().message));
    }
    return asset_path(file);
}

MetadataChange image_edit(const ImageChangeJob& job, const std::optional<std::string>& asset_path,
                          std::string_view now_text) {
    // The returned edit holds references to the job and the path and a view of the time text, so
    // all three must outlive its last run.
    return [&job, &asset_path, now_text](CommunityDocument& working) -> Result<void> {
        auto changed = job.is_branding ? change_branding(working.state, job, asset_path)
                                       : change_expressions(working.state, job, asset_path);
        if (!changed) return changed;
        // Reached only once the edit has succeeded, so a refused change leaves no audit entry.
        working.audit.push_back(Json{{"action", "image.changed"}, {"userId", job.actor}, {"at", now_text}});
        return {};
    };
}

// Gives an answer that is ready at once when the actor is refused, and otherwise one that the
// staged change's callback fills in, with either the edit's error or the committed result.
Later<Result<CommittedImageChange>> commit_image_change(ServerState& state, const ImageChangeJob& job,
                                                        const std::optional<std::string>& asset_path,
                                                        std::int64_t now, std::string_view now_text,
                                                        std::optional<EarlyChange>* early) {
    // The working copy below is the head's until the change.
    if (!is_actor_authorized(state.store, job, now))
        return Later<Result<CommittedImageChange>>::ready(fail("Image authorization expired"));
    // Stands in for the early change when the caller passed none, so that the edit is made here.
    std::optional<EarlyChange> none;
    auto prepared = early_or_now(state.store, early != nullptr ? *early : none, image_edit(job, asset_path, now_text));
    Later<Result<CommittedImageChange>> answer;
    // The callback holds a copy of `answer` and the branding flag by value. It does not touch the
    // borrowed job or path, so it does not depend on how long they live.
    stage_change(state, std::move(prepared),
                 [answer, branding = job.is_branding](ServerState& state, const Result<bool>& edited) {
                     if (!edited) {
                         answer.give(fail(edited.error()));
                         return;
                     }
                     const Json& installed = state.store.document().state;
                     CommittedImageChange committed;
                     // Taken from the installed document, so the set already holds a path just
                     // added and no longer holds one just replaced or removed.
                     committed.referenced = referenced_paths(installed);
                     committed.reply = branding ? json_response(Json{{"serverId", field(installed, "id")},
                                                                     {"branding", field(installed, "branding")}})
                                                : json_response(Json{{"ok", true}});
                     state.snapshot_dirty->store(true);
                     answer.give(std::move(committed));
                 });
    return answer;
}

// Works from the directory listing, so a file that could not be deleted is tried again by the next
// pruning that finds it unreferenced.
void prune_asset_files(const fs::path& data_dir, const AssetPathSet& referenced) {
    for (std::string_view dir_name : {kBrandingDir, kExpressionsDir}) {
        const bool branding = dir_name == kBrandingDir;
        std::error_code ec;
        fs::directory_iterator entries(data_dir / dir_name, ec);
        // A directory that cannot be opened, such as one not created yet, is skipped and the other
        // is still pruned.
        if (ec) continue;
        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            std::string_view hash_name = name;
            AssetFile file;
            if (branding) {
                // "<kind>-<hash>.webp", the kind "icon" or "banner".
                const auto dash = name.find('-');
                // For "icon-<hash>.webp" the dash is at 4: the kind is the first four characters,
                // and dropping five leaves the 69 that the name check expects. Neither kind
                // contains a dash, so the first one is the separator.
                if (dash == std::string::npos) continue;
                const std::string_view kind = hash_name.substr(0, dash);
                if (kind != "icon" && kind != "banner") continue;
                file.branding_kind = kind;
                hash_name.remove_prefix(dash + 1);
            }
            if (!is_hash_file_name(hash_name)) continue;
            file.hash = hash_name.substr(0, kHashLength);
            // The file name is turned back into its asset path, since that is the form the set
            // holds. An icon and a banner with the same bytes are two files and are judged
            // separately.
            if (!referenced.contains(asset_path(file))) fs::remove(entry.path(), ec);
        }
    }
}

awaitable<Result<HttpResponse>> apply_image_change(ServerContext& context, ImageChangeJob job) {
    // The job, and its share of the permit, stay in this frame until the
    // last step has ended; the blocking steps borrow it.
    const ImageChangeJob& change = job;
    std::optional<std::string> asset_path;
    // A removal skips the write and leaves the path empty, which is how the edit knows to remove.
    if (change.image) {
        auto write = [&change, &data_dir = context.data_dir] { return write_asset_file(data_dir, change); };
        auto written = co_await run_blocking(context.blocking, std::move(write));
        if (!written) co_return fail(std::move(written.error()));
        asset_path = std::move(*written);
    }
    auto edit = [&change, &asset_path](ServerState& state) {
        // The clock is read once the guard is held, so time spent waiting for it counts against
        // the ticket. The expiry check and the audit entry use the same instant.
        const SystemTime now = system_wall_clock().now();
        return commit_image_change(state, change, asset_path, unix_seconds(now), format_rfc3339(now));
    };
    auto committed = co_await answered_under_state_guard(context, std::move(edit));
    if (!committed) co_return fail(std::move(committed.error()));
    co_return co_await finish_image_change(context, std::move(*committed));
}

awaitable<Result<HttpResponse>> finish_image_change(ServerContext& context, CommittedImageChange committed) {
    auto prune = [&data_dir = context.data_dir, &referenced = committed.referenced] {
        prune_asset_files(data_dir, referenced);
    };
    // Waited for before the reply, as the step borrows `committed` from this frame.
    co_await run_blocking(context.blocking, std::move(prune));
    co_return std::move(committed.reply);
}

// This text is compared as a whole with what the document stores, so changing its form would leave
// existing images unserved and open to pruning.
std::string asset_path(const AssetFile& file) {
    if (file.branding_kind)
        return "/branding/" + std::string(*file.branding_kind) + "/" + std::string(file.hash) + ".webp";
    return "/expressions/" + std::string(file.hash) + ".webp";
}

awaitable<Result<HttpResponse>> serve_asset_file(ServerContext& context, std::string_view method,
                                                 AssetFile asset) {
    const bool head = method == "HEAD";
    std::string path = asset_path(asset);
    fs::path file = asset_file_location(context.data_dir, asset);
    auto referenced = [&path, kind = asset.branding_kind](ServerState& state) {
        const Json& document = state.store.document().state;
        // A branding path must stand under its own kind: the icon's hash asked for as a banner is
        // not found.
        if (kind) return is_text(field(field(document, "branding"), *kind), path);
        return any_with_path(array_field(document, "expressions"), path);
    };
    auto named = co_await under_state_guard(context, std::move(referenced));
    if (!named) co_return fail(std::move(named.error()));
    if (!*named) co_return fail("Image not found");
    // The guard is no longer held here, so a file pruned since the check shows up as a read error.
    auto read = [file = std::move(file)] { return read_file(file); };
    auto bytes = co_await run_blocking(context.blocking, std::move(read));
    if (!bytes) co_return fail(std::move(bytes.error()));
    HttpResponse reply;
    reply.headers.set("content-type", "image/webp");
    // The name is the hash of the content, so what a path serves does not change and may be cached
    // as immutable. Having it set also keeps stamp_reply_headers from adding "no-store".
    reply.headers.set("cache-control", "public, max-age=86400, immutable");
    mark_embeddable_anywhere(reply.headers);
    // HEAD has read the file as well, so it fails wherever GET would.
    if (!head) reply.body = std::move(*bytes);
    co_return reply;
}

}  // namespace tw
