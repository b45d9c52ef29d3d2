#include "api/soundboard.hpp"

#include <string>
#include <system_error>

#include "activities/soundboard.hpp"
#include "base/uuid.hpp"
#include "community/roles.hpp"
#include "platform/fs.hpp"

namespace tw {

namespace {

using boost::asio::awaitable;

// An upload read, checked and written before its step under the lock.
struct SoundAhead {
    Result<SoundUpload> upload = fail("No upload");
    // Its entry, once its file was written or tried.
    std::optional<Json> sound;
    Result<void> written;
    // The entry added, made ahead on the head with the upload's checks.
    std::optional<EarlyChange> early;
};

// The upload's file is written only when the checks pass on a copy of the
// head made ahead (the member's standing aside, which only the lock's
// holder can ask): its entry's change, which makes that copy, carries them.
// Without a copy to look at (as many early changes are out as are allowed
// at once), nothing is written ahead.
SoundAhead sound_ahead(ServerContext& context, std::string_view body, const std::string& member_id) {
    SoundAhead ahead;
    ahead.upload = read_sound_upload(body);
    if (!ahead.upload) return ahead;
    Json sound = sound_entry(*ahead.upload, member_id, new_uuid_v4());
    ahead.early = make_early_change(*context.head_shelf, [&](CommunityDocument& working) -> Result<void> {
        const Json& state = working.state;
        if (find_member(working, member_id) == nullptr) return fail("Membership required");
        if (auto ok = check_sound_upload(state, resolve_member(working, member_id)); !ok) return ok;
        return append_sound(working, sound);
    });
    if (!ahead.early || !ahead.early->prepared) {
        ahead.early.reset();
        return ahead;
    }
    ahead.written = write_sound_file(context.data_dir, *ahead.upload, str_field(sound, "id"));
    ahead.sound = std::move(sound);
    return ahead;
}

// The file written ahead for an upload that was refused.
void remove_written(const ServerContext& context, const SoundAhead& ahead) {
    if (!ahead.sound || !ahead.written) return;
    std::error_code ec;
    std::filesystem::remove(sound_file(context.data_dir, str_field(*ahead.sound, "id")), ec);
}

// The checks, the sound and its entry in one step under the lock, in the
// order of a check made before the sound is read; a file written for an
// upload that is then refused goes again. Should the checks pass where the
// copy refused the write (the state changed meanwhile), the file is written
// then and its entry added in a step of its own.
awaitable<Result<HttpResponse>> upload(ServerContext& context, const ApiRequest& request,
                                       const std::string& member_id) {
    // Each job is a named local: g++ 12 destroys a capturing temporary
    // written inside a co_await expression twice.
    auto prepare = [&context, &body = request.body, &member_id] { return sound_ahead(context, body, member_id); };
    auto prepared = co_await run_blocking(context.blocking, std::move(prepare));
    if (!prepared) co_return fail(std::move(prepared.error()));
    SoundAhead& ahead = *prepared;

    using Added = Later<Result<void>>;
    auto step = [&member_id, &ahead](ServerState& state) -> Result<std::optional<Added>> {
        if (auto ok = check_soundboard_access(state.store, member_id, true); !ok) return fail(std::move(ok.error()));
        if (!ahead.upload) return fail(ahead.upload.error());
        if (!ahead.sound) return std::optional<Added>();
        if (!ahead.written) return fail(ahead.written.error());
        Added added;
        add_sound_entry(
            state, member_id, *ahead.sound,
            [added](ServerState&, const Result<bool>& edited) {
                if (edited) added.give(Result<void>());
                else added.give(fail(edited.error()));
            },
            &ahead.early);
        return std::optional<Added>(std::move(added));
    };
    auto stepped = co_await under_state_guard(context, std::move(step));
    // What is left of the early change goes before the wait for durability:
    // its permit is one of the few.
    ahead.early.reset();
    if (!stepped) {
        remove_written(context, ahead);
        co_return fail(std::move(stepped.error()));
    }
    if (*stepped) {
        if (auto added = co_await (*stepped)->take(); !added) {
            remove_written(context, ahead);
            co_return fail(std::move(added.error()));
        }
        co_return json_response(Json{{"id", str_field(*ahead.sound, "id")}});
    }

    auto write = [&upload = *ahead.upload, data_dir = context.data_dir, member_id]() -> Result<Json> {
        return store_sound_file(data_dir, upload, member_id);
    };
    auto written = co_await run_blocking(context.blocking, std::move(write));
    if (!written) co_return fail(std::move(written.error()));
    const std::string id = (*written)["id"].get<std::string>();
    auto add = [member_id, sound = *written](ServerState& state) {
        Later<Result<void>> added;
        add_sound_entry(state, member_id, sound, [added](ServerState&, const Result<bool>& edited) {
            if (edited) added.give(Result<void>());
            else added.give(fail(edited.error()));
        });
        return added;
    };
    auto added = co_await answered_under_state_guard(context, std::move(add));
    if (!added) {
        std::error_code ec;
        std::filesystem::remove(sound_file(context.data_dir, id), ec);
        co_return fail(std::move(added.error()));
    }
    co_return json_response(Json{{"id", id}});
}

awaitable<Result<HttpResponse>> answer_soundboard_request(ServerContext& context, SoundboardAction action,
                                                          const ApiRequest& request) {
    if (!request.ticket) co_return fail("Community access required");
    const std::string member_id = request.ticket->account;
    if (action == SoundboardAction::upload) co_return co_await upload(context, request, member_id);

    enum class Outcome { download, removed };
    struct Found {
        Outcome outcome;
        std::string id;
        std::size_t index;
    };
    auto look = [&member_id, &request, action](const ServerState& state) -> Result<Found> {
        // A removal counts on the changes staged before it; a download reads
        // what is durable.
        const bool removal = request.method == "DELETE";
        const CommunityState& document = removal ? state.store.head_state() : state.store.document().state;
        if (auto ok = check_soundboard_access(state.store, member_id, false, removal); !ok)
            return fail(std::move(ok.error()));
        if (action == SoundboardAction::refuse_path) return fail("Invalid sound");
        std::string id(request.capture("sound"));
        if (auto parsed = parse_uuid_text(id); !parsed) return fail(std::move(parsed.error()));
        auto index = find_sound(document, id);
        if (!index) return fail(std::move(index.error()));
        if (action == SoundboardAction::remove) {
            if (!has_head_permission(state.store, member_id, "manageSoundboard"))
                return fail("Manage soundboard permission required");
            return Found{Outcome::removed, std::move(id), *index};
        }
        if (action == SoundboardAction::download) return Found{Outcome::download, std::move(id), *index};
        return fail("Unsupported method");
    };
    auto locate = [&look](ServerState& state) {
        Result<Found> found = look(state);
        if (!found || found->outcome != Outcome::removed) return Later<Result<Found>>::ready(std::move(found));
        Later<Result<Found>> removed;
        remove_sound_entry(state, found->index, [removed, found = *found](ServerState&, const Result<bool>& edited) {
            if (edited) removed.give(found);
            else removed.give(fail(edited.error()));
        });
        return removed;
    };
    auto located = co_await answered_under_state_guard(context, std::move(locate));
    if (!located) co_return fail(std::move(located.error()));
    const auto path = sound_file(context.data_dir, located->id);
    if (located->outcome == Outcome::removed) {
        auto remove = [path] {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return true;
        };
        co_await run_blocking(context.blocking, std::move(remove));
        co_return HttpResponse::with_status(204);
    }
    auto read = [path]() -> Result<std::string> {
        auto bytes = read_file_limited(path, kMaxSoundFileBytes);
        if (!bytes) return fail(std::move(bytes.error()));
        if (auto valid = validate_sound(*bytes); !valid) return fail(std::move(valid.error()));
        return bytes;
    };
    auto bytes = co_await run_blocking(context.blocking, std::move(read));
    if (!bytes) co_return fail(std::move(bytes.error()));
    HttpResponse response;
    response.headers.set("content-type", "audio/wav");
    response.headers.set("cache-control", "no-store");
    response.body = std::move(*bytes);
    co_return response;
}

}  // namespace

ApiHandler soundboard_route(SoundboardAction action) {
    return [action](ServerContext& context, const ApiRequest& request) {
        return answer_soundboard_request(context, action, request);
    };
}

}  // namespace tw
