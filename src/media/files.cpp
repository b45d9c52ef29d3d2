#include "media/files.hpp"

#include <system_error>
#include <utility>
#include <variant>

#include "base/blocking_pool.hpp"
#include "base/saturating.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "edge/access.hpp"
#include "media/chunk_store.hpp"
#include "platform/fs.hpp"
#include "server/early_change.hpp"
#include "server/store_writer.hpp"
#include "store/metadata_edit.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

// Settings limits are JSON-safe integers: below 2^53.
constexpr std::uint64_t kLimitCeiling = 9'007'199'254'740'992;

std::uint64_t uint_or_zero(const Json& value) { return unsigned_integer(value).value_or(0); }

// Missing, fractional or beyond the signed range reads as 0.
std::int64_t created_at(const Json& record) { return signed_integer(field(record, "created")).value_or(0); }

bool is_complete(const Json& record) { return is_true(field(record, "complete")); }

bool uploads_enabled(const Json& limits) {
    const Json& value = field(limits, "uploadsEnabled");
    return !value.is_boolean() || value.get<bool>();
}

// The standing of `member` in `doc`: the committed document, or the head
// state or a working copy of it (what a change is checked against), each
// looked up by key.
Standing standing_in(const Store& store, const Json& doc, std::string_view member) {
    return &doc == &store.document().state ? standing(store, member) : head_standing(store, member);
}

// Whether `member`, resolved on `doc`, may use `permission` in `room`. The
// channel decides first: its refusals hold for the owner too.
bool may_in(StateRef doc, const ResolvedMember& member, std::string_view permission, std::string_view room) {
    const auto channel = resolve_channel(doc, room);
    return channel && has_permission(member, permission, *channel);
}

bool may(const Store& store, StateRef doc, std::string_view member, std::string_view permission,
         std::string_view room) {
    return may_in(doc, resolve_member(doc.state(), member, standing_in(store, doc.state(), member).record), permission,
                  room);
}

std::optional<std::uint64_t> nonzero_limit(const Json& limits, std::string_view key) {
    auto value = unsigned_integer(field(limits, key));
    if (!value || *value == 0) return std::nullopt;
    return value;
}

Json ok_reply() { return Json{{"ok", true}}; }

// What one member's unfinished uploads may hold of `limit` when everyone
// else's uploads take `others`: half of what is left, so no single member
// can reserve it all and refuse everyone else.
std::uint64_t member_share(std::uint64_t limit, std::uint64_t others) {
    return limit > others ? (limit - others) / 2 : 0;
}

// The record of upload `id`; null when there is none.
const Json& upload_record(StateRef state, std::string_view id) {
    static const Json none;
    const Json* record = state.entry(LongList::files, id);
    return record != nullptr ? *record : none;
}

// An upload to end, and how far its chunk files may reach.
using UploadEnd = std::pair<std::string, std::uint64_t>;

// The records of removed rooms, each with its "next".
std::vector<UploadEnd> orphaned_uploads(StateRef state) {
    std::vector<UploadEnd> ends;
    for (const auto& [key, record] : state.entries(LongList::files))
        if (is_true(field(record, "orphaned"))) ends.emplace_back(key, uint_or_zero(field(record, "next")));
    return ends;
}

// Deletes the chunk files of each upload; the keys of those whose files are
// all gone, and the first failure. A key that is no upload id never named a
// chunk file.
std::pair<std::vector<std::string>, Result<void>> remove_chunks_of(const std::filesystem::path& files_dir,
                                                                    const std::vector<UploadEnd>& ends) {
    std::vector<std::string> removed;
    Result<void> outcome;
    for (const auto& [key, next] : ends) {
        if (auto id = UploadId::parse(key); id) {
            if (auto gone = remove_upload_chunks(files_dir, *id, next); !gone) {
                if (outcome) outcome = fail(std::move(gone.error()));
                continue;
            }
        }
        removed.push_back(key);
    }
    return {std::move(removed), std::move(outcome)};
}

// One request as the steps below see it.
struct FilesRequest {
    std::string member;
    std::string method;
    FilesTarget target;
    std::string_view body;
    std::filesystem::path files_dir;
    const WallClock& clock;
    // The access check the dispatcher left to the first locked step.
    std::shared_ptr<LockedEntry> entry;

    std::int64_t now() const { return unix_seconds(clock.now()); }
};

// What the first look under the lock decided; the rest of the request runs
// with the lock released, and takes it again where a record changes.
struct CreateUpload {
    // Expired uploads and those of removed rooms to purge first.
    std::vector<UploadEnd> expired;
};
struct StoreChunks {
    UploadId id;
    std::uint64_t index;
    Json record;
};
struct CancelUpload {
    UploadId id;
    std::uint64_t next;
};
struct ReadChunk {
    UploadId id;
    std::uint64_t index;
};
struct SettingsReport {
    Json settings;
    std::uint64_t used;
};
// A change the first look staged answers once it is decided.
using StagedReply = Later<Result<FilesReply>>;
using StagedSettings = Later<Result<SettingsReport>>;
using Step = std::variant<FilesReply, CreateUpload, StoreChunks, CancelUpload, ReadChunk, SettingsReport, StagedReply,
                          StagedSettings>;

// What a request is checked against: a read sees the committed document; a
// change counts on the changes staged before it.
StateRef document_for(const ServerState& state, std::string_view method) {
    return method == "GET" ? state.store.document().whole_state() : state.store.head_whole_state();
}

Json settings_report(const Json& settings, std::uint64_t used, std::uint64_t available) {
    return Json{{"uploadsEnabled", uploads_enabled(settings)},
                {"uploadControlSupported", true},
                {"uploadBatchChunks", kUploadBatchChunks},
                {"maxFileBytes", field(settings, "maxFileBytes")},
                {"storageBytes", field(settings, "storageBytes")},
                {"usedBytes", used},
                {"availableBytes", available}};
}

// Stages the change, answered with `reply` once it is durable.
StagedReply stage_reply(ServerState& state, Result<std::optional<DocumentChange>> prepared, FilesReply reply) {
    StagedReply staged;
    stage_change(state, std::move(prepared),
                 [staged, reply = std::move(reply)](ServerState&, const Result<bool>& edited) mutable {
                     if (edited) staged.give(std::move(reply));
                     else staged.give(fail(edited.error()));
                 });
    return staged;
}

// "/files/limits", under the lock.
Result<Step> settings_route(ServerState& state, const FilesRequest& request) {
    const StateRef whole = document_for(state, request.method);
    const Json& doc = whole.state();
    const std::uint64_t used = used_upload_bytes(whole);
    if (request.target.action == FilesAction::save_settings) {
        // Asked before the body is read, so outsiders learn nothing from it.
        if (!has_head_permission(state.store, request.member, "administrator")) return fail("Administrator required");
        auto parsed = parse_json(request.body);
        if (!parsed) return fail(std::move(parsed.error()));
        Json settings = std::move(*parsed);
        if (!settings.is_object()) return fail("Invalid file settings");
        if (auto it = settings.find("uploadsEnabled"); it == settings.end())
            settings["uploadsEnabled"] = uploads_enabled(effective_file_limits(doc));
        else if (!it->is_boolean())
            return fail("Invalid upload setting");
        for (const char* key : {"maxFileBytes", "storageBytes"}) {
            auto value = unsigned_integer(field(settings, key));
            if (!value || *value >= kLimitCeiling) return fail("Invalid limit");
        }
        const std::uint64_t budget = *unsigned_integer(settings["storageBytes"]);
        if (budget != 0 && budget < used) return fail("Budget below existing storage");
        auto prepared = prepare_metadata_edit(state.store, [&](CommunityDocument& working) -> Result<void> {
            working.state["fileLimits"] = settings;
            return {};
        });
        StagedSettings report;
        stage_change(state, std::move(prepared), [report, used](ServerState& state, const Result<bool>& edited) {
            if (!edited) {
                report.give(fail(edited.error()));
                return;
            }
            state.snapshot_dirty->store(true);
            report.give(SettingsReport{effective_file_limits(state.store.document().state), used});
        });
        return report;
    } else if (request.target.action != FilesAction::read_settings) {
        return fail("Unsupported method");
    }
    return SettingsReport{effective_file_limits(state.store.document().state), used};
}

// Every request on an upload, under the lock: the upload's record and the
// member's view of its room first, then what the action asks.
Result<Step> upload_route(ServerState& state, const FilesRequest& request) {
    const FilesTarget& target = request.target;
    if (target.action == FilesAction::refuse_path) return fail("Invalid path");
    const StateRef whole = document_for(state, request.method);
    const Result<UploadId>& id = target.upload;
    if (!id) return fail(id.error());
    const Json& record = upload_record(whole, id->text());
    if (!record.is_object() || is_true(field(record, "orphaned"))) return fail("File unavailable");
    if (request.method != "DELETE" && !is_complete(record) && created_at(record) < request.now() - kUploadExpirySeconds)
        return fail("Upload expired");
    const std::string_view room = str_field(record, "room");
    if (find_room(whole, room) == nullptr || !may(state.store, whole, request.member, "viewChannel", room))
        return fail("Channel access denied");
    const std::uint64_t size = uint_or_zero(field(record, "size"));
    const std::uint64_t chunks = upload_chunk_count(size);
    const bool owner = is_text(field(record, "owner"), request.member);
    const std::optional<std::uint64_t> next = unsigned_integer(field(record, "next"));

    switch (target.action) {
        case FilesAction::cancel:
            if (!owner || is_complete(record)) return fail("Only your unfinished uploads can be cancelled");
            return CancelUpload{*id, next.value_or(0)};
        case FilesAction::refuse_upload: return fail("Missing chunk");
        case FilesAction::complete: {
            if (!owner || !may(state.store, whole, request.member, "sendMessages", room) || next != chunks)
                return fail("Upload incomplete");
            auto prepared = prepare_metadata_edit(state.store, [&](CommunityDocument& working) -> Result<void> {
                working.lists.edit_entry(LongList::files, id->text())["complete"] = true;
                return {};
            });
            return stage_reply(state, std::move(prepared), FilesReply{ok_reply(), std::nullopt});
        }
        default: break;
    }
    if (!target.chunk) return fail(target.chunk.error());
    const std::uint64_t index = *target.chunk;
    if (index >= chunks) return fail("Invalid chunk");
    if (target.action == FilesAction::read_chunk) {
        if (!is_complete(record)) return fail("File unavailable");
        return ReadChunk{*id, index};
    }
    if (target.action != FilesAction::store_chunk && target.action != FilesAction::store_batch)
        return fail("File unavailable");

    std::uint64_t count = 1;
    if (target.action == FilesAction::store_batch) {
        if (!target.count) return fail(target.count.error());
        count = *target.count;
    }
    if (count == 0 || count > kUploadBatchChunks || count > chunks - index) return fail("Invalid batch size");
    if (!owner || is_complete(record) || next != index || !may(state.store, whole, request.member, "sendMessages", room))
        return fail("Upload closed");
    if (request.body.size() != sealed_batch_length(size, index, count)) return fail("Invalid chunk size");
    return StoreChunks{*id, index, record};
}

// The first look: membership, settings, the uploads switch, then the rest.
Result<Step> first_look(ServerState& state, const FilesRequest& request) {
    const StateRef whole = document_for(state, request.method);
    const Json& doc = whole.state();
    if (auto member = require_active_member(standing_in(state.store, doc, request.member)); !member)
        return fail(std::move(member.error()));
    switch (request.target.action) {
        case FilesAction::read_settings:
        case FilesAction::save_settings:
        case FilesAction::refuse_settings: return settings_route(state, request);
        default: break;
    }
    if ((request.method == "POST" || request.method == "PUT") && !uploads_enabled(effective_file_limits(doc)))
        return fail("File uploads are disabled on this server");
    if (request.target.action == FilesAction::create) {
        CreateUpload create;
        for (auto& key : purged_upload_ids(whole, request.now() - kUploadExpirySeconds)) {
            const std::uint64_t next = uint_or_zero(field(upload_record(whole, key), "next"));
            create.expired.emplace_back(std::move(key), next);
        }
        return create;
    }
    return upload_route(state, request);
}

// The new upload's record added to `working` for `who`, once the member's
// standing has passed: the room, the size, the limits, the budget and the
// disk, then the record.
Result<void> add_upload_record(CommunityDocument& working, const ResolvedMember& who, const FilesRequest& request,
                               const UploadId& id, std::uint64_t available) {
    const Json& doc = working.state;
    const StateRef whole = working.whole_state();
    const std::uint64_t used = used_upload_bytes(whole);
    auto body = parse_json(request.body);
    if (!body) return fail(std::move(body.error()));
    const std::string room(str_field(*body, "roomId"));
    if (!upload_room_exists(whole, room) || !may_in(whole, who, "viewChannel", room) ||
        !may_in(whole, who, "sendMessages", room))
        return fail("Channel access denied");
    const auto size = unsigned_integer(field(*body, "size"));
    if (!size || *size == 0 || *size > kMaxUploadSize) return fail("Invalid size");
    const std::uint64_t reserved = upload_reserved_bytes(*size);
    const Json limits = effective_file_limits(doc);
    if (auto most = nonzero_limit(limits, "maxFileBytes"); most && *size > *most)
        return fail("File exceeds server limit");
    const UnfinishedUploads mine = unfinished_uploads(whole, request.member);
    const std::uint64_t others_used = used - std::min(used, mine.reserved);
    if (auto budget = nonzero_limit(limits, "storageBytes");
        budget && (saturating_add(used, reserved) > *budget ||
                   saturating_add(mine.reserved, reserved) > member_share(*budget, others_used)))
        return fail("Storage budget exhausted");
    const std::uint64_t pending = whole.is_object(LongList::files) ? pending_upload_bytes(whole) : 0;
    const std::uint64_t free = available > pending ? available - pending : 0;
    // On the disk the share is of what stays free beyond the headroom and
    // what the others' unfinished uploads still owe.
    const std::uint64_t others_owed = pending - std::min(pending, mine.pending);
    if (free <= reserved + kDiskHeadroomBytes ||
        saturating_add(mine.pending, reserved) >
            member_share(available, saturating_add(others_owed, kDiskHeadroomBytes)))
        return fail("Insufficient disk space");
    if (mine.count >= kMaxUnfinishedUploads) return fail("Too many unfinished uploads");
    working.lists.set_entry(LongList::files, id.text(),
                            Json{{"created", request.now()}, {"room", room}, {"owner", request.member},
                                 {"size", *size}, {"reserved", reserved}, {"written", 0u},
                                 {"next", 0u}, {"complete", false}});
    return {};
}

// A creation made ahead of the lock, with the id its record takes.
struct EarlyCreation {
    UploadId id;
    std::optional<EarlyChange> change;
};

// The creation made ahead on the head, for a step whose first look passes
// on that same head: the member's standing, which the look has asked, is
// not asked again; the rest is found by looking through the copy.
std::optional<EarlyCreation> create_ahead(const CommittedStateShelf& head, const FilesRequest& request,
                                          std::uint64_t available) {
    EarlyCreation early{UploadId::fresh(), std::nullopt};
    early.change = make_early_change(head, [&](CommunityDocument& working) {
        return add_upload_record(working, resolve_member(working, request.member), request, early.id, available);
    });
    if (!early.change) return std::nullopt;
    return early;
}

// Creation after the purge's files are gone and the free space is known,
// under the lock again: the expired records go first, in a change of their
// own (their files are gone, so they go even when the creation is refused),
// then the new record comes, checked against the head without them. With
// nothing to purge, `early` is the creation made ahead, for a step whose
// first look passed on the head.
StagedReply create_upload(ServerState& state, const FilesRequest& request, const CreateUpload& create,
                          std::uint64_t available, std::optional<EarlyCreation>* early = nullptr) {
    if (!create.expired.empty()) {
        auto purged = prepare_metadata_edit(state.store, [&](CommunityDocument& working) -> Result<void> {
            std::vector<std::string> keys;
            for (const auto& [key, next] : create.expired) keys.push_back(key);
            working.lists.erase_entries(LongList::files, keys);
            return {};
        });
        // Answered with the creation, which fails with it.
        stage_change(state, std::move(purged), [](ServerState&, const Result<bool>&) {});
    }
    std::optional<EarlyChange> none;
    std::optional<EarlyChange>& ahead = early != nullptr && *early ? (*early)->change : none;
    const UploadId id = early_holds(state.store, ahead) ? (*early)->id : UploadId::fresh();
    auto prepared = early_or_now(state.store, ahead, [&](CommunityDocument& working) -> Result<void> {
        Json& doc = working.state;
        const Standing standing = standing_in(state.store, doc, request.member);
        if (auto member = require_active_member(standing); !member) return fail(std::move(member.error()));
        return add_upload_record(working, resolve_member(doc, request.member, standing.record), request, id,
                                 available);
    });
    if (!prepared && !state.store.staged().empty()) {
        // Refused, once the purge before it is decided.
        StagedReply refused;
        stage_change(state, std::optional<DocumentChange>(),
                     [refused, error = std::move(prepared.error())](ServerState&, const Result<bool>& before) {
                         refused.give(fail(before ? error : before.error()));
                     });
        return refused;
    }
    return stage_reply(state, std::move(prepared), FilesReply{Json{{"id", id.text()}}, std::nullopt});
}

// The record of a store request's `stored` chunks from `index` on, which
// are on disk, moved past them.
void chunks_recorded(CommunityDocument& working, const FilesRequest& request, const UploadId& id, std::uint64_t index,
                     std::uint64_t stored) {
    const Json& record = upload_record(working.whole_state(), id.text());
    const std::uint64_t written = saturating_add(uint_or_zero(field(record, "written")), request.body.size());
    Json& entry = working.lists.edit_entry(LongList::files, id.text());
    entry["next"] = index + stored;
    entry["written"] = written;
}

// A store request whose chunks are on disk, recorded on the working copy
// under the lock again: only when nothing it was decided on has changed.
Result<void> record_chunks(const Store& community, CommunityDocument& working, const FilesRequest& request,
                           const StoreChunks& store, std::uint64_t stored) {
    Json& doc = working.state;
    const StateRef whole = working.whole_state();
    if (auto member = require_active_member(standing_in(community, doc, request.member)); !member)
        return fail(std::move(member.error()));
    const Json& record = upload_record(whole, store.id.text());
    if (!same_json(record, store.record) || unsigned_integer(field(record, "next")) != store.index ||
        is_complete(record) || !is_text(field(record, "owner"), request.member))
        return fail("Upload changed");
    const Json& enabled = field(field(doc, "fileLimits"), "uploadsEnabled");
    const std::string_view room = str_field(record, "room");
    if ((enabled.is_boolean() && !enabled.get<bool>()) || find_room(whole, room) == nullptr ||
        !may(community, whole, request.member, "viewChannel", room) ||
        !may(community, whole, request.member, "sendMessages", room))
        return fail("Channel access denied");
    chunks_recorded(working, request, store.id, store.index, stored);
    return {};
}

StagedReply commit_chunks(ServerState& state, const FilesRequest& request, const StoreChunks& store,
                          std::uint64_t stored, std::optional<EarlyChange>* early = nullptr) {
    std::optional<EarlyChange> none;
    auto prepared = early_or_now(state.store, early != nullptr ? *early : none, [&](CommunityDocument& working) {
        return record_chunks(state.store, working, request, store, stored);
    });
    return stage_reply(state, std::move(prepared), FilesReply{ok_reply(), std::nullopt});
}

// The record of a cancelled upload removed.
MetadataChange upload_forgotten(const UploadId& id) {
    return [&id](CommunityDocument& working) -> Result<void> {
        working.lists.erase_entry(LongList::files, id.text());
        return {};
    };
}

// The rest of a request once its first look under the lock decided
// `step`: the work with the lock released, then the lock again where a
// record changes.
awaitable<Result<FilesReply>> go_on(ServerContext& context, const FilesRequest& request, Step step) {
    if (auto* reply = std::get_if<FilesReply>(&step)) co_return std::move(*reply);
    if (auto* staged = std::get_if<StagedReply>(&step)) co_return co_await staged->take();

    if (auto* staged = std::get_if<StagedSettings>(&step)) {
        auto report = co_await staged->take();
        if (!report) co_return fail(std::move(report.error()));
        step = std::move(*report);
    }
    if (auto* report = std::get_if<SettingsReport>(&step)) {
        auto query = [dir = request.files_dir] { return free_space(dir); };
        auto available = co_await run_blocking(context.blocking, std::move(query));
        if (!available) co_return fail(std::move(available.error()));
        co_return FilesReply{settings_report(report->settings, report->used, *available), std::nullopt};
    }

    if (auto* read = std::get_if<ReadChunk>(&step)) {
        auto load = [&request, read] { return read_chunk(request.files_dir, read->id, read->index); };
        auto bytes = co_await run_blocking(context.blocking, std::move(load));
        if (!bytes) co_return fail(std::move(bytes.error()));
        co_return FilesReply{Json(), std::move(*bytes)};
    }

    if (auto* create = std::get_if<CreateUpload>(&step)) {
        auto prepare = [&request, create]() -> Result<std::uint64_t> {
            for (const auto& [key, next] : create->expired) {
                // A key that is no upload id never named a chunk file.
                auto id = UploadId::parse(key);
                if (!id) continue;
                if (auto removed = remove_upload_chunks(request.files_dir, *id, next); !removed)
                    return fail(std::move(removed.error()));
            }
            return free_space(request.files_dir);
        };
        auto available = co_await run_blocking(context.blocking, std::move(prepare));
        if (!available) co_return fail(std::move(available.error()));
        auto finish = [&request, create, available = *available](ServerState& state) {
            return create_upload(state, request, *create, available);
        };
        co_return co_await answered_under_state_guard(context, std::move(finish));
    }

    if (auto* store = std::get_if<StoreChunks>(&step)) {
        // No change is made ahead here: its step runs no first look, and the
        // record's checks must be made on the head it stages on.
        auto write = [&request, store] {
            return write_chunk_batch(request.files_dir, store->id, store->index, request.body);
        };
        auto stored = co_await run_blocking(context.blocking, std::move(write));
        if (!stored) co_return fail(std::move(stored.error()));
        auto commit = [&request, store, n = *stored](ServerState& state) {
            return commit_chunks(state, request, *store, n);
        };
        auto committed = co_await answered_under_state_guard(context, std::move(commit));
        if (!committed) {
            auto undo = [&request, store, n = *stored] {
                remove_chunk_range(request.files_dir, store->id, store->index, n);
            };
            (void)co_await run_blocking(context.blocking, std::move(undo));
            co_return fail(std::move(committed.error()));
        }
        co_return std::move(*committed);
    }

    // The removal of the record is made ahead while the files go: nothing is
    // checked again, so it is the same change on the same head.
    auto& cancel = std::get<CancelUpload>(step);
    std::optional<EarlyChange> early;
    auto remove = [&context, &request, &cancel, &early]() -> Result<void> {
        if (auto removed = remove_upload_chunks(request.files_dir, cancel.id, cancel.next); !removed) return removed;
        early = make_early_change(*context.head_shelf, upload_forgotten(cancel.id));
        return {};
    };
    if (auto removed = co_await run_blocking(context.blocking, std::move(remove)); !removed)
        co_return fail(std::move(removed.error()));
    auto forget = [&cancel, &early](ServerState& state) {
        auto prepared = early_or_now(state.store, early, upload_forgotten(cancel.id));
        return stage_reply(state, std::move(prepared), FilesReply{ok_reply(), std::nullopt});
    };
    auto staged = co_await under_state_guard(context, std::move(forget));
    // What is left of the early change goes before the wait for durability:
    // its permit is one of the few.
    early.reset();
    if (!staged) co_return fail(std::move(staged.error()));
    co_return co_await staged->take();
}

// Whether the record on `head` lets the store request write its chunks
// before its step under the lock: the upload's, open to the member, at
// "next", of the right size. What it cannot tell without the lock (the
// member's standing, the room and its rights) the step's first look asks;
// should it refuse, the chunks go again. Only chunk files past "next" of the
// member's own open upload are ever written this way: none that anything
// reads.
bool may_write_ahead(const CommittedState& head, const FilesRequest& request) {
    const FilesTarget& target = request.target;
    if (head.state == nullptr || !target.upload || !target.chunk) return false;
    const Json* held = head.lists.entry(LongList::files, target.upload->text());
    if (held == nullptr) return false;
    const Json& record = *held;
    if (!record.is_object() || is_true(field(record, "orphaned")) || is_complete(record) ||
        !is_text(field(record, "owner"), request.member) || created_at(record) < request.now() - kUploadExpirySeconds)
        return false;
    if (const auto limits = head.state->find("fileLimits");
        limits != head.state->end() && !uploads_enabled(limits->second))
        return false;
    const std::uint64_t size = uint_or_zero(field(record, "size"));
    const std::uint64_t chunks = upload_chunk_count(size);
    const std::uint64_t index = *target.chunk;
    std::uint64_t count = 1;
    if (target.action == FilesAction::store_batch) {
        if (!target.count) return false;
        count = *target.count;
    }
    return index < chunks && count != 0 && count <= kUploadBatchChunks && count <= chunks - index &&
           unsigned_integer(field(record, "next")) == index &&
           request.body.size() == sealed_batch_length(size, index, count);
}

// A store request's chunks, written before its step when the head's
// record allowed it, and their record's change made ahead.
struct ChunksAhead {
    bool written_ahead = false;
    Result<std::uint64_t> stored = 0;
    std::optional<EarlyChange> early;
};

// A store request in one step under the lock: the chunks are written
// first, then the step makes the first look and, when it passes, records
// them; a refusal removes them again. Should the look pass where the head
// did not let them be written (it changed meanwhile), they are written
// then and recorded in a step of their own, as any request could be.
awaitable<Result<FilesReply>> store_request(ServerContext& context, const FilesRequest& request) {
    auto write = [&context, &request]() {
        ChunksAhead ahead;
        if (!may_write_ahead(context.head_shelf->get(), request)) return ahead;
        ahead.written_ahead = true;
        const UploadId& id = *request.target.upload;
        const std::uint64_t index = *request.target.chunk;
        ahead.stored = write_chunk_batch(request.files_dir, id, index, request.body);
        // Staged only by a step whose first look passed on the head it was
        // made on, which asks all that the record's checks ask.
        if (ahead.stored)
            ahead.early = make_early_change(*context.head_shelf, [&](CommunityDocument& working) -> Result<void> {
                chunks_recorded(working, request, id, index, *ahead.stored);
                return {};
            });
        return ahead;
    };
    auto written = co_await run_blocking(context.blocking, std::move(write));
    if (!written) co_return fail(std::move(written.error()));
    ChunksAhead& ahead = *written;

    auto step = [&request, &ahead](ServerState& state) -> Result<Step> {
        auto look = first_look(state, request);
        if (!look || !std::holds_alternative<StoreChunks>(*look) || !ahead.written_ahead) return look;
        if (!ahead.stored) return fail(ahead.stored.error());
        return Step(commit_chunks(state, request, std::get<StoreChunks>(*look), *ahead.stored, &ahead.early));
    };
    auto decided = co_await under_request_guard(context, request.entry, std::move(step));
    // What is left of the early change goes before the wait for durability:
    // its permit is one of the few.
    ahead.early.reset();
    const bool on_disk = ahead.written_ahead && ahead.stored;
    Result<FilesReply> reply = fail("Upload changed");
    if (!decided) reply = fail(std::move(decided.error()));
    else if (auto* staged = std::get_if<StagedReply>(&*decided)) reply = co_await staged->take();
    else if (!on_disk) co_return co_await go_on(context, request, std::move(*decided));
    if (!reply && on_disk) {
        auto undo = [&request, n = *ahead.stored] {
            remove_chunk_range(request.files_dir, *request.target.upload, *request.target.chunk, n);
        };
        (void)co_await run_blocking(context.blocking, std::move(undo));
    }
    co_return reply;
}

// A creation in one step under the lock when there is nothing to purge: the
// free space is measured before it (nothing of the step changes the disk)
// and the creation is made ahead. With expired uploads to purge, their
// files go between the first look and the creation, as ever.
awaitable<Result<FilesReply>> create_request(ServerContext& context, const FilesRequest& request) {
    struct Measured {
        Result<std::uint64_t> available = 0;
        std::optional<EarlyCreation> early;
    };
    auto measure = [&context, &request]() {
        Measured measured;
        measured.available = free_space(request.files_dir);
        if (measured.available) measured.early = create_ahead(*context.head_shelf, request, *measured.available);
        return measured;
    };
    auto measured = co_await run_blocking(context.blocking, std::move(measure));
    if (!measured) co_return fail(std::move(measured.error()));

    auto step = [&request, &measured = *measured](ServerState& state) -> Result<Step> {
        auto look = first_look(state, request);
        if (!look) return look;
        const auto* create = std::get_if<CreateUpload>(&*look);
        if (create == nullptr || !create->expired.empty()) return look;
        if (!measured.available) return fail(measured.available.error());
        return Step(create_upload(state, request, *create, *measured.available, &measured.early));
    };
    auto decided = co_await under_request_guard(context, request.entry, std::move(step));
    // What is left of the early change goes before the wait for durability
    // (its permit is one of the few), and before any step that follows.
    measured->early.reset();
    if (!decided) co_return fail(std::move(decided.error()));
    co_return co_await go_on(context, request, std::move(*decided));
}

awaitable<Result<FilesReply>> run_request(ServerContext& context, const FilesRequest& request) {
    auto make_dir = [dir = request.files_dir]() -> Result<void> {
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        if (error) return fail(error.message());
        return {};
    };
    if (auto made = co_await run_blocking(context.blocking, std::move(make_dir)); !made)
        co_return fail(std::move(made.error()));

    switch (request.target.action) {
        case FilesAction::store_chunk:
        case FilesAction::store_batch: co_return co_await store_request(context, request);
        case FilesAction::create: co_return co_await create_request(context, request);
        default: break;
    }
    auto look = [&request](ServerState& state) { return first_look(state, request); };
    auto step = co_await under_request_guard(context, request.entry, std::move(look));
    if (!step) co_return fail(std::move(step.error()));
    co_return co_await go_on(context, request, std::move(*step));
}

}  // namespace

std::uint64_t used_upload_bytes(StateRef state) {
    std::uint64_t sum = 0;
    for (const auto& [key, record] : state.entries(LongList::files)) sum = saturating_add(sum, uint_or_zero(field(record, "reserved")));
    return sum;
}

std::uint64_t pending_upload_bytes(StateRef state) {
    std::uint64_t sum = 0;
    for (const auto& [key, record] : state.entries(LongList::files)) {
        if (is_complete(record)) continue;
        const std::uint64_t reserved = uint_or_zero(field(record, "reserved"));
        const std::uint64_t written = uint_or_zero(field(record, "written"));
        if (reserved > written) sum = saturating_add(sum, reserved - written);
    }
    return sum;
}

UnfinishedUploads unfinished_uploads(StateRef state, std::string_view member_id) {
    UnfinishedUploads mine;
    for (const auto& [key, record] : state.entries(LongList::files)) {
        if (!is_text(field(record, "owner"), member_id) || is_complete(record)) continue;
        ++mine.count;
        const std::uint64_t reserved = uint_or_zero(field(record, "reserved"));
        const std::uint64_t written = uint_or_zero(field(record, "written"));
        mine.reserved = saturating_add(mine.reserved, reserved);
        if (reserved > written) mine.pending = saturating_add(mine.pending, reserved - written);
    }
    return mine;
}

std::vector<std::string> purged_upload_ids(StateRef state, std::int64_t threshold) {
    std::vector<std::string> ids;
    for (const auto& [key, record] : state.entries(LongList::files))
        if (is_true(field(record, "orphaned")) || (!is_complete(record) && created_at(record) < threshold))
            ids.emplace_back(key);
    return ids;
}

bool upload_room_exists(StateRef state, std::string_view room_id) {
    for (const Json& room : state.rooms())
        if (is_text(field(room, "id"), room_id) &&
            (is_text(field(room, "type"), "chat") || is_text(field(room, "type"), "call")))
            return true;
    return false;
}

Json effective_file_limits(const Json& state) {
    if (state.is_object())
        if (auto it = state.find("fileLimits"); it != state.end()) return *it;
    return Json{{"maxFileBytes", 0u}, {"storageBytes", 0u}};
}

awaitable<Result<void>> end_orphaned_uploads(ServerContext& context) {
    // No upload lock is needed: no route touches an orphaned record, and a
    // store request writing while its room went finds its record changed and
    // removes its own chunk files.
    auto collect = [](ServerState& state) { return orphaned_uploads(state.store.document().whole_state()); };
    auto ends = co_await under_state_guard(context, std::move(collect));
    if (!ends) co_return fail(std::move(ends.error()));
    if (ends->empty()) co_return Result<void>{};
    auto remove = [dir = context.data_dir / "files", &ends] { return remove_chunks_of(dir, *ends); };
    auto removed = co_await run_blocking(context.blocking, std::move(remove));
    if (!removed) co_return fail(std::move(removed.error()));
    auto& [gone, outcome] = *removed;
    if (!gone.empty()) {
        // Staged for the store's writer; the records are gone once durable.
        auto forget = [&gone](ServerState& state) {
            Later<Result<void>> forgotten;
            auto prepared = prepare_metadata_edit(state.store, [&](CommunityDocument& working) -> Result<void> {
                working.lists.erase_entries(LongList::files, gone);
                return {};
            });
            stage_change(state, std::move(prepared), [forgotten](ServerState&, const Result<bool>& edited) {
                if (edited) forgotten.give(Result<void>{});
                else forgotten.give(fail(edited.error()));
            });
            return forgotten;
        };
        if (auto forgotten = co_await answered_under_state_guard(context, std::move(forget)); !forgotten)
            co_return fail(std::move(forgotten.error()));
    }
    co_return std::move(outcome);
}

awaitable<Result<FilesReply>> handle_files_request(ServerContext& context, std::string member_id, std::string method,
                                                   FilesTarget target, std::string_view body, const WallClock& clock,
                                                   std::shared_ptr<LockedEntry> entry) {
    // Creations, stores, completions, cancellations and settings changes run
    // one at a time; downloads and settings reads run beside them.
    std::optional<AsyncMutexGuard> serial;
    if (method != "GET") serial.emplace(co_await context.upload_lock.lock());
    const FilesRequest request{std::move(member_id), std::move(method), std::move(target), body,
                               context.data_dir / "files", clock, std::move(entry)};
    co_return co_await run_request(context, request);
}

}  // namespace tw
